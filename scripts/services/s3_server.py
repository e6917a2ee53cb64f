"""The S3-compatible test server: moto's server application, with its writes taken one at a time.

moto checks a conditional write (If-Match, If-None-Match) and then stores the object as two steps
of a threaded server, so two writes of one object that arrive together can both pass the check
and the later one silently replaces the earlier: a lost update that an S3 server never allows.
On a loaded machine that happens (two processes that removed keys of one index at once lost one
removal). Here every request that may change something runs alone, once its body has been read
in full (a client paused in the middle of sending holds up nobody); reads run side by side.

    python s3_server.py -H 127.0.0.1 -p PORT
"""
import argparse
import io
import os
import signal
import sys
import threading

from moto.moto_server.werkzeug_app import (
    DomainDispatcherApplication,
    MotoRequestHandler,
    create_backend_app,
)
from werkzeug.serving import run_simple

READS = frozenset({"GET", "HEAD", "OPTIONS"})


class OneWriteAtATime:
    """WSGI middleware: requests other than reads run one at a time, each with its response made
    in full before the next starts (only sending it to the client is left outside)."""

    def __init__(self, app):
        self.app = app
        self.lock = threading.Lock()

    def __call__(self, environ, start_response):
        if environ.get("REQUEST_METHOD", "GET") in READS:
            return self.app(environ, start_response)
        stream = environ["wsgi.input"]
        length = environ.get("CONTENT_LENGTH")
        if length:
            body = stream.read(int(length))
        elif environ.get("wsgi.input_terminated"):  # chunked: the server ends the stream
            body = stream.read()
        else:
            body = b""
        environ["wsgi.input"] = io.BytesIO(body)
        environ["CONTENT_LENGTH"] = str(len(body))
        with self.lock:
            result = self.app(environ, start_response)
            try:
                return [b"".join(result)]
            finally:
                if hasattr(result, "close"):
                    result.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-H", "--host", default="127.0.0.1")
    parser.add_argument("-p", "--port", type=int, required=True)
    args = parser.parse_args()
    os.environ.setdefault("MOTO_PORT", str(args.port))
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit(0))
    app = DomainDispatcherApplication(create_backend_app)
    run_simple(args.host, args.port, OneWriteAtATime(app), threaded=True,
               request_handler=MotoRequestHandler)


if __name__ == "__main__":
    main()

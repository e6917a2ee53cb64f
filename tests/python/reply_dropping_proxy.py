"""A TCP proxy on 127.0.0.1 in front of one PostgreSQL or Redis server that loses the reply of one
chosen write: it forwards the request, waits until the server has answered it (so the server did
the write), swallows the answer, cuts the client's connection and, for `outage` seconds, refuses
new connections. The client sees a write whose outcome it cannot know; with no outage it connects
again at once, with an outage of more than a second its reconnection fails too.

A request is recognised in the wire protocol, counted per proxy (one proxy serves one process):
- PostgreSQL (protocol 3): a request is the messages up to a Sync or a simple Query, and its
  answer ends with the matching ReadyForQuery. A rule names a byte pattern of a request (the SQL
  text of a Parse or Query, or a bound parameter) and which occurrence; with `then_commit` the
  dropped answer is that of the first "COMMIT" after the matching request, so that the write is
  kept by the server, as in a transaction whose COMMIT reply is lost.
- Redis (RESP): a request is one command (an array of bulk strings) and has one reply. A rule is
  a predicate on the command's arguments and an occurrence; commands after the chosen one in the
  same pipeline are not sent (the connection is cut right after the chosen command).

A proxy can also go silent (go_silent): from then on it forwards nothing in either direction and
accepts new connections without ever forwarding them, closing nothing, as a connection whose route,
NAT entry or cable is gone. The protocol "raw" forwards bytes without parsing them (any protocol;
no rule); with `silent_on` (byte patterns, settable at any time) it goes silent by itself at the
first piece a client sends that holds every pattern, and that piece is not forwarded.

Bounded: at most `max_connections` open client connections; every socket has a time-out; the
proxy's threads are daemons and stop with close(). Connections made before SSL (PostgreSQL
SSLRequest answered 'S') are forwarded without parsing and never match.
"""
import socket
import struct
import threading
import time


class PgRule:
    """Matches the `occurrence`-th request (1-based) whose bytes contain every one of `patterns`."""

    def __init__(self, patterns, occurrence=1, then_commit=True):
        self.patterns = [p.encode() if isinstance(p, str) else p for p in patterns]
        self.occurrence, self.then_commit = occurrence, then_commit
        self.seen = 0
        self.armed_on = None  # the connection whose next COMMIT is the target

    def target(self, request, connection):
        """Whether `request` (the raw bytes of one request on `connection`) is the one whose
        answer is dropped."""
        if self.armed_on is not None:
            if connection is self.armed_on and request_is_commit(request):
                self.armed_on = None
                return True
            return False
        if all(p in request for p in self.patterns):
            self.seen += 1
            if self.seen == self.occurrence:
                if self.then_commit:
                    self.armed_on = connection
                    return False
                return True
        return False


def request_is_commit(request):
    return request[:1] == b"Q" and request[5:].rstrip(b"\0;").strip().upper() in (b"COMMIT", b"END")


class RedisRule:
    """Matches the `occurrence`-th command (1-based) for which predicate(args) holds (args: the
    command's arguments as bytes, the name upper-cased)."""

    def __init__(self, predicate, occurrence=1):
        self.predicate, self.occurrence = predicate, occurrence
        self.seen = 0

    def target(self, args, connection):
        if self.predicate(args):
            self.seen += 1
            return self.seen == self.occurrence
        return False


class _Incomplete(Exception):
    pass


def _resp_value(buf, pos):
    """(value end position, parsed arguments for an array of bulk strings or None) of the RESP
    value at `pos`; raises _Incomplete when `buf` ends inside it."""
    end = buf.find(b"\r\n", pos)
    if end < 0:
        raise _Incomplete
    kind, line = buf[pos:pos + 1], buf[pos + 1:end]
    after = end + 2
    if kind in (b"$", b"=", b"!"):  # bulk string, verbatim string, bulk error
        n = int(line)
        if n < 0:
            return after, None
        if len(buf) < after + n + 2:
            raise _Incomplete
        return after + n + 2, buf[after:after + n]
    if kind in (b"*", b">", b"~", b"%", b"|"):  # array, push, set, map, attribute
        n = int(line)
        if n < 0:
            return after, None
        if kind in (b"%", b"|"):
            n *= 2
        items = []
        for _ in range(n):
            after, item = _resp_value(buf, after)
            items.append(item)
        if kind == b"|":  # an attribute precedes the value it describes
            return _resp_value(buf, after)
        return after, items
    return after, line  # + - : _ , # ( and inline commands


class Proxy:
    """Forwards 127.0.0.1:<port> to 127.0.0.1:`upstream_port`; drops the answer of the request
    `rule` picks ("postgres" or "redis" protocol). `fired` is set once an answer was dropped."""

    def __init__(self, upstream_port, protocol, rule=None, outage=0.0, max_connections=64, silent_on=None):
        assert protocol in ("postgres", "redis", "raw")
        assert rule is None or protocol != "raw"
        assert silent_on is None or protocol == "raw"
        self.silent = threading.Event()
        self.silent_on = [p.encode() if isinstance(p, str) else p for p in silent_on or []]
        self._closing = threading.Event()
        self.upstream_port, self.protocol, self.rule = upstream_port, protocol, rule
        self.outage, self.max_connections = outage, max_connections
        self.fired = threading.Event()
        self._lock = threading.Lock()
        self._rule_lock = threading.Lock()
        self._chosen = False
        self._refuse_until = 0.0
        self._sockets = set()
        self._closed = False
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def go_silent(self):
        """From now on nothing is forwarded and new connections are held open unanswered."""
        self.silent.set()

    def _hold(self):
        """Blocks a forwarding thread until the proxy closes (what it read is dropped)."""
        self._closing.wait()

    def close(self):
        self._closed = True
        self._closing.set()
        with self._lock:
            for s in list(self._sockets):
                _close(s)
            self._sockets.clear()
        _close(self._listener)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- connections ----------------------------------------------------------------------------

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                refused = time.monotonic() < self._refuse_until or len(self._sockets) >= 2 * self.max_connections
            if refused:
                _close(client)  # the client sees its connection closed at once
                continue
            if self.silent.is_set():  # accepted, never answered
                with self._lock:
                    self._sockets.add(client)
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
            except OSError:
                _close(client)
                continue
            for s in (client, server):
                s.settimeout(None)
            with self._lock:
                self._sockets.update((client, server))
            _Connection(self, client, server).start()

    def chooses(self, request, connection):
        """Whether the rule picks `request` of `connection` (one request at a time, over every
        connection; never after an answer was dropped)."""
        with self._rule_lock:
            return not self.fired.is_set() and not self._chosen and self._choose(request, connection)

    def _choose(self, request, connection):
        self._chosen = self.rule.target(request, connection)
        return self._chosen

    def _cut(self, connection):
        with self._lock:
            self._refuse_until = time.monotonic() + self.outage
            for s in (connection.client, connection.server):
                self._sockets.discard(s)
        self.fired.set()
        connection.close()

    def _forget(self, connection):
        with self._lock:
            for s in (connection.client, connection.server):
                self._sockets.discard(s)


class _Connection:
    """One client connection: a thread per direction. Requests are counted as they are forwarded,
    answers as they come back; once the chosen request is forwarded nothing more of the client is,
    and the answers are forwarded up to the one before it."""

    def __init__(self, proxy, client, server):
        self.proxy, self.client, self.server = proxy, client, server
        self.sent = 0  # requests forwarded
        self.target = None  # number of the request whose answer is dropped (1-based)
        self.cond = threading.Condition()
        self.pending_ssl = 0  # PostgreSQL: one-byte answers to SSL/GSS requests still due
        self.passthrough = proxy.protocol == "raw"  # PostgreSQL over TLS, or "raw": not parsed
        # PostgreSQL: the first ReadyForQuery (the end of authentication) went by.
        self.authenticated = False
        self.done = False

    def start(self):
        threading.Thread(target=self._upstream, daemon=True).start()
        threading.Thread(target=self._downstream, daemon=True).start()

    def close(self):
        with self.cond:
            self.done = True
            self.cond.notify_all()
        _close(self.client)
        _close(self.server)
        self.proxy._forget(self)

    # client -> server
    def _upstream(self):
        buf = b""
        startup = self.proxy.protocol == "postgres"
        try:
            while not self.done:
                data = self.client.recv(65536)
                if not data:
                    break
                if self.proxy.silent_on and all(p in data for p in self.proxy.silent_on):
                    self.proxy.go_silent()
                if self.proxy.silent.is_set():
                    return self.proxy._hold()
                if self.passthrough:
                    self.server.sendall(data)
                    continue
                buf += data
                out, buf, startup, chosen = self._split_requests(buf, startup)
                if out:
                    self.server.sendall(out)
                if chosen:
                    return  # the rest of the client is never sent; _downstream cuts
        except (OSError, ValueError):
            pass
        if self.target is None:
            self.close()

    def _split_requests(self, buf, startup):
        """(bytes to forward, bytes kept, still in startup, whether the chosen request went)."""
        out = bytearray()
        pos = 0
        rule = self.proxy.rule
        while True:
            if self.proxy.protocol == "postgres":
                if startup:
                    if len(buf) - pos < 8:
                        break
                    n, code = struct.unpack("!II", buf[pos:pos + 8])
                    if len(buf) - pos < n:
                        break
                    if code in (80877103, 80877104):  # SSLRequest, GSSENCRequest
                        with self.cond:
                            self.pending_ssl += 1
                    else:
                        startup = False
                    out += buf[pos:pos + n]
                    pos += n
                    continue
                if not self.authenticated:
                    # Authentication: messages are answered without a ReadyForQuery; forwarded
                    # one by one (the client sends no query before the first one).
                    if len(buf) - pos < 5:
                        break
                    n = struct.unpack("!I", buf[pos + 1:pos + 5])[0]
                    if len(buf) - pos < 1 + n:
                        break
                    out += buf[pos:pos + 1 + n]
                    pos += 1 + n
                    continue
                # A request ends with Sync or Query (or Terminate, which has no answer).
                scan, last, request_end = pos, None, None
                while scan + 5 <= len(buf):
                    m = struct.unpack("!I", buf[scan + 1:scan + 5])[0]
                    if scan + 1 + m > len(buf):
                        break
                    last = buf[scan:scan + 1]
                    scan += 1 + m
                    if last in (b"S", b"Q", b"X"):
                        request_end = scan
                        break
                if request_end is None:
                    break
                request = bytes(buf[pos:request_end])
                out += request
                pos = request_end
                if last == b"X":
                    continue
                with self.cond:
                    self.sent += 1
                    if rule is not None and self.target is None and self.proxy.chooses(request, self):
                        self.target = self.sent
                        return bytes(out), b"", startup, True
            else:
                try:
                    end, args = _resp_value(buf, pos)
                except _Incomplete:
                    break
                out += buf[pos:end]
                pos = end
                with self.cond:
                    self.sent += 1
                    if rule is not None and self.target is None \
                            and isinstance(args, list) and args and all(isinstance(a, bytes) for a in args):
                        args = [args[0].upper()] + args[1:]
                        if self.proxy.chooses(args, self):
                            self.target = self.sent
                            return bytes(out), b"", startup, True
        return bytes(out), buf[pos:], startup, False

    # server -> client
    def _downstream(self):
        buf = b""
        answered = 0
        try:
            while not self.done:
                data = self.server.recv(65536)
                if not data:
                    break
                if self.proxy.silent_on and all(p in data for p in self.proxy.silent_on):
                    self.proxy.go_silent()
                if self.proxy.silent.is_set():
                    return self.proxy._hold()
                if self.passthrough:
                    self.client.sendall(data)
                    continue
                buf += data
                out = bytearray()
                pos = 0
                while True:
                    if self.proxy.protocol == "postgres":
                        with self.cond:
                            ssl_due = self.pending_ssl
                        if ssl_due:
                            if len(buf) - pos < 1:
                                break
                            answer = buf[pos:pos + 1]
                            with self.cond:
                                self.pending_ssl -= 1
                            out += answer
                            pos += 1
                            if answer in (b"S", b"G"):  # encrypted from here on: not parsed
                                self.passthrough = True
                                out += buf[pos:]
                                pos = len(buf)
                                break
                            continue
                        if len(buf) - pos < 5:
                            break
                        n = struct.unpack("!I", buf[pos + 1:pos + 5])[0]
                        if len(buf) - pos < 1 + n:
                            break
                        kind = buf[pos:pos + 1]
                        message = buf[pos:pos + 1 + n]
                        pos += 1 + n
                        complete = False
                        if kind == b"Z":
                            if self.authenticated:
                                complete = True
                            self.authenticated = True
                    else:
                        try:
                            end, _ = _resp_value(buf, pos)
                        except _Incomplete:
                            break
                        message = buf[pos:end]
                        pos = end
                        complete = True
                    with self.cond:
                        target = self.target
                    if target is not None and answered + 1 >= target:
                        # A part of the answer of the chosen request: never forwarded.
                        if complete:
                            answered += 1
                            if answered == target:
                                if out:
                                    self.client.sendall(bytes(out))
                                self.proxy._cut(self)
                                return
                        continue
                    out += message
                    if complete:
                        answered += 1
                buf = buf[pos:]
                if out:
                    self.client.sendall(bytes(out))
        except (OSError, ValueError):
            pass
        self.close()


def _close(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass

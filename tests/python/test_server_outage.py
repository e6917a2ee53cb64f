"""Servers that go away under a client. A PostgreSQL or Redis server killed while a client upserts,
then started again on the same port: during the outage every call fails at once with the
connection failure in its text, and afterwards the same client upserts, queries and trains again
with every acknowledged item in place (these tests start servers of their own through
scripts/services/*.sh). A server of any kind that is stopped, or never listened: every call,
Client() and list_indexes included, raises StoreUnavailableError; so does a refused password. An
S3 bucket deleted under a client: a clear error. A server that stops answering (frozen with
SIGSTOP, or behind a connection that goes silent without being closed): every call raises
StoreUnavailableError within the bound the README states."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

KEY = bytes(range(1, 33))
ROOT = Path(__file__).resolve().parents[2]
DIM = 8
BATCH = 1000


def _service(script, commands, env):
    """Runs `commands` in bash after sourcing scripts/services/<script>.sh; returns the
    environment they leave (what the start functions export)."""
    done = subprocess.run(
        ["bash", "-c", f"set -euo pipefail; source scripts/services/{script}.sh; {commands}; env -0"],
        cwd=ROOT, env=env, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{script} service: {commands} failed:\n{done.stderr.decode()}")
    pairs = (item.split("=", 1) for item in done.stdout.decode().split("\0") if "=" in item)
    return dict(pairs)


class Outage:
    """Servers of one kind, with the DBConfig arguments of three roles on them."""

    def __init__(self, kind, script, env, roles, connect_timeout, secrets, kill=None):
        self.kind, self.script, self.env = kind, script, env
        self.roles, self.connect_timeout, self.secrets = roles, connect_timeout, secrets
        self.kill_command = kill or f"service_{script}_kill"

    def kill(self):
        _service(self.script, self.kill_command, self.env)

    def restart(self):
        _service(self.script, f"service_{self.script}_restart", self.env)

    def freeze(self):
        _service(self.script, f"service_{self.script}_freeze", self.env)

    def thaw(self):
        _service(self.script, f"service_{self.script}_thaw", self.env)


def _own_servers(kind):
    """Starts servers of `kind` for one test ("postgres", "redis", "redis-tls" or "s3") and yields
    an Outage over them; stops them afterwards. Skips when the server programs are absent."""
    service_dir = tempfile.mkdtemp(prefix="svc-outage.")
    base = dict(os.environ, SERVICE_DIR=service_dir)
    script = {"postgres": "postgres", "s3": "s3"}.get(kind, "redis")
    if kind == "s3":
        if not os.access(ROOT / ".venv" / "bin" / "moto_server", os.X_OK) and not os.environ.get("VORLIX_MOTO_VENV"):
            shutil.rmtree(service_dir)
            pytest.skip("needs moto_server (the test extra)")
    elif kind == "postgres":
        pg_ctl = Path(os.environ.get("VORLIX_POSTGRES_BIN", "/usr/lib/postgresql/15/bin")) / "pg_ctl"
        if not os.access(pg_ctl, os.X_OK) or os.geteuid() != 0 or not shutil.which("runuser"):
            shutil.rmtree(service_dir)
            pytest.skip("needs PostgreSQL 15 server binaries and root (the server runs as postgres)")
    elif not shutil.which("redis-server") or not shutil.which("openssl"):
        shutil.rmtree(service_dir)
        pytest.skip("needs redis-server and openssl")
    env = _service(script, f"service_{script}_start", dict(base, VORLIX_REDIS_PERSIST="1"))
    try:
        table = "t" + uuid.uuid4().hex[:12]
        if kind == "s3":
            conn = (f"s3://{env['VORLIX_TEST_S3_BUCKET']}?endpoint={env['VORLIX_TEST_S3_ENDPOINT']}"
                    f"&region={env['VORLIX_TEST_S3_REGION']}&access_key={env['VORLIX_TEST_S3_ACCESS_KEY']}"
                    f"&secret_key={env['VORLIX_TEST_S3_SECRET_KEY']}&prefix={table}/")
            roles = [("s3", None, conn)] * 3
            yield Outage(kind, script, env, roles, 30, [conn], kill="service_s3_stop")
        elif kind == "postgres":
            dsn = env["VORLIX_TEST_POSTGRES_DSN"]
            roles = [("postgres", table, dsn), ("postgres", table + "_config", dsn),
                     ("postgres", table + "_items", dsn)]
            secrets = [dsn, dsn.split("password=")[1].split()[0]]
            yield Outage(kind, script, env, roles, 10, secrets)
        else:
            if kind == "redis":
                conn = (f"host:127.0.0.1,port:{env['VORLIX_TEST_REDIS_PORT']},db:0,"
                        f"user:{env['VORLIX_TEST_REDIS_USER']},password:{env['VORLIX_TEST_REDIS_PASSWORD']}")
            else:
                conn = (f"host:127.0.0.1,port:{env['VORLIX_TEST_REDIS_TLS_PORT']},db:0,ssl:true,"
                        f"ca_cert:{env['VORLIX_TEST_REDIS_CA']},cert:{env['VORLIX_TEST_REDIS_CERT']},"
                        f"key:{env['VORLIX_TEST_REDIS_KEY']}")
            roles = [("redis", table, conn)] * 3
            yield Outage(kind, script, env, roles, 5, [conn, env["VORLIX_TEST_REDIS_PASSWORD"]])
    finally:
        subprocess.run(["bash", "-c", f"source scripts/services/{script}.sh; service_{script}_stop"],
                       cwd=ROOT, env=env, capture_output=True)
        shutil.rmtree(service_dir, ignore_errors=True)


@pytest.fixture(params=["postgres", "redis", "redis-tls"])
def outage(request):
    yield from _own_servers(request.param)


@pytest.fixture(params=["s3", "redis", "postgres"])
def stopped(request):
    yield from _own_servers(request.param)


def _batch(number):
    rng = np.random.default_rng(number)
    ids = [f"b{number}-{i}" for i in range(BATCH)]
    return ids, rng.standard_normal((BATCH, DIM)).astype(np.float32)


def _upsert(index, number, acknowledged):
    ids, vectors = _batch(number)
    index.upsert(ids, vectors)
    acknowledged.update(zip(ids, vectors))


def _raises_connection_failure(outage, call, today=(RuntimeError, ValueError)):
    """`call` fails at once with StoreUnavailableError: a ConnectionError, and still of the type
    the call raised before the failure had a type of its own (`today`)."""
    import vorlixdb_core

    started = time.monotonic()
    with pytest.raises(vorlixdb_core.StoreUnavailableError) as failure:
        call()
    elapsed = time.monotonic() - started
    assert isinstance(failure.value, ConnectionError) and isinstance(failure.value, today)
    text = str(failure.value)
    assert elapsed < outage.connect_timeout, f"took {elapsed:.1f} s: {text}"
    assert "Connection refused" in text, text
    for secret in outage.secrets:
        assert secret not in text


def test_same_client_works_again_after_the_server_restarts(vc, outage):
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in outage.roles], cpu_threads=2)
    index = client.create_index("outage_" + uuid.uuid4().hex[:8], KEY, vc.IndexIVFFlat(DIM))
    acknowledged = {}
    number = 0
    for _ in range(3):
        _upsert(index, number, acknowledged)
        number += 1

    # Killed while upserts go on: the first failing upsert ends the loop.
    killer = threading.Thread(target=outage.kill)
    killer.start()
    deadline = time.monotonic() + 120
    try:
        while True:
            assert time.monotonic() < deadline, "no upsert failed after the server was killed"
            try:
                _upsert(index, number, acknowledged)
            except (RuntimeError, ValueError):
                break
            finally:
                number += 1
    finally:
        killer.join()

    probe_id, probe = next(iter(acknowledged.items()))
    _raises_connection_failure(outage, lambda: _upsert(index, number, acknowledged), ValueError)
    _raises_connection_failure(outage, lambda: index.query(probe, top_k=1), ValueError)
    _raises_connection_failure(outage, lambda: index.get([probe_id]), RuntimeError)
    _raises_connection_failure(outage, lambda: index.delete(["never-stored"]), RuntimeError)
    _raises_connection_failure(outage, lambda: vc.Client("test-api-key", *[vc.DBConfig(*r) for r in outage.roles]), RuntimeError)

    outage.restart()
    while len(acknowledged) < 11_000:  # enough to train
        number += 1
        _upsert(index, number, acknowledged)
    stored = set(index.list_ids())
    assert set(acknowledged) <= stored
    assert index.query(probe, top_k=1)[0]["id"] == probe_id

    index.train(n_lists=8)
    number += 1
    _upsert(index, number, acknowledged)
    assert set(acknowledged) <= set(index.list_ids())
    for item_id in list(acknowledged)[:: len(acknowledged) // 20]:
        hit = index.query(acknowledged[item_id], top_k=1, n_probes=8)[0]
        assert hit["id"] == item_id


# Every call of a live client and of its index, and a new Client, on stopped servers.
CALLS_ON_A_STOPPED_SERVER = [
    ("Client()", lambda vc, outage, client, index: vc.Client("test-api-key", *[vc.DBConfig(*r) for r in outage.roles])),
    ("list_indexes", lambda vc, outage, client, index: client.list_indexes()),
    ("upsert", lambda vc, outage, client, index: index.upsert(*_batch(99))),
    ("query", lambda vc, outage, client, index: index.query([0.5] * DIM, top_k=3)),
    ("get", lambda vc, outage, client, index: index.get(["b0-0"])),
    ("delete", lambda vc, outage, client, index: index.delete(["b0-1"])),
    ("list_ids", lambda vc, outage, client, index: index.list_ids()),
    ("train", lambda vc, outage, client, index: index.train(n_lists=2)),
    ("get_num_vectors", lambda vc, outage, client, index: index.get_num_vectors()),
    ("delete_index", lambda vc, outage, client, index: index.delete_index()),
]


def test_every_call_on_a_stopped_server_raises_store_unavailable(vc, stopped, capfd):
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in stopped.roles], cpu_threads=1)
    index = client.create_index("stopped_" + uuid.uuid4().hex[:8], KEY, vc.IndexIVFFlat(DIM))
    index.upsert(*_batch(0))
    assert client.list_indexes() != []
    stopped.kill()
    capfd.readouterr()
    refused = {}
    for label, call in CALLS_ON_A_STOPPED_SERVER:
        try:
            call(vc, stopped, client, index)
            refused[label] = "returned"
        except Exception as error:  # noqa: BLE001 - the type is what is checked
            refused[label] = error
    wrong = {label: f"{type(e).__name__}: {e}" for label, e in refused.items()
             if not isinstance(e, vc.StoreUnavailableError)}
    assert wrong == {}
    for error in refused.values():
        assert isinstance(error, ConnectionError) and isinstance(error, (ValueError, RuntimeError))
        assert not any(secret in str(error) for secret in stopped.secrets), str(error)
    # What the module writes itself goes through its logger: every line carries a [...] prefix
    # (a server's message of several lines continues on indented lines).
    lines = capfd.readouterr().err.splitlines()
    assert [line for line in lines if line.strip() and not line.startswith(("[", "\t", " "))] == []


# The cases below run in child processes (this file run as a script), each with servers of its own:
# the child shortens its wait for a server's answer (30 s by default) and its Redis connect time-out
# (5 s) so that each call fails within seconds; a connection string's connect_timeout of 2 s (the
# user's value wins over the default of 10 s) does the same for PostgreSQL's connections.
REPLY_TIMEOUT = 2.0
CONNECT_TIMEOUT = {"postgres": 2.0, "redis": 2.0, "redis-tls": 2.0, "s3": 5.0}
# The environment variable of each kind's port (S3: of its endpoint URL).
SERVER_PORT = {"postgres": "VORLIX_POSTGRES_PORT", "redis": "VORLIX_TEST_REDIS_PORT",
               "redis-tls": "VORLIX_TEST_REDIS_TLS_PORT", "s3": "VORLIX_TEST_S3_ENDPOINT"}
UNANSWERING_KINDS = ["s3", "redis", "redis-tls", "postgres"]
UNANSWERING_HOWS = ["frozen", "silent"]
# Cases run at once: their calls mostly wait for time-outs, so their waits overlap.
UNANSWERING_JOBS = 4


def _server_port(outage):
    value = outage.env[SERVER_PORT[outage.kind]]
    return value.rsplit(":", 1)[1] if outage.kind == "s3" else value


def _unanswered_roles(outage, proxy_port=None):
    """The outage's roles, with PostgreSQL's connect_timeout at 2 s and, with `proxy_port`,
    reaching the server through that port."""
    if outage.kind == "postgres":
        port = f"port={_server_port(outage)}"
        via = f"port={proxy_port}" if proxy_port else port
        return [(kind, table, conn.replace(port, via).replace("connect_timeout=10", "connect_timeout=2"))
                for kind, table, conn in outage.roles]
    if outage.kind.startswith("redis"):
        port = f"port:{_server_port(outage)},"
        via = f"port:{proxy_port}," if proxy_port else port
    else:
        port = outage.env["VORLIX_TEST_S3_ENDPOINT"]
        via = f"http://127.0.0.1:{proxy_port}" if proxy_port else port
    return [(kind, table, conn.replace(port, via)) for kind, table, conn in outage.roles]


def _bound(kind):
    """How long a call on a server that stopped answering may take (a generous margin over the
    reply time-out plus one connect time-out)."""
    return 3 * (REPLY_TIMEOUT + CONNECT_TIMEOUT[kind]) + 10


def _unanswered_calls(outage, how):
    """Child process: sets the short time-outs, uses the index through a client, then freezes the
    server or silences the connection and makes every call of CALLS_ON_A_STOPPED_SERVER. Returns
    {label: {"error": type name or "returned", "unavailable": bool, "text": str, "seconds": s}};
    a call still waiting after the bound plus 60 s ends the list with its label and "hung"."""
    import vorlixdb_core as vc
    from reply_dropping_proxy import Proxy

    bound = _bound(outage.kind)
    proxy = Proxy(int(_server_port(outage)), "raw") if how == "silent" else None
    vc._set_server_reply_timeout(REPLY_TIMEOUT)
    vc._set_redis_connect_timeout(CONNECT_TIMEOUT["redis"])
    outage.roles = _unanswered_roles(outage, proxy.port if proxy else None)
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in outage.roles], cpu_threads=1)
    index = client.create_index("silent_" + uuid.uuid4().hex[:8], KEY, vc.IndexIVFFlat(DIM))
    index.upsert(*_batch(0))
    assert client.list_indexes() != []
    if proxy:
        proxy.go_silent()
    else:
        outage.freeze()
    outcomes = {}
    for label, call in CALLS_ON_A_STOPPED_SERVER:
        outcome = {}

        def run(call=call, outcome=outcome):
            started = time.monotonic()
            try:
                call(vc, outage, client, index)
                outcome["error"] = "returned"
            except Exception as error:  # noqa: BLE001 - the type is what is checked
                outcome.update(error=type(error).__name__, text=str(error),
                               unavailable=isinstance(error, vc.StoreUnavailableError))
            outcome["seconds"] = time.monotonic() - started

        caller = threading.Thread(target=run, daemon=True)
        caller.start()
        caller.join(bound + 60)
        if caller.is_alive():
            outcomes[label] = {"error": "hung", "unavailable": False, "text": "", "seconds": bound + 60}
            break
        outcomes[label] = dict({"unavailable": False, "text": ""}, **outcome)
    return outcomes


class _UnansweringCases:
    """The cases of the run, started together on first use (UNANSWERING_JOBS at once), each in a
    child process with servers of its own; each test waits for its own."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pool = None
        self._futures = {}

    def outcome(self, cases, case):
        with self._lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(UNANSWERING_JOBS)
                for c in cases:
                    self._futures[c] = self._pool.submit(self._run, *c)
        return self._futures[case].result()

    @staticmethod
    def _run(kind, how):
        """(outage, outcomes of the child). Raises pytest's Skipped where the servers are absent."""
        servers = contextlib.contextmanager(_own_servers)(kind)
        with servers as outage:
            args = {"kind": outage.kind, "script": outage.script, "roles": outage.roles,
                    "connect_timeout": outage.connect_timeout, "secrets": outage.secrets, "how": how}
            try:
                done = subprocess.run([sys.executable, __file__, json.dumps(args)], env=outage.env,
                                      capture_output=True, text=True,
                                      timeout=len(CALLS_ON_A_STOPPED_SERVER) * (_bound(kind) + 60) + 300)
            finally:
                if how == "frozen":
                    outage.thaw()
            lines = done.stdout.strip().splitlines()
            if done.returncode != 0 or not lines:
                raise RuntimeError(f"the {kind} {how} case's process failed (exit {done.returncode}):\n"
                                   f"{done.stderr[-3000:]}")
            return outage, json.loads(lines[-1])

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(cancel_futures=True)


@pytest.fixture(scope="module")
def unanswering_cases():
    cases = _UnansweringCases()
    yield cases
    cases.close()


def _selected_unanswering(request):
    """The cases of the table that this session runs."""
    cases = []
    for item in request.session.items:
        if item.originalname == "test_every_call_on_a_server_that_stops_answering_raises_store_unavailable" \
                and hasattr(item, "callspec") and not item.get_closest_marker("skip"):
            case = (item.callspec.params["kind"], item.callspec.params["how"])
            if case not in cases:
                cases.append(case)
    return cases


@pytest.mark.parametrize("how", UNANSWERING_HOWS)
@pytest.mark.parametrize("kind", UNANSWERING_KINDS)
def test_every_call_on_a_server_that_stops_answering_raises_store_unavailable(unanswering_cases, request, kind, how):
    """A server frozen with SIGSTOP (connections open, nothing answers) or a connection that goes
    silent without being closed: every call of a client that used the index before, and a new
    Client, raises StoreUnavailableError within the reply time-out plus one connect time-out
    (checked with a generous margin); a call still waiting long after that fails the test."""
    outage, outcomes = unanswering_cases.outcome(_selected_unanswering(request), (kind, how))
    bound = _bound(kind)
    hung = [label for label, o in outcomes.items() if o["error"] == "hung"]
    assert hung == [], f"{hung[0] if hung else ''} still waits after {bound + 60:.0f} s"
    assert list(outcomes) == [label for label, _ in CALLS_ON_A_STOPPED_SERVER]
    wrong = {label: f"{o['error']}: {o['text']}" for label, o in outcomes.items() if not o["unavailable"]}
    assert wrong == {}
    slow = {label: round(o["seconds"], 1) for label, o in outcomes.items() if o["seconds"] > bound}
    assert slow == {}, f"beyond {bound:.0f} s"
    for o in outcomes.values():
        assert not any(secret in o["text"] for secret in outage.secrets), o["text"]


@pytest.mark.parametrize(
    "roles",
    [[("redis", "t", "host:127.0.0.1,port:1,db:0")] * 3,
     [("postgres", table, "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5")
      for table in ("t_config", "t_index", "t_items")],
     [("s3", None, "s3://vorlix-closed?endpoint=http://127.0.0.1:1&region=us-east-1&access_key=k&secret_key=s")] * 3],
    ids=["redis", "postgres", "s3"],
)
def test_a_client_of_a_closed_port_raises_store_unavailable(vc, roles):
    with pytest.raises(vc.StoreUnavailableError) as failure:
        vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=1)
    assert isinstance(failure.value, ConnectionError) and isinstance(failure.value, RuntimeError)


def _refused_credentials():
    """(label, DBConfig arguments with a wrong password, the password) of each server the
    environment names."""
    cases = []
    dsn = os.environ.get("VORLIX_TEST_POSTGRES_DSN")
    if dsn and "password=" in dsn:
        password = dsn.split("password=")[1].split()[0]
        cases.append(("postgres", ("postgres", "t_auth", dsn.replace(password, "not-" + password)), "not-" + password))
    if os.environ.get("VORLIX_TEST_REDIS_USER"):
        wrong = "not-" + os.environ["VORLIX_TEST_REDIS_PASSWORD"]
        conn = (f"host:{os.environ['VORLIX_TEST_REDIS_HOST']},port:{os.environ['VORLIX_TEST_REDIS_PORT']},db:0,"
                f"user:{os.environ['VORLIX_TEST_REDIS_USER']},password:{wrong}")
        cases.append(("redis", ("redis", "t_auth", conn), wrong))
    return cases


def test_refused_credentials_raise_store_unavailable_on_every_store(vc):
    cases = _refused_credentials()
    if not cases:
        pytest.skip("no PostgreSQL or Redis server with a password (VORLIX_TEST_* unset)")
    memory = vc.DBConfig("threadsafememory")
    for label, config_args, password in cases:
        with pytest.raises(vc.StoreUnavailableError) as failure:
            vc.Client("test-api-key", memory, vc.DBConfig(*config_args), memory, cpu_threads=1)
        assert password not in str(failure.value), label


def test_a_missing_bucket_is_named_on_create_and_load(vc):
    endpoint = os.environ.get("VORLIX_TEST_S3_ENDPOINT")
    if not endpoint:
        pytest.skip("no S3 server (VORLIX_TEST_S3_ENDPOINT unset)")
    boto3 = pytest.importorskip("boto3")
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name=os.environ["VORLIX_TEST_S3_REGION"],
                      aws_access_key_id=os.environ["VORLIX_TEST_S3_ACCESS_KEY"],
                      aws_secret_access_key=os.environ["VORLIX_TEST_S3_SECRET_KEY"])
    bucket = "gone-" + uuid.uuid4().hex[:12]
    s3.create_bucket(Bucket=bucket)
    conn = (f"s3://{bucket}?endpoint={endpoint}&region={os.environ['VORLIX_TEST_S3_REGION']}"
            f"&access_key={os.environ['VORLIX_TEST_S3_ACCESS_KEY']}"
            f"&secret_key={os.environ['VORLIX_TEST_S3_SECRET_KEY']}")
    client = vc.Client("test-api-key", *[vc.DBConfig("s3", None, conn)] * 3, cpu_threads=1)
    client.create_index("kept", KEY, vc.IndexIVFFlat(4))
    listed = s3.list_objects_v2(Bucket=bucket).get("Contents", [])
    s3.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": o["Key"]} for o in listed]})
    s3.delete_bucket(Bucket=bucket)

    for call in (lambda: client.create_index("new", KEY, vc.IndexIVFFlat(4)),
                 lambda: client.load_index("kept", KEY)):
        with pytest.raises((RuntimeError, ValueError)) as failure:
            call()
        assert f"bucket '{bucket}' does not exist" in str(failure.value)


# What a trainer sends once its fence is up: the write of the new configuration ("<name>.vvs").
CONFIGURATION_WRITE = {"postgres": [b"(index_name, config) VALUES", b".vvs"],
                       "redis": [b"HSET", b".vvs"],
                       "s3": [b"PUT ", b"config/", b".vvs"]}


def _roles_through(kind, roles, port):
    """`roles` (over the test servers) with their connection strings pointed at 127.0.0.1:`port`."""
    import re

    out = []
    for store, table, conn in roles:
        if kind == "postgres":
            conn = re.sub(r"\bport=\d+", f"port={port}", conn)
        elif kind == "redis":
            conn = re.sub(r"\bport:\d+", f"port:{port}", conn)
        else:
            conn = re.sub(r"endpoint=http://[^&]+", f"endpoint=http://127.0.0.1:{port}", conn)
        out.append((store, table, conn))
    return out


@pytest.mark.parametrize("kind", ["postgres", "redis", "s3"])
def test_a_trainer_whose_connection_goes_silent_stops_at_its_lease(vc, kind, tmp_path):
    """A trainer whose connections go silent once its fence is up (at the write of the new
    configuration) stops at the end of its own lease and raises that it lost its fence, whatever
    it waits on; it used to wait for the server's reply bound (here 600 s) and then raise
    StoreUnavailableError. The join is a hang detector far beyond a 3 s lease."""
    import re

    from reply_dropping_proxy import Proxy
    from test_list_indexes import roles_of

    roles = roles_of(kind, tmp_path)
    upstream = (re.search(r"endpoint=http://[^:]+:(\d+)", roles[0][2]) if kind == "s3"
                else re.search(r"\bport[=:](\d+)", roles[0][2])).group(1)
    proxy = Proxy(int(upstream), "raw")
    lease = vc._training_lease()
    vc._set_server_reply_timeout(600)
    try:
        client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in _roles_through(kind, roles, proxy.port)],
                           cpu_threads=1)
        index = client.create_index("lease_" + uuid.uuid4().hex[:8], KEY, vc.IndexIVFFlat(DIM))
        for number in range(11):  # a training needs 10,000 items
            index.upsert(*_batch(number))
        vc._set_training_lease(3)
        proxy.silent_on = CONFIGURATION_WRITE[kind]
        outcome = {}

        def train():
            try:
                index.train(n_lists=4)
                outcome["error"] = "returned"
            except Exception as error:  # noqa: BLE001 - the type and text are what is checked
                outcome["error"] = error

        trainer = threading.Thread(target=train, daemon=True)
        trainer.start()
        trainer.join(120)
        assert not trainer.is_alive(), "the trainer still waits 120 s after its connection went silent"
        assert proxy.silent.is_set(), outcome
        error = outcome["error"]
        assert type(error) is RuntimeError and "This training lost its fence" in str(error), repr(error)
    finally:
        vc._set_training_lease(lease)
        vc._set_server_reply_timeout(30)
        proxy.close()


if __name__ == "__main__":
    # A case of the unanswering-server table (see _UnansweringCases): prints its outcomes as JSON.
    given = json.loads(sys.argv[1])
    case = Outage(given["kind"], given["script"], dict(os.environ), [tuple(r) for r in given["roles"]],
                  given["connect_timeout"], given["secrets"])
    print(json.dumps(_unanswered_calls(case, given["how"])), flush=True)
    # Not a normal exit: a call that never returned may still be inside the library.
    os._exit(0)

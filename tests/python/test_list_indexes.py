"""Client.list_indexes over every kind of configuration location."""
import gc
import json
import os
import socket
import subprocess
import sys
import uuid

import pytest

KEY = bytes(range(1, 33))


def _location(kind, tmp_path):
    """(DBConfig arguments for the config location, reason to skip or None)."""
    table = "t" + uuid.uuid4().hex[:12]
    if kind == "threadsafememory":
        return ("threadsafememory", None, None), None
    if kind == "rocksdb":
        return ("rocksdb", None, str(tmp_path / "data")), None
    if kind == "postgres":
        dsn = os.environ.get("VORLIX_TEST_POSTGRES_DSN")
        return ("postgres", table, dsn), None if dsn else "no PostgreSQL server (VORLIX_TEST_POSTGRES_DSN unset)"
    if kind == "redis":
        host, port = os.environ.get("VORLIX_TEST_REDIS_HOST"), os.environ.get("VORLIX_TEST_REDIS_PORT")
        if not host:
            return None, "no Redis server (VORLIX_TEST_REDIS_HOST unset)"
        conn = f"host:{host},port:{port},db:0"
        if os.environ.get("VORLIX_TEST_REDIS_USER"):
            conn += f",user:{os.environ['VORLIX_TEST_REDIS_USER']},password:{os.environ['VORLIX_TEST_REDIS_PASSWORD']}"
        return ("redis", table, conn), None
    if kind == "s3":
        endpoint = os.environ.get("VORLIX_TEST_S3_ENDPOINT")
        if not endpoint:
            return None, "no S3 server (VORLIX_TEST_S3_ENDPOINT unset)"
        conn = (
            f"s3://{os.environ['VORLIX_TEST_S3_BUCKET']}?endpoint={endpoint}&region={os.environ['VORLIX_TEST_S3_REGION']}"
            f"&access_key={os.environ['VORLIX_TEST_S3_ACCESS_KEY']}&secret_key={os.environ['VORLIX_TEST_S3_SECRET_KEY']}"
            f"&prefix=t/{uuid.uuid4().hex}/"
        )
        return ("s3", None, conn), None
    raise AssertionError(kind)


def location_or_skip(kind, tmp_path):
    """The config location of `kind`; skips when its server is absent (fails in CI)."""
    config_args, skip = _location(kind, tmp_path)
    if skip:
        if os.environ.get("CI"):
            pytest.fail(skip)
        pytest.skip(skip)
    return config_args


def roles_of(kind, tmp_path):
    """The three locations (index data, configuration, contents) of a client over `kind`; a SQL
    store keeps each in a table of its own. Skips like location_or_skip."""
    config_args = location_or_skip(kind, tmp_path)
    roles = [list(config_args) for _ in range(3)]
    if kind == "postgres":
        roles[1][1] += "_config"
        roles[2][1] += "_items"
    return roles


def _client(vc, config_args):
    memory = vc.DBConfig("threadsafememory")
    return vc.Client("test-api-key", memory, vc.DBConfig(*config_args), memory, cpu_threads=1)


LIST_IN_NEW_PROCESS = """
import json, sys, vorlixdb_core as vc
args = json.loads(sys.argv[1])
memory = vc.DBConfig("threadsafememory")
client = vc.Client("test-api-key", memory, vc.DBConfig(*args), memory, cpu_threads=1)
print(json.dumps(sorted(client.list_indexes())))
"""


@pytest.mark.parametrize("kind", ["threadsafememory", "rocksdb", "postgres", "redis", "s3"])
def test_create_list_delete_list(vc, kind, tmp_path):
    config_args = location_or_skip(kind, tmp_path)
    client = _client(vc, config_args)
    persistent = kind != "threadsafememory"
    if persistent:
        assert client.list_indexes() == []

    names = [f"idx_{uuid.uuid4().hex[:8]}_{i}" for i in range(3)]
    for n in names:
        client.create_index(n, KEY, vc.IndexIVFFlat(4))
    listed = client.list_indexes()
    assert set(names) <= set(listed)
    if persistent:
        assert sorted(listed) == sorted(names)
        # A fresh process over the same location lists exactly them (an embedded database is
        # held by one process at a time: close ours first).
        del client
        gc.collect()
        out = subprocess.run([sys.executable, "-c", LIST_IN_NEW_PROCESS, json.dumps(config_args)],
                             capture_output=True, text=True, check=True).stdout
        assert json.loads(out) == sorted(names)
        client = _client(vc, config_args)

    client.load_index(names[1], KEY).delete_index()
    listed = client.list_indexes()
    assert names[1] not in listed and {names[0], names[2]} <= set(listed)
    if persistent:
        assert sorted(listed) == sorted([names[0], names[2]])
    for n in (names[0], names[2]):
        client.load_index(n, KEY).delete_index()


def _redis_command(sock, *args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    sock.sendall(out)
    reply = sock.recv(4096)
    assert not reply.startswith(b"-"), reply


def test_names_that_are_not_utf8_do_not_break_the_listing(vc, tmp_path):
    config_args = location_or_skip("redis", tmp_path)
    client = _client(vc, config_args)
    client.create_index("plain", KEY, vc.IndexIVFFlat(4))
    # Another program stored a configuration item whose name is not UTF-8.
    with socket.create_connection((os.environ["VORLIX_TEST_REDIS_HOST"], int(os.environ["VORLIX_TEST_REDIS_PORT"]))) as sock:
        if os.environ.get("VORLIX_TEST_REDIS_USER"):
            _redis_command(sock, "AUTH", os.environ["VORLIX_TEST_REDIS_USER"], os.environ["VORLIX_TEST_REDIS_PASSWORD"])
        _redis_command(sock, "HSET", config_args[1], b"odd\xff\xfename.vvs", b"x")
    listed = client.list_indexes()
    assert "plain" in listed
    odd = b"odd\xff\xfename".decode("utf-8", "surrogateescape")
    assert odd in listed
    # The listed name reaches the store again (whose item is no index configuration).
    with pytest.raises(RuntimeError):
        client.load_index(odd, KEY)

"""The RAM caches in front of persistent stores never serve an item that was deleted, whichever
client or process deleted it, and however the clients spell the location."""
import json
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

N = 24


def _items(prefix, n, first=0):
    return [{"id": f"{prefix}{i}", "vector": [float(i), float(i % 5), 1.0, 0.5], "metadata": {"n": i}}
            for i in range(first, first + n)]


def _roles(config_args):
    """DBConfig arguments of the index, config and items locations (a SQL store keeps each in a
    table of its own)."""
    roles = [list(config_args) for _ in range(3)]
    if config_args[0] == "postgres":
        roles[1][1] += "_config"
        roles[2][1] += "_items"
    return roles


def _client(vc, config_args):
    return vc.Client("test-api-key", *[vc.DBConfig(*r) for r in _roles(config_args)], cpu_threads=2)


def _served(index, ids):
    """The ids among `ids` that `get` returns, and those that a query probing everything returns."""
    got = {item["id"] for item in index.get(ids)}
    probe = np.zeros(4, dtype=np.float32)
    found = {hit["id"] for hit in index.query(probe, top_k=1000, n_probes=1)}
    return got, found & set(ids)


def test_clients_spelling_one_rocksdb_directory_differently_see_each_others_deletes(vc, tmp_path, monkeypatch):
    (tmp_path / "data").mkdir()
    os.symlink(tmp_path / "data", tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    relative = _client(vc, ("rocksdb", None, "data"))
    through_link = _client(vc, ("rocksdb", None, str(tmp_path / "link") + "/"))
    name = "c_" + uuid.uuid4().hex[:8]
    first = relative.create_index(name, KEY, vc.IndexIVFFlat(4))
    first.upsert(_items("v", N))
    second = through_link.load_index(name, KEY)
    ids = [f"v{i}" for i in range(N)]
    assert _served(second, ids) == (set(ids), set(ids))  # both caches hold every item now

    first.delete(["v1", "v2"])
    assert _served(second, ["v1", "v2"]) == (set(), set())
    second.delete(["v3"])
    assert _served(first, ["v3"]) == (set(), set())
    assert _served(first, ["v0", "v4"]) == ({"v0", "v4"}, {"v0", "v4"})


OTHER_PROCESS = """
import json, sys, vorlixdb_core as vc
roles, name, key, delete, upsert = json.loads(sys.argv[1])
client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
index = client.load_index(name, bytes(key))
index.delete(delete)
if upsert:
    index.upsert(upsert)
"""


@pytest.mark.parametrize("kind", ["postgres", "redis", "s3"])
def test_items_deleted_by_another_process_are_not_served_by_an_open_index(vc, kind, tmp_path):
    config_args = location_or_skip(kind, tmp_path)
    client = _client(vc, config_args)
    name = "d_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, vc.IndexIVFFlat(4))
    index.upsert(_items("v", N))
    ids = [f"v{i}" for i in range(N)]
    assert _served(index, ids) == (set(ids), set(ids))

    def other_process(delete, upsert=()):
        args = [_roles(config_args), name, list(KEY), delete, list(upsert)]
        subprocess.run([sys.executable, "-c", OTHER_PROCESS, json.dumps(args)], check=True)

    other_process(["v1", "v2"])
    assert _served(index, ["v1", "v2"]) == (set(), set())
    # A delete followed by new items before this process reads again.
    other_process(["v3"], _items("w", 2))
    assert _served(index, ["v3", "w0", "w1"]) == ({"w0", "w1"}, {"w0", "w1"})
    # A delete here right after one elsewhere hides both.
    other_process(["v4"])
    index.delete(["v5"])
    assert _served(index, ["v4", "v5", "v6"]) == ({"v6"}, {"v6"})
    assert sorted(index.list_ids()) == sorted([f"v{i}" for i in range(N) if i not in range(1, 6)] + ["w0", "w1"])
    index.delete_index()

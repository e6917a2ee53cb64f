"""The RAM caches in front of persistent stores never serve an item that was deleted, whichever
client or process deleted it, and however the clients spell the location; and never serve an item
without its metadata while other index objects of the process write, delete and train."""
import json
import os
import random
import subprocess
import sys
import threading
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

N = 24
TRAININGS = 6  # per index, in the stress below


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


def _kept(prefix, n, dim, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(n, dim)).astype(np.float32)
    return [{"id": f"{prefix}{i}", "vector": vectors[i].tolist(), "metadata": {"keep": True, "n": i}}
            for i in range(n)]


def _check_metadata(items, where, failures):
    """Records every stable item ("s...") of `items` whose metadata is not its own. (An item being
    written again is deleted and written anew, so its rows may come and go while it is.)"""
    for item in items:
        if not item["id"].startswith("s"):
            continue
        expected = {"keep": True, "n": int(item["id"][1:])}
        if item.get("metadata") != expected:
            failures.append(f"{where}: {item['id']} came with metadata {item.get('metadata')!r}")


@pytest.mark.parametrize("seed", [1, 2])
def test_index_objects_over_one_rocksdb_serve_every_item_with_its_metadata_while_others_write(vc, tmp_path, seed):
    """Several index objects of one process over one RocksDB store, on two indexes: while some
    objects upsert, rewrite, delete and train, others query (filtered, with metadata) and get.
    Every stable item returned carries its own metadata and a get returns every stable item asked
    for, during the run and after it; afterwards a query's exact target is among its hits. Random
    choices from `seed`; bounded in operations, not in time."""
    dim, n_stable = 8, 60
    config = ("rocksdb", None, str(tmp_path / "db"))
    clients = [_client(vc, config), _client(vc, config)]
    stable = _kept("s", n_stable, dim, seed)
    rewritten = _kept("r", 20, dim, seed + 100)
    # Enough items to train, and caches that load in several batches.
    filler = [{"id": f"f{i}", "vector": v, "metadata": {"keep": False, "n": i}}
              for i, v in enumerate(np.random.default_rng(seed).normal(size=(10_000, dim)).tolist())]
    names = ["m_" + uuid.uuid4().hex[:8] for _ in range(2)]
    for name in names:
        index = clients[0].create_index(name, KEY, vc.IndexIVFFlat(dim))
        index.upsert(stable + rewritten + filler)
        index.train(n_lists=4)
    # Six objects per index, from both clients: a writer, a trainer and four readers.
    objects = {name: [clients[i % 2].load_index(name, KEY) for i in range(6)] for name in names}
    failures, errors = [], []
    writers_left = [0]
    lock = threading.Lock()

    def guarded(work):
        def run(*args):
            try:
                work(*args)
            except Exception as e:  # noqa: BLE001 - reported by the test below
                errors.append(f"{work.__name__}: {type(e).__name__}: {e}")
        return run

    def unless_rebuilding(call):
        """call(), or None when a training is rebuilding the index (items cannot be read then)."""
        try:
            return call()
        except (RuntimeError, ValueError) as e:
            if not str(e).startswith("The index is being rebuilt by a training"):
                raise
            return None

    def writer(name, rng):
        index = objects[name][0]
        try:
            for round_ in range(24):
                churn = [{"id": f"c{k}", "vector": [rng.gauss(0, 1) for _ in range(dim)],
                          "metadata": {"keep": False}} for k in rng.sample(range(200), rng.randrange(1, 30))]
                action = rng.randrange(4)
                if action == 0:
                    index.upsert(churn)
                elif action == 1:
                    index.delete([item["id"] for item in churn])
                elif action == 2:
                    index.upsert(rng.sample(rewritten, 5))  # the same items written again
                else:
                    index.upsert(churn)
                    index.delete([churn[0]["id"]])
        finally:
            with lock:
                writers_left[0] -= 1

    def trainer(name, rng):
        index = objects[name][1]
        try:
            for _ in range(TRAININGS):
                index.train(n_lists=rng.choice([2, 4, 8]))
        finally:
            with lock:
                writers_left[0] -= 1

    def reader(name, which, rng):
        index = objects[name][which]
        while writers_left[0] > 0:
            target = rng.choice(stable)
            if rng.random() < 0.5:
                hits = unless_rebuilding(lambda: index.query(
                    target["vector"], top_k=20, n_probes=8, filters={"keep": {"$eq": True}}, include=["metadata"]))
                if hits is None:
                    continue
                # (Its exact target may be missing while a training moves the items to new lists,
                # caches or not: it is looked for once the trainings are over.)
                _check_metadata(hits, f"query {name}", failures)
            else:
                ids = [item["id"] for item in rng.sample(stable, 10)]
                got = unless_rebuilding(lambda: index.get(ids, include=["metadata"]))
                if got is None:
                    continue
                _check_metadata(got, f"get {name}", failures)
                if sorted(item["id"] for item in got) != sorted(ids):
                    failures.append(f"get {name}: asked for {sorted(ids)}, got {sorted(i['id'] for i in got)}")

    master = random.Random(seed)
    threads = []
    for name in names:
        threads.append(threading.Thread(target=guarded(writer), args=(name, random.Random(master.random()))))
        threads.append(threading.Thread(target=guarded(trainer), args=(name, random.Random(master.random()))))
        writers_left[0] += 2
        for which in (2, 3, 4, 5):
            threads.append(threading.Thread(target=guarded(reader), args=(name, which, random.Random(master.random()))))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert failures[:5] == []

    # After every thread stopped: the objects used above and a fresh one serve every stable item whole.
    ids = [item["id"] for item in stable + rewritten]
    for name in names:
        for index in objects[name] + [clients[0].load_index(name, KEY)]:
            got = index.get(ids, include=["metadata"])
            assert sorted(item["id"] for item in got) == sorted(ids)
            for item in got:
                if item["metadata"] != {"keep": True, "n": int(item["id"][1:])}:
                    failures.append(f"final get {name}: {item['id']} came with metadata {item['metadata']!r}")
            for target in random.Random(seed).sample(stable, 5):
                hits = index.query(target["vector"], top_k=20, n_probes=8,
                                   filters={"keep": {"$eq": True}}, include=["metadata"])
                _check_metadata(hits, f"final query {name}", failures)
                if target["id"] not in {hit["id"] for hit in hits}:
                    failures.append(f"final query {name}: the exact target {target['id']} is not among the hits")
    assert failures[:5] == []

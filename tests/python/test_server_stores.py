"""An index created, filled, trained and queried through the Python module over each server-backed
store, then opened and queried again by a new process."""
import json
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, roles_of

REOPEN_AND_QUERY = """
import json, sys, numpy as np, vorlixdb_core as vc
roles, name, key, probe = json.loads(sys.argv[1])
client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
index = client.load_index(name, bytes(key))
hits = index.query(np.array(probe, dtype=np.float32), top_k=3, n_probes=8)
print(json.dumps({"trained": index.is_trained(), "count": len(index.list_ids()),
                  "first": hits[0]["id"], "meta": hits[0]["metadata"]}))
"""


@pytest.mark.parametrize("kind", ["postgres", "redis", "s3"])
def test_index_over_a_server_store_survives_a_new_process(vc, kind, tmp_path):
    # Index data, configuration and contents; a SQL store keeps each in a table of its own.
    roles = roles_of(kind, tmp_path)
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    name = "e2e_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, vc.IndexIVFFlat(8))

    rng = np.random.default_rng(3)
    centres = rng.standard_normal((20, 8)).astype(np.float32) * 6
    n = 10_000  # the smallest count that trains
    vectors = (centres[np.arange(n) % 20] + rng.standard_normal((n, 8)) * 0.1).astype(np.float32)
    ids = [f"v{i}" for i in range(n)]
    for start in range(0, n, 5_000):
        index.upsert([{"id": ids[i], "vector": vectors[i], "metadata": {"group": int(i % 20)}}
                      for i in range(start, start + 5_000)])
    index.train(n_lists=16)
    assert index.is_trained()

    probe = vectors[123] + 0.001
    hits = index.query(probe, top_k=3, n_probes=8)
    assert hits[0]["id"] == "v123"
    filtered = index.query(probe, top_k=5, n_probes=16, filters={"group": {"$eq": 4}})
    assert filtered and all(h["metadata"]["group"] == 4 for h in filtered)
    del index, client

    out = subprocess.run(
        [sys.executable, "-c", REOPEN_AND_QUERY, json.dumps([roles, name, list(KEY), probe.tolist()])],
        capture_output=True, text=True, check=True).stdout
    seen = json.loads(out)
    assert seen == {"trained": True, "count": n, "first": "v123", "meta": {"group": 123 % 20}}

    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    client.load_index(name, KEY).delete_index()
    assert name not in client.list_indexes()


SAME_IDS_WRITER = """
import json, os, sys, time, numpy as np, vorlixdb_core as vc
roles, name, key, writer, rounds, n, start = json.loads(sys.argv[1])
client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
index = client.load_index(name, bytes(key))
order = list(range(n)) if writer == 0 else list(range(n - 1, -1, -1))
print("ready", flush=True)
while not os.path.exists(start):
    time.sleep(0.001)
failures = []
for r in range(rounds):
    items = [{"id": f"s{i}", "vector": np.full(8, 1000 * writer + 10 * r + i % 7, dtype=np.float32),
              "metadata": {"w": writer, "r": r}} for i in order]
    try:
        index.upsert(items)
    except Exception as e:  # reported to the test
        failures.append(f"round {r}: {e}")
print(json.dumps(failures), flush=True)
"""


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_two_processes_upserting_the_same_ids_in_opposite_orders(vc, kind, tmp_path):
    """Every upsert succeeds and every id ends whole, as one writer's last round wrote it."""
    roles = roles_of(kind, tmp_path)
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    name = "same_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, vc.IndexIVFFlat(8))
    n, rounds = 4000, 6
    start = str(tmp_path / "start")
    writers = [subprocess.Popen([sys.executable, "-c", SAME_IDS_WRITER,
                                 json.dumps([roles, name, list(KEY), w, rounds, n, start])],
                                stdout=subprocess.PIPE, text=True) for w in (0, 1)]
    for w in writers:
        assert w.stdout.readline().strip() == "ready"
    open(start, "w").close()
    failures = [json.loads(w.communicate()[0].strip().splitlines()[-1]) for w in writers]
    assert all(w.returncode == 0 for w in writers)
    assert failures == [[], []]

    ids = [f"s{i}" for i in range(n)]
    assert sorted(index.list_ids()) == sorted(ids)
    torn = []
    for item in index.get(ids, include=["vector", "metadata"]):
        i, meta = int(item["id"][1:]), item["metadata"]
        expected = 1000 * meta["w"] + 10 * meta["r"] + i % 7
        if meta["r"] != rounds - 1 or item["vector"] != [float(expected)] * 8:
            torn.append(item["id"])
    assert torn == []
    index.delete_index()

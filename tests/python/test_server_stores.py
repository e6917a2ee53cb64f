"""An index created, filled, trained and queried through the Python module over each server-backed
store, then opened and queried again by a new process."""
import json
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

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
    config_args = location_or_skip(kind, tmp_path)
    # Index data, configuration and contents; a SQL store keeps each in a table of its own.
    roles = [list(config_args) for _ in range(3)]
    if kind == "postgres":
        roles[1][1] += "_config"
        roles[2][1] += "_items"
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

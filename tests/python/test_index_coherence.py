"""Several processes on one index over a server store: upserts of another process while one
trains are all kept, and a process that had the index open before another trained it writes and
reads by the new stored state."""
import json
import os
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

DIM = 8
N_LISTS = 16
TYPES = ["IVF", "IVFPQ", "IVFFLAT", "IVFSQ"]

# The rows of the index, and rows near them for items written later.
RNG = np.random.default_rng(11)
CENTRES = RNG.standard_normal((N_LISTS, DIM)).astype(np.float32) * 6
BASE = (CENTRES[np.arange(10_000) % N_LISTS] + RNG.standard_normal((10_000, DIM)) * 0.2).astype(np.float32)


def new_vector(i):
    """Near a centre, and at least 0.1 from every other new item and (almost surely) every row."""
    v = CENTRES[i % N_LISTS].copy()
    v[(i // N_LISTS) % DIM] += np.float32(0.1 * (1 + i // (N_LISTS * DIM)))
    return v


def new_items(first, n):
    return [{"id": f"new{i}", "vector": new_vector(i), "contents": f"contents {i}".encode(),
             "metadata": {"new": i}} for i in range(first, first + n)]


CHILD_PRELUDE = f"""
import json, os, sys, time, numpy as np, vorlixdb_core as vc
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from test_index_coherence import new_items
roles, name, key = json.loads(sys.argv[1])
client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
index = client.load_index(name, bytes(key))
"""


def run_child(body, roles, name, *extra):
    script = CHILD_PRELUDE + "\n" + body
    return subprocess.run([sys.executable, "-c", script, json.dumps([roles, name, list(KEY)]), *extra],
                          capture_output=True, text=True, check=True).stdout


def roles_of(kind, tmp_path):
    config_args = location_or_skip(kind, tmp_path)
    roles = [list(config_args) for _ in range(3)]
    if kind == "postgres":
        roles[1][1] += "_config"
        roles[2][1] += "_items"
    return roles


def config_of(vc, index_type):
    return {"IVF": vc.IndexIVF(DIM), "IVFPQ": vc.IndexIVFPQ(DIM, DIM, 8), "IVFFLAT": vc.IndexIVFFlat(DIM),
            "IVFSQ": vc.IndexIVFSQ(DIM, 8)}[index_type]


def filled_index(vc, roles, index_type):
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    name = "coh_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, config_of(vc, index_type))
    for start in range(0, len(BASE), 5_000):
        index.upsert([f"v{i}" for i in range(start, start + 5_000)], BASE[start:start + 5_000])
    return client, index, name


def expect_kept(index, index_type, first, n):
    """Items new<first>.. are listed, readable with contents and metadata, and found by their own
    vector when every list is probed."""
    listed = set(index.list_ids())
    assert index.get_num_vectors() >= len(BASE) + n
    for i in range(first, first + n):
        item = f"new{i}"
        assert item in listed
        got = index.get([item])
        assert len(got) == 1 and got[0]["contents"] == f"contents {i}".encode()
        assert got[0]["metadata"] == {"new": i}
        if index_type != "IVF":  # stored in the trained form and decoded back
            assert np.allclose(got[0]["vector"], new_vector(i), atol=0 if index_type == "IVFFLAT" else 0.3)
        top_k = len(BASE) + first + n if index_type == "IVF" else 50
        hits = index.query(new_vector(i), top_k=top_k, n_probes=N_LISTS)
        ids = [h["id"] for h in hits]
        if index_type == "IVFFLAT":
            # ~0: float32 distances of rows this far from the origin carry an error near 0.01.
            assert ids[0] == item and hits[0]["distance"] == pytest.approx(0, abs=0.02)
        else:
            assert item in ids


UPSERT_UNTIL_STOPPED = """
stop = sys.argv[2]
index.upsert(new_items(0, 3))
done = 3
open(sys.argv[3], "w").close()
while not os.path.exists(stop):
    index.upsert(new_items(done, 3))
    done += 3
print(done)
"""


@pytest.mark.parametrize("index_type", TYPES)
def test_upserts_of_another_process_during_training_are_kept(vc, index_type, tmp_path):
    roles = roles_of("postgres", tmp_path)
    client, index, name = filled_index(vc, roles, index_type)
    stop, writing = tmp_path / "stop", tmp_path / "writing"
    writer = subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + UPSERT_UNTIL_STOPPED, json.dumps([roles, name, list(KEY)]),
         str(stop), str(writing)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Generous: the child starts an interpreter, opens the index and upserts, on a machine
        # that may be loaded; a writer that died ends the wait at once.
        deadline = time.monotonic() + 600
        while not writing.exists() and writer.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert writing.exists(), "the writer never wrote"
        index.train(n_lists=N_LISTS, max_iters=5)
    finally:
        stop.touch()
        out, err = writer.communicate(timeout=600)
    assert writer.returncode == 0, err
    acknowledged = int(out)
    assert acknowledged > 0
    assert index.is_trained()
    expect_kept(index, index_type, 0, acknowledged)
    index.delete_index()


@pytest.mark.parametrize("index_type", TYPES)
def test_process_that_held_the_index_open_follows_another_training(vc, index_type, tmp_path):
    roles = roles_of("postgres", tmp_path)
    client, index, name = filled_index(vc, roles, index_type)
    assert index.query(BASE[5], top_k=3)[0]["id"] == "v5"  # open and used while untrained

    run_child(f"index.train(n_lists={N_LISTS}, max_iters=5)", roles, name)

    # The object opened before the training writes and trains by the stored state.
    index.upsert(new_items(0, 20))
    assert index.is_trained()
    expect_kept(index, index_type, 0, 20)
    if index_type in ("IVF", "IVFPQ"):
        with pytest.raises(RuntimeError, match="can only be trained once"):
            index.train(n_lists=N_LISTS, max_iters=5)

    # A new client of this process, which holds the first object open, reads the index in full.
    again = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2).load_index(name, KEY)
    hits = again.query(BASE[5], top_k=len(BASE) if index_type == "IVF" else 5, n_probes=N_LISTS)
    assert "v5" in [h["id"] for h in hits]
    if index_type != "IVF":  # a trained IVF index keeps no vectors
        assert np.allclose(again.get(["v5"])[0]["vector"], BASE[5], atol=0.1)

    # A fresh process queries every list and finds the new items.
    seen = json.loads(run_child(f"""
probes = np.array(json.loads(sys.argv[2]), dtype=np.float32)
counts = [len(index.query(p, top_k=5, n_probes=1)) for p in np.array(json.loads(sys.argv[3]), dtype=np.float32)]
found = [[h["id"] for h in index.query(p, top_k=int(sys.argv[4]), n_probes={N_LISTS})] for p in probes]
print(json.dumps({{"counts": counts, "found": found, "n": index.get_num_vectors()}}))
""", roles, name, json.dumps([new_vector(i).tolist() for i in range(20)]), json.dumps(CENTRES.tolist()),
        str(len(BASE) + 20 if index_type == "IVF" else 50)))
    assert seen["counts"] == [5] * N_LISTS
    assert seen["n"] >= len(BASE) + 20
    for i, ids in enumerate(seen["found"]):
        assert f"new{i}" in ids
        if index_type == "IVFFLAT":
            assert ids[0] == f"new{i}"
    index.delete_index()

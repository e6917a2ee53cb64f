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

from test_list_indexes import KEY, roles_of

DIM = 8
N_LISTS = 16
TYPES = ["IVF", "IVFPQ", "IVFFLAT", "IVFSQ"]

# The rows of the index, and rows near them for items written later.
RNG = np.random.default_rng(11)
CENTRES = RNG.standard_normal((N_LISTS, DIM)).astype(np.float32) * 6
BASE = (CENTRES[np.arange(10_000) % N_LISTS] + RNG.standard_normal((10_000, DIM)) * 0.2).astype(np.float32)


def new_vector(i):
    """Near a centre, and at least 0.1 from every other new item and (almost surely) every row.
    Each coordinate moves off the centre by 0, 0.1, 0.2 or 0.3 (a digit of i // N_LISTS + 1 in base
    4), so however many items a test writes they stay inside the spread of the rows, where a
    product quantizer trained on the rows decodes them within the tests' tolerance (offsets that
    grew with i reached 0.6 after about 600 items, written beside a training on a loaded machine,
    and decoded up to 0.36 off)."""
    v = CENTRES[i % N_LISTS].copy()
    k = i // N_LISTS + 1
    for d in range(DIM):
        k, digit = divmod(k, 4)
        v[d] += np.float32(0.1 * digit)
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


def config_of(vc, index_type):
    """Trained rows are narrower than the untrained float rows, except IVFFlat's."""
    return {"IVF": vc.IndexIVF(DIM), "IVFPQ": vc.IndexIVFPQ(DIM, DIM // 2, 8), "IVFFLAT": vc.IndexIVFFlat(DIM),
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


FILL_IN_CHILD = f"""
import json, sys, vorlixdb_core as vc
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from test_index_coherence import filled_index
roles, index_type = json.loads(sys.argv[1])
print(filled_index(vc, roles, index_type)[2])
"""


def reads_in_full(index, index_type):
    """A query and a get of stored rows answer by the stored (trained) state."""
    hits = index.query(BASE[5], top_k=len(BASE) if index_type == "IVF" else 5, n_probes=N_LISTS)
    assert "v5" in [h["id"] for h in hits]
    got = index.get(["v5", "v6"])
    if index_type == "IVF":  # a trained IVF index keeps no vectors, and these items nothing else
        assert got == []
    else:
        assert [item["id"] for item in got] == ["v5", "v6"]
        assert np.allclose(np.array([item["vector"] for item in got]), BASE[5:7],
                           atol=0 if index_type == "IVFFLAT" else 0.3)


# How the process that holds the index open got it: it made and filled the index itself, or loaded
# an index another process made and used it for reading only. Each store keeps its own RAM caches
# of the rows, which must not outlive the row form of the training.
HOLDERS = [("postgres", "created"), ("postgres", "loaded"), ("redis", "loaded"), ("s3", "loaded")]


@pytest.mark.parametrize("kind,opened", HOLDERS)
@pytest.mark.parametrize("index_type", TYPES)
def test_process_that_held_the_index_open_follows_another_training(vc, kind, opened, index_type, tmp_path):
    roles = roles_of(kind, tmp_path)
    if opened == "created":
        client, index, name = filled_index(vc, roles, index_type)
    else:
        name = subprocess.run([sys.executable, "-c", FILL_IN_CHILD, json.dumps([roles, index_type])],
                              capture_output=True, text=True, check=True).stdout.split()[-1]
        client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
        index = client.load_index(name, KEY)
        assert [item["id"] for item in index.get(["v1", "v2"])] == ["v1", "v2"]
    assert index.query(BASE[5], top_k=3)[0]["id"] == "v5"  # open and used while untrained

    run_child(f"index.train(n_lists={N_LISTS}, max_iters=5)", roles, name)

    # A new client of this process, first to read after the training, and an object the first
    # client opens again, read the index in full, each time.
    again = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2).load_index(name, KEY)
    reads_in_full(again, index_type)
    reads_in_full(again, index_type)
    reads_in_full(client.load_index(name, KEY), index_type)

    # The object opened before the training reads, writes and trains by the stored state.
    reads_in_full(index, index_type)
    index.upsert(new_items(0, 20))
    assert index.is_trained()
    expect_kept(index, index_type, 0, 20)
    if index_type in ("IVF", "IVFPQ"):
        with pytest.raises(RuntimeError, match="can only be trained once"):
            index.train(n_lists=N_LISTS, max_iters=5)
    reads_in_full(again, index_type)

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


TRAIN_ONCE_COMMITTED = f"""
total = int(sys.argv[2])
print("ready", flush=True)
# The writer's counters are committed for its whole batch before its first row is written.
deadline = time.monotonic() + 120
while index.get_num_vectors() < total and time.monotonic() < deadline:
    time.sleep(0.02)
index.train(n_lists={N_LISTS}, max_iters=5)
print("trained", flush=True)
"""


def test_bulk_upsert_beside_a_training_in_another_process_is_kept(vc, tmp_path):
    """One upsert of 300,000 items; another process trains as soon as its counters are committed,
    while its rows are being written. Every item is kept, in the trained form."""
    roles = roles_of("redis", tmp_path)
    client, index, name = filled_index(vc, roles, "IVFSQ")
    n = 300_000
    rng = np.random.default_rng(5)
    bulk = (CENTRES[np.arange(n) % N_LISTS] + rng.standard_normal((n, DIM)) * 0.2).astype(np.float32)
    trainer = subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + TRAIN_ONCE_COMMITTED, json.dumps([roles, name, list(KEY)]),
         str(len(BASE) + n)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert trainer.stdout.readline().strip() == "ready"
        index.upsert([f"b{i}" for i in range(n)], bulk)
    finally:
        out, err = trainer.communicate(timeout=300)
    assert trainer.returncode == 0, err
    assert "trained" in out

    # Checked by this process, which wrote the batch and had the index open before the training.
    assert index.is_trained()
    sample = rng.choice(n, 400, replace=False)
    ids = [f"b{i}" for i in sample]
    got = {item["id"]: item["vector"] for item in index.get(ids)}
    assert sorted(got) == sorted(ids)
    for i in sample:
        assert np.allclose(got[f"b{i}"], bulk[i], atol=0.3)
    hits = index.query(bulk[sample], top_k=50, n_probes=N_LISTS)
    missing = [f"b{i}" for i, found in zip(sample, hits) if f"b{i}" not in [h["id"] for h in found]]
    assert missing == []
    listed = index.list_ids()
    assert len(listed) == len(set(listed)) == len(BASE) + n
    index.delete_index()

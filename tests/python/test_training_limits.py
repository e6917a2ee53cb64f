"""Training settings that run long: Ctrl-C stops them with the index as it was; a codebook larger
than its training data is refused; and the memory a training's rebuild freed goes back."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import KEY

# The child process: fills an index in RocksDB (trained first when asked), then trains it with
# settings that never end and reports, as its last line, what Ctrl-C left.
INTERRUPTED_CHILD = textwrap.dedent("""
    import json, signal, sys, numpy as np, vorlixdb_core as vc
    # Python leaves SIGINT ignored when it starts ignored (a test run started in the background):
    # the child takes Ctrl-C as an interactive program does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, name, key, config, trained_first, settings = json.loads(sys.argv[1])
    store = vc.DBConfig("rocksdb", "t", path)
    client = vc.Client("", store, store, store, cpu_threads=2)
    kind, args = config
    index = client.create_index(name, bytes(key), getattr(vc, kind)(*args))
    rows = np.random.default_rng(5).standard_normal((10_000, 8)).astype(np.float32)
    index.upsert(np.arange(10_000), rows)
    if trained_first:
        index.train(n_lists=16, max_iters=3)

    def state():
        hits = [[hit["id"] for hit in index.query(row.tolist(), top_k=5, n_probes=16)]
                for row in rows[:3]]
        return [index.is_trained(), index.n_lists, hits]

    before = state()
    print("training", flush=True)
    try:
        index.train(**settings)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    after = state()
    # Not fenced: the same object writes at once, and the item is found.
    index.upsert([{"id": "late", "vector": rows[0] + 0.01}])
    found = index.get(["late"])[0]["id"]
    print(json.dumps([outcome, before, after, found]), flush=True)
""")


@pytest.mark.parametrize(
    "config, trained_first, settings",
    [
        (("IndexIVFFlat", [8]), False, dict(n_lists=16, max_iters=2**63)),
        (("IndexIVFFlat", [8]), True, dict(n_lists=32, max_iters=2**63)),
        (("IndexIVFPQ", [8, 4, 13]), False, dict(n_lists=16, max_iters=2**63)),
    ],
    ids=["untrained IVFFlat", "trained IVFFlat", "IVFPQ pq_bits 13"],
)
def test_ctrl_c_stops_training_and_leaves_the_index_as_it_was(vc, tmp_path, config, trained_first,
                                                               settings):
    path, name = str(tmp_path / "db"), "interrupted"
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD,
         json.dumps([path, name, list(KEY), config, trained_first, settings])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "training\n", child.communicate()[1]
        time.sleep(0.3)  # well inside train(), which only Ctrl-C ends
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    outcome, before, after, found = json.loads(out.strip().splitlines()[-1])
    assert outcome == "KeyboardInterrupt"
    assert after == before and found == "late"

    # What is stored is the index as it was: another client reads it so and trains it at once
    # (no fence or rebuild left behind).
    store = vc.DBConfig("rocksdb", "t", path)
    index = vc.Client("", store, store, store, cpu_threads=2).load_index(name, KEY)
    assert [index.is_trained(), index.n_lists] == before[:2]
    assert index.get(["late"])[0]["id"] == "late"
    index.train(n_lists=16, max_iters=2)
    assert index.is_trained()


def test_more_codewords_than_training_vectors_are_refused(vc, make_index):
    # 2^14 codewords per subvector from 10,000 vectors: most would repeat a seed.
    index = make_index(vc.IndexIVFPQ(4, 2, 14))
    index.upsert(np.arange(10_000), np.random.default_rng(2).standard_normal((10_000, 4)).astype(np.float32))
    with pytest.raises(ValueError) as raised:
        index.train(n_lists=16, max_iters=1)
    assert str(raised.value) == (
        "pq_bits 14 asks for 16384 codewords per subvector, more than the 10000 vectors to train them "
        "from: pq_bits can be at most 13 for this many vectors.")
    assert not index.is_trained()


# The child process: the resident memory (bytes) before and after training an IVFFlat index of
# N x 128 in process memory, after a first training of another index has paid what only the
# first training of a process costs (helper threads, BLAS buffers).
MEMORY_CHILD = textwrap.dedent("""
    import json, numpy as np, vorlixdb_core as vc

    def resident():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store, cpu_threads=2)
    rng = np.random.default_rng(7)
    warm = client.create_index("warm", bytes(range(1, 33)), vc.IndexIVFFlat(128))
    warm.upsert(np.arange(10_000), rng.standard_normal((10_000, 128)).astype(np.float32))
    warm.train(n_lists=16, max_iters=2)
    warm.delete_index()
    index = client.create_index("measured", bytes(range(1, 33)), vc.IndexIVFFlat(128))
    for first in range(0, {n}, 10_000):
        index.upsert(np.arange(first, first + 10_000),
                     rng.standard_normal((10_000, 128)).astype(np.float32))
    before = resident()
    index.train(n_lists={n_lists}, max_iters=5)
    print(json.dumps([before, resident(), index.is_trained()]))
""")


def test_training_gives_back_what_its_rebuild_freed():
    n, n_lists = 100_000, 256
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD.format(n=n, n_lists=n_lists)],
                         capture_output=True, text=True, check=True).stdout
    before, after, trained = json.loads(out.strip().splitlines()[-1])
    assert trained
    # Kept after the training: the coarse centroids and the per-list state, with room for
    # allocator and thread noise (the freed rebuild buffers alone are about 60 MB here).
    quantizers = n_lists * 128 * 4
    bound = quantizers + 16 * 2**20
    assert after - before <= bound, f"{(after - before) / n:.0f} B per vector kept by train()"

"""Randomized fault trials of a training shared by real processes (training_faults.py): per store
and index type, the trainer is killed at a random instant, paused past its lease while another
process takes over and writes, or loses the reply of its configuration write, of a counter-map
push or of a row batch of the rebuild (a proxy in front of PostgreSQL and Redis); writer
processes upsert and delete meanwhile. Each trial then checks that every acknowledged item is
listed, whole in get and found by a query of every list, that deletes stay deleted, that the
index takes writes again, that a write is not held for as long as the trainer stays paused and
that a paused trainer that lost its fence does not report success.

The instants, delays and chosen writes are random: the seed is VORLIX_FAULT_SEED, else drawn; a
failure names the trial's own seed, which bench/training_faults.py --repeat runs again
(bench/training_faults.py also runs thousands of trials and prints a table). By default one
trial per store and type runs, each type of a store with another fault, four trials at once; the
other cells are marked slow and run with VORLIX_SLOW_TESTS=1.
"""
import os
import random
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import training_faults as tf

# Until the rebuild is fenced by the store (a paused owner refused by the server, the stored
# configuration read back after a lost reply, every stored row re-ingested by a takeover), trials
# fail on these faults. Set to True to run them as non-strict expected failures.
EXPECT_KNOWN_FAULTS = False
KNOWN_FAULTS = ("a paused trainer keeps writing and reports success after another process took its fence "
                "(split brain); a lost reply of the configuration write leaves a trained configuration over "
                "old rows; a takeover skips rows already rewritten in the new width; on PostgreSQL a paused "
                "trainer holds a row lock for as long as it is paused")

SEED = int(os.environ.get("VORLIX_FAULT_SEED") or random.SystemRandom().randrange(1_000_000))
JOBS = 4

# One fault per (store, type) in the default run, so that every fault of every store runs.
DEFAULT = {
    ("postgres", "IVF"): "drop-map", ("postgres", "IVFFLAT"): "pause", ("postgres", "IVFSQ"): "drop-config",
    ("postgres", "IVFPQ"): "kill",
    ("redis", "IVF"): "kill", ("redis", "IVFFLAT"): "drop-config", ("redis", "IVFSQ"): "drop-batch",
    ("redis", "IVFPQ"): "pause",
    ("s3", "IVF"): "pause", ("s3", "IVFFLAT"): "kill", ("s3", "IVFSQ"): "kill", ("s3", "IVFPQ"): "pause",
    ("rocksdb", "IVF"): "kill", ("rocksdb", "IVFFLAT"): "kill", ("rocksdb", "IVFSQ"): "kill",
    ("rocksdb", "IVFPQ"): "kill",
}


def _cells():
    for store in tf.STORES:
        for type_ in tf.TYPES:
            for fault in tf.faults_of(store):
                marks = [] if DEFAULT[(store, type_)] == fault else [pytest.mark.slow]
                if EXPECT_KNOWN_FAULTS:
                    marks.append(pytest.mark.xfail(strict=False, reason=KNOWN_FAULTS))
                yield pytest.param(store, type_, fault, marks=marks, id=f"{store}-{type_}-{fault}")


class _Trials:
    """The trials of the run, started together on first use (JOBS at once) so that the waits for
    leases overlap; each test waits for its own."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pool = None
        self._futures = {}

    def outcome(self, cells, cell):
        with self._lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(JOBS)
                for k, c in enumerate(cells):
                    self._futures[c] = self._pool.submit(tf.run_trial, *c, SEED * 1_000 + k)
        return self._futures[cell].result()

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(cancel_futures=True)


@pytest.fixture(scope="module")
def trials():
    t = _Trials()
    yield t
    t.close()


def _selected(request):
    """The cells this session runs: those collected and not skipped."""
    slow = bool(os.environ.get("VORLIX_SLOW_TESTS"))
    cells = []
    for item in request.session.items:
        if item.originalname != "test_trial" or not hasattr(item, "callspec"):
            continue
        c = tuple(item.callspec.params[k] for k in ("store", "index_type", "fault"))
        if (slow or item.get_closest_marker("slow") is None) and tf.roles_of(c[0], "/tmp")[1] is None:
            cells.append(c)
    return cells


@pytest.mark.parametrize("store,index_type,fault", list(_cells()))
def test_trial(trials, request, store, index_type, fault):
    if request.node.get_closest_marker("slow") and not os.environ.get("VORLIX_SLOW_TESTS"):
        pytest.skip("slow trial: set VORLIX_SLOW_TESTS=1")
    _, skip = tf.roles_of(store, "/tmp")
    if skip:
        if os.environ.get("CI"):
            pytest.fail(skip)
        pytest.skip(skip)
    outcome = trials.outcome(_selected(request), (store, index_type, fault))
    if fault in ("drop-config", "drop-map"):
        # Every training writes its configuration and pushes the map at least three times: a
        # rule that never fired no longer recognises the write on the wire.
        assert outcome.fired, f"the proxy never saw the chosen write ({outcome.detail})"
    assert not outcome.kinds, (
        f"{store} {index_type} {fault} ({outcome.detail}; again: bench/training_faults.py --repeat {store} "
        f"{index_type} {fault} {outcome.seed}): {outcome.summary()}")


def test_s3_trainer_paused_right_after_storing_its_configuration():
    """The pause that S3 trials hit most: the trainer has stored its new configuration and is
    deleting the old postings (a read of the stored deletions, then a write of them) when it stops;
    another process takes the rebuild over and finishes it. The resumed trainer must write nothing
    more: the new postings of list 0 carry the labels of old ones."""
    _, skip = tf.roles_of("s3", "/tmp")
    if skip:
        if os.environ.get("CI"):
            pytest.fail(skip)
        pytest.skip(skip)
    outcome = tf.run_trial("s3", "IVFFLAT", "pause", SEED, anchor="Incremented quantizer version", delay=0.0)
    assert outcome.fired
    assert not outcome.kinds, f"{outcome.detail}: {outcome.summary()}"

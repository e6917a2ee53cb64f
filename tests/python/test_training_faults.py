"""Randomized fault trials of a training shared by real processes (training_faults.py): per store
and index type, the trainer is killed at a random instant, paused past its lease while another
process takes over and writes, or loses the reply of its configuration write, of a counter-map
push or of a row batch of the rebuild (a proxy in front of PostgreSQL and Redis); writer
processes upsert and delete meanwhile, two items a call or a few thousand, and some are stopped
for a while during the training. Each trial then checks, from a fresh process and (test_survivor)
from a process that opened, read and wrote the index before the training, that every
acknowledged item is listed, whole in get and found by a query of every list, that deletes stay
deleted, that the index takes writes again, that a write is not held for as long as the trainer
stays paused and that a paused trainer that lost its fence does not report success.

The instants, delays and chosen writes are drawn from a fixed seed, VORLIX_FAULT_SEED when set;
a failure names the trial's own seed and writers, which bench/training_faults.py --repeat runs
again (bench/training_faults.py draws new seeds, runs thousands of trials and prints a table).
By default one trial per store and type runs, each type of a store with another fault and mix of
writers, four trials at once; the other cells (writers drawn from their seed) are marked slow and
run with VORLIX_SLOW_TESTS=1.
"""
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import training_faults as tf

SEED = int(os.environ.get("VORLIX_FAULT_SEED") or 731_219)
JOBS = 4

# One fault and mix of writers per (store, type) in the default run, so that every fault of every
# store and every kind of writer runs.
DEFAULT = {
    ("postgres", "IVF"): ("drop-map", ("small", "bulk")),
    ("postgres", "IVFFLAT"): ("pause", ("bulk+stop", "small")),
    ("postgres", "IVFSQ"): ("drop-config", ("small+stop", "bulk")),
    ("postgres", "IVFPQ"): ("kill", ("bulk", "small")),
    ("redis", "IVF"): ("kill", ("bulk+stop", "small")),
    ("redis", "IVFFLAT"): ("drop-config", ("small", "bulk")),
    ("redis", "IVFSQ"): ("drop-batch", ("small+stop", "bulk")),
    ("redis", "IVFPQ"): ("pause", ("bulk", "small+stop")),
    ("s3", "IVF"): ("pause", ("small", "bulk+stop")),
    ("s3", "IVFFLAT"): ("kill", ("bulk", "small")),
    ("s3", "IVFSQ"): ("kill", ("bulk+stop", "small")),
    ("s3", "IVFPQ"): ("pause", ("small+stop", "bulk")),
    ("rocksdb", "IVF"): ("kill", ("small", "small")),
    ("rocksdb", "IVFFLAT"): ("kill", ("bulk", "small")),
    ("rocksdb", "IVFSQ"): ("kill", ("small", "bulk")),
    ("rocksdb", "IVFPQ"): ("kill", ("small", "small")),
}

# Cells that fail on a known fault not yet mended: (store, type, fault, checked by the survivor)
# -> the fault. None at present.
KNOWN: dict = {}


def _all_cells():
    return [(store, type_, fault) for store in tf.STORES for type_ in tf.TYPES for fault in tf.faults_of(store)]


def _cells(survivor):
    for cell in _all_cells():
        store, type_, fault = cell
        if survivor and store == "rocksdb":
            continue
        marks = [] if DEFAULT[(store, type_)][0] == fault else [pytest.mark.slow]
        if (*cell, survivor) in KNOWN:
            marks.append(pytest.mark.skip(reason=KNOWN[(*cell, survivor)]))
        yield pytest.param(store, type_, fault, marks=marks, id=f"{store}-{type_}-{fault}")


# The order trials start in: the S3 test server serves one request at a time, so S3 trials are the
# longest; they start early, every other one, so that about two share the server at a time and
# none is left to run alone at the end. The other stores' trials take turns between them.
START_ORDER = ["postgres", "redis", "rocksdb"]


def _start_order(cells):
    """`cells` in the order they start (see START_ORDER)."""
    by_store = {store: [c for c in cells if c[0] == store] for store in START_ORDER}
    others = []
    while any(by_store.values()):
        for store in START_ORDER:
            if by_store[store]:
                others.append(by_store[store].pop(0))
    s3 = [c for c in cells if c[0] == "s3"]
    out = []
    while s3 or others:
        for queue in (s3, others):
            if queue:
                out.append(queue.pop(0))
    return out + [c for c in cells if c not in out]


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
                every = _all_cells()
                for c in _start_order(cells):
                    default = DEFAULT[c[:2]]
                    writers = default[1] if default[0] == c[2] else None
                    self._futures[c] = self._pool.submit(tf.run_trial, *c, SEED * 1_000 + every.index(c),
                                                         writers=writers)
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
    """The cells this session runs: those of a test collected and neither skipped nor slow (unless
    slow trials are asked for)."""
    slow = bool(os.environ.get("VORLIX_SLOW_TESTS"))
    cells = []
    for item in request.session.items:
        if item.originalname not in ("test_trial", "test_survivor") or not hasattr(item, "callspec"):
            continue
        c = tuple(item.callspec.params[k] for k in ("store", "index_type", "fault"))
        if item.get_closest_marker("skip") or (item.get_closest_marker("slow") and not slow):
            continue
        if c not in cells and tf.roles_of(c[0], "/tmp")[1] is None:
            cells.append(c)
    return cells


def _outcome(trials, request, store, index_type, fault):
    if request.node.get_closest_marker("slow") and not os.environ.get("VORLIX_SLOW_TESTS"):
        pytest.skip("slow trial: set VORLIX_SLOW_TESTS=1")
    _, skip = tf.roles_of(store, "/tmp")
    if skip:
        if os.environ.get("CI"):
            pytest.fail(skip)
        pytest.skip(skip)
    return trials.outcome(_selected(request), (store, index_type, fault))


@pytest.mark.parametrize("store,index_type,fault", list(_cells(survivor=False)))
def test_trial(trials, request, store, index_type, fault):
    outcome = _outcome(trials, request, store, index_type, fault)
    if fault in ("drop-config", "drop-map"):
        # Every training writes its configuration and pushes the map at least three times: a
        # rule that never fired no longer recognises the write on the wire. Only a trainer that
        # lost its fence (a stall longer than its short lease, on a loaded machine) may end
        # before the chosen write.
        assert outcome.fired or "lost its fence" in outcome.detail, \
            f"the proxy never saw the chosen write ({outcome.detail})"
    kinds = outcome.kinds_of(survivor=False)
    assert not kinds, f"{store} {index_type} {fault} ({outcome.detail}; again: {outcome.again()}): {outcome.summary(kinds)}"


@pytest.mark.parametrize("store,index_type,fault", list(_cells(survivor=True)))
def test_survivor(trials, request, store, index_type, fault):
    """The same trial as test_trial, checked by the process that had the index open before it."""
    outcome = _outcome(trials, request, store, index_type, fault)
    assert outcome.survivor
    kinds = outcome.kinds_of(survivor=True)
    assert not kinds, f"{store} {index_type} {fault} ({outcome.detail}; again: {outcome.again()}): {outcome.summary(kinds)}"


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
    # Alone, after the pool's trials: it must reach its instant, which a trainer on its short
    # lease may not when other trials keep the S3 test server busy.
    outcome = tf.run_trial("s3", "IVFFLAT", "pause", SEED, anchor="Incremented quantizer version", delay=0.0,
                           writers=("small", "small"))
    assert outcome.fired
    assert not outcome.kinds, f"{outcome.detail}: {outcome.summary()}"

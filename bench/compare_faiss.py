#!/usr/bin/env python3
"""Side-by-side benchmark of vorlixdb_core and FAISS (faiss-cpu, the `bench` extra) on seeded
clustered data.

For each data set, thread count and index family (IVFFlat, IVFSQ 8-bit, IVFPQ) it measures, for
this module over the thread-safe memory store and over RocksDB, and for FAISS with the same
n_lists and threads in the same process:
  - the upsert rate into an untrained and into an already trained index (FAISS: add() after
    train()) and the training time;
  - recall@10 against exact ground truth and queries per second at n_probes 1, 8, 32 and adaptive
    (this module only), for the whole query set in one call (batch, the fastest of three calls)
    and for one query per call;
  - the peak resident memory added by the upsert (with training) and by the queries;
  - the AES-256-GCM floor: the bytes of candidate rows a query decrypts, divided by the rate at
    which this module decrypts rows of the stored size on one core of this machine.
Every figure of this module is printed with its ratio to FAISS. FAISS IVFSQ and IVFPQ run twice:
in their default residual form and with by_residual = False, which encodes the vectors themselves
as this module stores them; the ratios are taken against the latter. The BLAS libraries and
thread counts in use on both sides are printed from threadpoolctl.

When the thread counts include 1 and more, a summary per data set puts, per family and store, the
batch and one-query-per-call QPS at n_probes 8 and the training time of the largest thread count
beside those of one thread (as a speed ratio: 1.00x means as fast) and beside FAISS's under the
same load. The ratios to one thread come from paired rounds over the thread-safe memory store,
so that a change in the load falls on both sides alike (the two blocks run minutes apart, and on a
busy machine their figures alone move by a third): --paired rounds (default 5) that query one index
through a client of the largest thread count and through a client of one thread in turn, and
--paired-train rounds (default 3) in which each client in turn upserts the data set into an index
of its own and trains it; the medians give the ratios. --busy N runs everything while N processes
spin on the CPUs (started by this script and stopped when it ends, also on Ctrl-C or an error),
which is how a server or notebook whose cores are busy with other work sees the library.

A data set named NxD:overlapping draws its clusters so close together that they overlap: recall
at n_probes 8 stays well below 1 for both libraries, and since the two k-means then place their
lists differently, its block adds a sweep of n_probes and compares the QPS of the two at equal
recall (the recall FAISS reaches at n_probes 8 and 32).

--large adds a block at 1,000,000 x 128 with n_lists 1,024 and all threads, over the thread-safe
memory store: this module's upsert and training (k-means and re-ingest) against FAISS train + add,
and the peak memory added per stored vector on both sides.

    python bench/compare_faiss.py                 # 100k x 128, 100k x 768 and 100k x 128
                                                  # overlapping, all threads and 1
    python bench/compare_faiss.py --quick         # a short run (under two minutes, idle)
    python bench/compare_faiss.py --quick --busy 8           # the same with 8 busy processes
    python bench/compare_faiss.py --large         # adds the 1M x 128 training block
    python bench/compare_faiss.py --markdown      # ends with the summary as a Markdown table
    python bench/compare_faiss.py --omp-wait-policy passive   # OpenMP threads sleep when idle

Neither library changes the OpenMP wait policy of the process it runs in; --omp-wait-policy runs
this benchmark (both sides) with OMP_WAIT_POLICY set, which shows how much idle threads spinning
cost on a machine shared with other work.

Install with `pip install .[bench]` (or scripts/install-deps.sh bench) first.
"""
import argparse
import contextlib
import ctypes
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import vorlixdb_core as vc

PROBES = [1, 8, 32, "adaptive"]
SUMMARY_PROBES = 8  # the n_probes of the thread summary and of the Markdown table
SWEEP_PROBES = [1, 2, 4, 8, 16, 32, 64, 128]  # the equal-recall sweep (up to n_lists)
BATCH_RUNS = 3  # timed calls of the whole batch per n_probes; the fastest is reported
GCM_OVERHEAD = 28  # IV and tag of every stored row
# Spread of the cluster centres against the unit noise around them, per kind of data set: far apart
# (every neighbour lies in its query's cluster) or overlapping (recall at n_probes 8 about 0.8).
CENTRE_SPREAD = {"clustered": 3.0, "overlapping": 0.5}
LARGE_N_LISTS = 1024


def clustered_data(n, dim, n_queries, seed, spread=CENTRE_SPREAD["clustered"]):
    """n base vectors and n_queries query vectors drawn around the same seeded cluster centres,
    which lie `spread` times the noise's standard deviation apart per dimension."""
    rng = np.random.default_rng(seed)
    n_centres = max(16, int(np.sqrt(n)) // 2)
    centres = rng.standard_normal((n_centres, dim)).astype(np.float32) * spread
    def draw(count):
        labels = rng.integers(0, n_centres, count)
        return (centres[labels] + rng.standard_normal((count, dim)).astype(np.float32)).astype(np.float32)
    return draw(n), draw(n_queries)


def exact_neighbours(base, queries, k, chunk=256):
    """The true k nearest base rows of every query by euclidean distance (ties by index)."""
    base_norms = np.einsum("ij,ij->i", base, base)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk]
        d = base_norms[None, :] - 2.0 * q @ base.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1, kind="stable")
        out[start:start + chunk] = np.take_along_axis(part, order, axis=1)
    return out


def recall_at(found, truth, k):
    hits = sum(len(set(f[:k]) & set(t[:k])) for f, t in zip(found, truth))
    return hits / (len(truth) * k)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def parse_data_set(spec):
    """(n, dim, kind) from "NxD" (clustered) or "NxD:KIND" with KIND a key of CENTRE_SPREAD."""
    size, _, kind = spec.strip().partition(":")
    kind = kind or "clustered"
    if kind not in CENTRE_SPREAD:
        raise SystemExit(f"unknown kind of data set {kind!r} in {spec!r}: "
                         f"one of {', '.join(CENTRE_SPREAD)}")
    n, dim = (int(v) for v in size.lower().split("x"))
    return n, dim, kind


class BusyLoad:
    """Keeps `count` processes spinning on the CPUs while the block runs, as other work on a shared
    machine does, and stops them when it ends by any road (an error, Ctrl-C, SIGTERM). The
    processes run in a session of their own, so that Ctrl-C reaches only this script, and on Linux
    each asks to end with it should it be killed outright."""

    # A spinning loop, after asking the kernel (Linux) for SIGTERM when the parent ends, and ending
    # at once if the parent is already gone.
    SPIN = ("import ctypes, os, signal, sys\n"
            "try:\n    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG\n"
            "except (OSError, AttributeError):\n    pass\n"
            "if os.getppid() != {parent}:\n    sys.exit()\n"
            "while True: pass\n")

    def __init__(self, count):
        self.count = count
        self.processes = []
        self.previous_handlers = {}

    @staticmethod
    def _stop_on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    def __enter__(self):
        for signum in (signal.SIGTERM, signal.SIGHUP):
            self.previous_handlers[signum] = signal.signal(signum, self._stop_on_signal)
        try:
            for _ in range(self.count):
                self.processes.append(subprocess.Popen(
                    [sys.executable, "-c", self.SPIN.format(parent=os.getpid())],
                    stdin=subprocess.DEVNULL, start_new_session=True))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        for signum, handler in self.previous_handlers.items():
            signal.signal(signum, handler)
        return False


def release_free_memory():
    """Hands memory freed by earlier runs back to the system (glibc), so that the next high-water
    mark starts from what is in use; nothing where that is not available."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


class PeakMemory:
    """Peak resident memory added while the block runs (Linux: the high-water mark is reset through
    /proc/self/clear_refs and read from /proc/self/status); None where that is not available."""

    @staticmethod
    def _status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return None

    def __enter__(self):
        self.added = None
        release_free_memory()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self.start = self._status("VmRSS")
        except OSError:
            self.start = None
        return self

    def __exit__(self, *exc):
        if self.start is not None:
            self.added = max(0, self._status("VmHWM") - self.start)
        return False


def module_config(family, dim, pq_dim):
    if family == "IVFFlat":
        return vc.IndexIVFFlat(dim)
    if family == "IVFSQ8":
        return vc.IndexIVFSQ(dim, sq_bits=8)
    return vc.IndexIVFPQ(dim, pq_dim, 8)


def stored_row_bytes(family, dim, pq_dim):
    """Bytes of one stored (encrypted) payload row: float32 vectors, 8-bit codes, or one 32-bit
    code per sub-quantizer."""
    payload = {"IVFFlat": 4 * dim, "IVFSQ8": dim}.get(family, 4 * pq_dim)
    return payload + GCM_OVERHEAD


def best_batch(search, queries, truth, k, probes):
    """(recall, QPS) of the fastest of BATCH_RUNS calls with every query at n_probes `probes`."""
    # The best of a few calls: one call of the batch lasts tens of milliseconds, and a pause of
    # the machine in it would otherwise stand for the whole figure.
    runs = [timed(lambda: search(queries, probes)) for _ in range(BATCH_RUNS)]
    seconds, found = min(runs, key=lambda run: run[0])
    return recall_at(found, truth, k), len(queries) / seconds


def measure_queries(search, queries, truth, k, n_single):
    """{probes: (batch recall, batch QPS, single recall, single QPS)} for one search function
    search(query_rows, n_probes) -> ids per query (None where n_probes is not supported). Batch
    QPS is that of the fastest of BATCH_RUNS calls with every query; single QPS that of n_single
    calls of one query each, in a row."""
    out = {}
    single = queries[:n_single]
    for probes in PROBES:
        if search(queries[:1], probes) is None:  # also warms caches
            out[probes] = None
            continue
        batch = best_batch(search, queries, truth, k, probes)
        start = time.perf_counter()
        found = [search(single[i:i + 1], probes)[0] for i in range(len(single))]
        seconds = time.perf_counter() - start
        out[probes] = batch + (recall_at(found, truth[:len(single)], k), len(single) / seconds)
    return out


def measure_paired(index, store, name, key, queries, args):
    """{"batch": (QPS many, QPS one), "single": (...)} at SUMMARY_PROBES: the medians of
    args.paired rounds that query `index` through its own client and through a client of one
    thread that opens the same index, in turn (one batch call and args.single calls of one query
    each per side and round)."""
    one_client = vc.Client("", store, store, store, cpu_threads=1)
    sides = {"many": index, "one": one_client.load_index(name, key)}
    single = queries[:args.single]
    figures = {(side, kind): [] for side in sides for kind in ("batch", "single")}
    for _ in range(args.paired):
        for side, side_index in sides.items():
            def search(rows):
                return side_index.query_numpy(rows, top_k=args.k, n_probes=SUMMARY_PROBES,
                                              batch=True)
            seconds, _ = timed(lambda: search(queries))
            figures[(side, "batch")].append(len(queries) / seconds)
            seconds, _ = timed(lambda: [search(single[i:i + 1]) for i in range(len(single))])
            figures[(side, "single")].append(len(single) / seconds)
    return {kind: (statistics.median(figures[("many", kind)]),
                   statistics.median(figures[("one", kind)])) for kind in ("batch", "single")}


def measure_paired_training(store, family, base, threads, args):
    """(training seconds with `threads` threads, with one thread): the medians of args.paired_train
    rounds in which a client of each thread count in turn upserts the data set into a new index of
    `store` and trains it (only the training is timed)."""
    dim = base.shape[1]
    ids = np.arange(len(base), dtype=np.int64)
    clients = {"many": vc.Client("", store, store, store, cpu_threads=threads),
               "one": vc.Client("", store, store, store, cpu_threads=1)}
    seconds = {side: [] for side in clients}
    for _ in range(args.paired_train):
        for side, client in clients.items():
            index = client.create_index("bench-" + secrets.token_hex(4), secrets.token_bytes(32),
                                        module_config(family, dim, args.pq_dim or dim // 8))
            upsert_all(index, ids, base, args.batch)
            train_s, _ = timed(lambda: index.train(n_lists=args.n_lists))
            seconds[side].append(train_s)
            index.delete_index()
    return statistics.median(seconds["many"]), statistics.median(seconds["one"])


def measure_sweep(search, queries, truth, k, n_lists):
    """{probes: (batch recall, batch QPS)} for every n_probes of SWEEP_PROBES up to n_lists."""
    search(queries[:1], 1)  # warms caches
    return {probes: best_batch(search, queries, truth, k, probes)
            for probes in SWEEP_PROBES if probes <= n_lists}


def upsert_all(index, ids, vectors, batch):
    for start in range(0, len(vectors), batch):
        index.upsert(ids[start:start + batch], vectors[start:start + batch])


def run_module(store_kind, family, base, queries, truth, threads, args, sweep=False,
               with_queries=True, paired=False):
    """This module's figures for one family and store; with_queries False measures only the upsert
    into the untrained index and the training (with their peak memory); `paired` adds the paired
    rounds of measure_paired (thread-safe memory store only)."""
    data_dir = None
    if store_kind == "rocksdb":
        data_dir = tempfile.mkdtemp(prefix="vorlix-bench-")
        store = vc.DBConfig("rocksdb", connection_string=data_dir)
    else:
        store = vc.DBConfig("threadsafememory")
    try:
        client = vc.Client("", store, store, store, cpu_threads=threads)
        dim = base.shape[1]
        name, key = "bench-" + secrets.token_hex(4), secrets.token_bytes(32)
        index = client.create_index(name, key, module_config(family, dim, args.pq_dim or dim // 8))
        ids = np.arange(len(base), dtype=np.int64)

        with PeakMemory() as upsert_memory:
            upsert_s, _ = timed(lambda: upsert_all(index, ids, base, args.batch))
            train_s, _ = timed(lambda: index.train(n_lists=args.n_lists))

        def search(rows, probes):
            n_probes = 0 if probes == "adaptive" else probes
            return index.query_numpy(rows, top_k=args.k, n_probes=n_probes, batch=True)

        row = {"upsert/s": len(base) / upsert_s, "train s": train_s, "upsert MB": upsert_memory.added}
        if not with_queries:
            index.delete_index()
            return row
        with PeakMemory() as query_memory:
            row["probes"] = measure_queries(search, queries, truth, args.k, args.single)
        row["query MB"] = query_memory.added
        if sweep:
            row["sweep"] = measure_sweep(search, queries, truth, args.k, args.n_lists)
        if paired and store_kind == "threadsafememory" and args.paired > 0:
            row["paired"] = measure_paired(index, store, name, key, queries, args)
        if paired and store_kind == "threadsafememory" and args.paired_train > 0:
            row.setdefault("paired", {})["train"] = measure_paired_training(
                store, family, base, threads, args)
        # The same vectors again under new ids, now that the index is trained: each is assigned to
        # its list and encoded on the way in. Last, so that the queries above see the data set.
        trained_s, _ = timed(lambda: upsert_all(index, ids + len(base), base, args.batch))
        row["trained upsert/s"] = len(base) / trained_s
        index.delete_index()
        del index, client
        return row
    finally:
        if data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)


def faiss_index(faiss, family, dim, args, by_residual):
    quantizer = faiss.IndexFlatL2(dim)
    if family == "IVFFlat":
        index = faiss.IndexIVFFlat(quantizer, dim, args.n_lists)
    elif family == "IVFSQ8":
        index = faiss.IndexIVFScalarQuantizer(quantizer, dim, args.n_lists,
                                              faiss.ScalarQuantizer.QT_8bit)
    else:
        index = faiss.IndexIVFPQ(quantizer, dim, args.n_lists, args.pq_dim or dim // 8, 8)
    index.by_residual = by_residual
    return quantizer, index


def run_faiss(family, base, queries, truth, threads, args, by_residual, sweep=False,
              with_queries=True):
    """FAISS's figures for one family; with_queries False measures only train and add (with their
    peak memory)."""
    import faiss

    faiss.omp_set_num_threads(threads)
    quantizer, index = faiss_index(faiss, family, base.shape[1], args, by_residual)
    with threadpool_limits(limits=threads, user_api="blas"):
        with PeakMemory() as upsert_memory:
            train_s, _ = timed(lambda: index.train(base))
            upsert_s, _ = timed(lambda: index.add(base))

        def search(rows, probes):
            if probes == "adaptive":
                return None
            index.nprobe = probes
            return index.search(rows, args.k)[1]

        row = {"upsert/s": len(base) / upsert_s, "train s": train_s, "add s": upsert_s,
               "upsert MB": upsert_memory.added}
        if not with_queries:
            return row
        with PeakMemory() as query_memory:
            row["probes"] = measure_queries(search, queries, truth, args.k, args.single)
        if sweep:
            row["sweep"] = measure_sweep(search, queries, truth, args.k, args.n_lists)
    row["query MB"] = query_memory.added
    row["list sizes"] = np.array([index.invlists.list_size(i) for i in range(index.nlist)])
    row["probe order"] = quantizer.search(queries, max(p for p in PROBES if p != "adaptive"))[1]
    return row


def gcm_rate(row_bytes):
    """Bytes per second one core decrypts with this module's AES-256-GCM in rows of row_bytes
    (`openssl speed` for a module without the measurement); None when neither is there."""
    if hasattr(vc, "_aes_gcm_decrypt_rate"):
        return vc._aes_gcm_decrypt_rate(row_bytes)
    try:
        out = subprocess.run(["openssl", "speed", "-decrypt", "-evp", "aes-256-gcm", "-bytes",
                              str(row_bytes), "-seconds", "1"], capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    match = re.search(r"^AES-256-GCM\s+([0-9.]+)k", out, re.MULTILINE)
    return float(match.group(1)) * 1000.0 if match else None


def candidate_rows(reference, n_queries, n_single, probes):
    """Candidate rows a batch (per query, each probed list decrypted once) and a single query
    decrypt at n_probes `probes`, estimated from FAISS's lists (same n_lists, same data)."""
    sizes, order = reference["list sizes"], reference["probe order"][:, :probes]
    batch = sizes[np.unique(order[:n_queries])].sum() / n_queries
    single = sizes[order[:n_single]].sum() / n_single
    return batch, single


def ratio(mine, theirs):
    return f"{mine / theirs:5.2f}x" if theirs and mine is not None else "     -"


def megabytes(value):
    return f"{value / 2**20:8.0f}" if value is not None else "       -"


def print_tables(title, rows, references, floors):
    print(f"\n{title}")
    header = f"{'index':8} {'store':18} {'upsert/s':>9} {'ratio':>6} {'trained/s':>9} {'ratio':>6}" \
             f" {'train s':>7} {'ratio':>6} {'upsertMB':>8} {'queryMB':>8}"
    print(header)
    print("-" * len(header))
    for (family, store), row in rows.items():
        ref = references[family]
        mine = ref is not row
        trained = f"{row['trained upsert/s']:9.0f} {ratio(row['trained upsert/s'], ref['upsert/s']):>6}" \
            if "trained upsert/s" in row else f"{'':9} {'':6}"
        print(f"{family:8} {store:18} {row['upsert/s']:9.0f} "
              f"{ratio(row['upsert/s'], ref['upsert/s']) if mine else '':>6} {trained} "
              f"{row['train s']:7.2f} "
              f"{ratio(row['train s'], ref['train s']) if mine else '':>6} "
              f"{megabytes(row['upsert MB'])} {megabytes(row['query MB'])}")
    for mode, (rec_i, qps_i) in (("batch (all queries in one call)", (0, 1)),
                                 ("one query per call", (2, 3))):
        print(f"\n  {mode}: recall@10, QPS and QPS ratio to FAISS per n_probes")
        header = f"{'index':8} {'store':18}"
        for probes in PROBES:
            header += f" | {'np=' + str(probes):>11} {'QPS':>7} {'ratio':>6}"
        print(header)
        print("-" * len(header))
        for (family, store), row in rows.items():
            ref = references[family]
            line = f"{family:8} {store:18}"
            for probes in PROBES:
                cell = row["probes"][probes]
                if cell is None:
                    line += f" | {'-':>11} {'-':>7} {'':>6}"
                    continue
                ref_cell = ref["probes"][probes] if ref is not row else None
                shown = ratio(cell[qps_i], ref_cell[qps_i]) if ref_cell else ""
                line += f" | {cell[rec_i]:11.3f} {cell[qps_i]:7.0f} {shown:>6}"
            print(line)
        print("\n  GCM floor: candidate bytes decrypted per query / GCM rate of all threads, as QPS")
        header = f"{'index':8} {'row B':>6} {'GB/s/core':>9}"
        for probes in PROBES[:-1]:
            header += f" | {'np=' + str(probes):>6} {'KB/q':>8} {'floor QPS':>10}"
        print(header)
        print("-" * len(header))
        for family, floor in floors.items():
            line = f"{family:8} {floor['row bytes']:6d} " + \
                   (f"{floor['rate'] / 1e9:9.2f}" if floor["rate"] else f"{'-':>9}")
            for probes in PROBES[:-1]:
                rows_per_query = floor["rows"][probes][0 if qps_i == 1 else 1]
                kb = rows_per_query * floor["row bytes"] / 1024
                qps = floor["rate"] * floor["threads"] / (kb * 1024) if floor["rate"] else None
                line += f" | {'':>6} {kb:8.1f} " + (f"{qps:10.0f}" if qps else f"{'-':>10}")
            print(line)
    print("(ratios: this module against FAISS at the same n_probes, for IVFSQ8 and IVFPQ against "
          "FAISS\n with by_residual = False; upsert/s is this module's upsert into the untrained "
          "index and FAISS's\n add() after train(); trained/s this module's upsert of as many "
          "items again into the trained\n index, also against FAISS's add(); train s includes "
          "this module's re-ingest of every item;\n MB columns: peak resident memory added by "
          "upsert with training and by the queries; FAISS has\n no adaptive probe count; floor "
          "rows are estimated from FAISS's lists of the same n_lists)")


def qps_at_recall(sweep, target):
    """QPS at recall `target` read off a sweep {probes: (recall, QPS)}: log QPS interpolated
    linearly in recall between the last n_probes below the target and the first that reaches it;
    None when no n_probes of the sweep reaches it."""
    below = None
    for probes in sorted(sweep):
        recall, qps = sweep[probes]
        if recall >= target:
            if below is None or recall <= below[0]:
                return qps
            share = (target - below[0]) / (recall - below[0])
            return float(np.exp(np.log(below[1]) + share * (np.log(qps) - np.log(below[1]))))
        below = (recall, qps)
    return None


def print_equal_recall(rows, references):
    """QPS at equal recall for every row with a sweep; the targets are the recalls FAISS reaches
    at n_probes 8 and 32 on the family's reference row."""
    print("\n  equal recall (batch): QPS at the recall FAISS reaches at n_probes 8 and 32, read off "
          "a sweep of\n  n_probes (log QPS interpolated between neighbouring n_probes), and the "
          "sweep's recall per n_probes")
    swept = [(key, row) for key, row in rows.items() if "sweep" in row]
    if not swept:
        return
    sweep_probes = sorted(swept[0][1]["sweep"])
    header = f"{'index':8} {'store':18}"
    for target in (8, 32):
        header += f" | {'rec@np' + str(target):>9} {'QPS':>7} {'ratio':>6}"
    header += " | recall at np=" + " ".join(f"{p:>5}" for p in sweep_probes)
    print(header)
    print("-" * len(header))
    for (family, store), row in swept:
        ref = references[family]
        line = f"{family:8} {store:18}"
        for target_probes in (8, 32):
            if target_probes not in ref["sweep"]:
                line += f" | {'-':>9} {'-':>7} {'':>6}"
                continue
            target = ref["sweep"][target_probes][0]
            qps, ref_qps = qps_at_recall(row["sweep"], target), qps_at_recall(ref["sweep"], target)
            shown = ratio(qps, ref_qps) if qps and ref_qps and ref is not row else ""
            line += f" | {target:9.3f} " + (f"{qps:7.0f}" if qps else f"{'-':>7}") + f" {shown:>6}"
        line += " | " + " " * len("recall at np=") + \
            " ".join(f"{row['sweep'][p][0]:5.3f}" for p in sweep_probes)
        print(line)


def train_total(row):
    """Seconds until the index holds every item, trained: FAISS's train + add, this module's train
    (whose re-ingest puts every item into its list)."""
    return row["train s"] + row.get("add s", 0.0)


def thread_summary(by_threads, many, key):
    """{figure: (value with `many` threads, value with 1 thread, FAISS's value with `many`,
    speed with `many` threads against 1)} for the row `key` = (family, store): batch and single
    QPS at SUMMARY_PROBES, and train_total seconds. The speed ratio is that of the row's paired
    rounds where it has them. A figure missing for a side is None."""
    rows, references = by_threads[many]
    row, ref = rows[key], references[key[0]]
    one = by_threads[1][0].get(key) if 1 in by_threads else None

    def qps(r, column):
        cell = r["probes"].get(SUMMARY_PROBES) if r else None
        return cell[column] if cell else None

    figures = {"batch": (qps(row, 1), qps(one, 1), qps(ref, 1)),
               "single": (qps(row, 3), qps(one, 3), qps(ref, 3)),
               "train": (train_total(row), train_total(one) if one else None, train_total(ref))}
    summary = {}
    for figure, (value, one_value, ref_value) in figures.items():
        vs_one = speed_ratio(figure, value, one_value)
        if figure in row.get("paired", {}):
            vs_one = speed_ratio(figure, *row["paired"][figure])
        summary[figure] = (value, one_value, ref_value, vs_one)
    return summary


def speed_ratio(figure, many, one):
    """many-thread against one-thread speed: QPS over QPS, or one-thread seconds over seconds."""
    if many is None or one is None:
        return None
    return one / many if figure == "train" else many / one


def print_thread_summary(title, by_threads, many):
    print(f"\n{title}")
    print(f"  {many} threads against 1 thread (as speed: above 1.00x is faster) and against FAISS "
          f"with {many} threads\n  (QPS ratio for queries at n_probes {SUMMARY_PROBES}; time ratio "
          f"for training, against FAISS train + add;\n  against 1 thread from the paired rounds "
          f"where run)")
    header = f"{'index':8} {'store':18}"
    for name in ("batch QPS", "single QPS", "train s"):
        header += f" | {name + ' ' + str(many) + 't':>13} {'1 thread':>8} {'vs 1':>6} {'FAISS':>6}"
    print(header)
    print("-" * len(header))
    for key in by_threads[many][0]:
        if key[1] == "faiss residual":
            continue
        mine = by_threads[many][1][key[0]] is not by_threads[many][0][key]
        line = f"{key[0]:8} {key[1]:18}"
        for figure, (value, one, ref, vs_one) in thread_summary(by_threads, many, key).items():
            fmt = ".2f" if figure == "train" else ".0f"
            against = ratio(value, ref) if mine and value and ref else ""
            line += f" | {value:13{fmt}} " + (f"{one:8{fmt}}" if one else f"{'-':>8}") + \
                f" {ratio(vs_one, 1) if vs_one else '':>6} {against:>6}"
        print(line)


def load_label(busy):
    return f"busy ({busy} spinning process{'es' if busy > 1 else ''})" if busy else "idle"


def markdown_summary(data_name, by_threads, many, busy):
    """Markdown rows of this module's rows of one data set: the summary figures with `many`
    threads, each with its ratio to FAISS and to one thread, and both upsert rates."""
    lines = []
    for key, row in by_threads[many][0].items():
        if by_threads[many][1][key[0]] is row or key[1].startswith("faiss"):
            continue
        ref = by_threads[many][1][key[0]]
        cells = [data_name, load_label(busy), key[0], key[1]]
        for figure, (value, one, ref_value, vs_one) in thread_summary(by_threads, many, key).items():
            shown = "-" if value is None else \
                f"{value:.2f}" if figure == "train" else f"{value:,.0f}"
            cells.append(f"{shown} ({ratio(value, ref_value).strip()})")
            cells.append(f"{vs_one:.2f}x" if vs_one else "-")
        cells.append(f"{row['upsert/s']:,.0f} ({ratio(row['upsert/s'], ref['upsert/s']).strip()})")
        cells.append(f"{row['trained upsert/s']:,.0f} "
                     f"({ratio(row['trained upsert/s'], ref['upsert/s']).strip()})")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


MARKDOWN_HEADER = (
    "| data | machine | index | store | batch QPS (x FAISS) | {n} vs 1 thread "
    "| one query per call QPS (x FAISS) | {n} vs 1 thread | train s (x FAISS train + add) "
    "| {n} vs 1 thread | upsert/s untrained (x FAISS add) | upsert/s trained (x FAISS add) |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|---|")


def run_large(spec, threads, args):
    """The training block at `spec` (NxD) with LARGE_N_LISTS lists and `threads` threads over the
    thread-safe memory store: {family: (module row, FAISS row)} of run_module and run_faiss
    without queries."""
    n, dim, kind = parse_data_set(spec)
    base, _ = clustered_data(n, dim, 1, args.seed, CENTRE_SPREAD[kind])
    large_args = argparse.Namespace(**{**vars(args), "n_lists": LARGE_N_LISTS})
    out = {}
    for family in args.families.split(","):
        reference = run_faiss(family, base, None, None, threads, large_args, by_residual=False,
                              with_queries=False)
        out[family] = (run_module("threadsafememory", family, base, None, None, threads,
                                  large_args, with_queries=False), reference)
    return n, dim, out


def print_large(n, dim, threads, results):
    print(f"\n{n} x {dim}, n_lists {LARGE_N_LISTS}, {threads} thread(s), thread-safe memory store, "
          f"load average {os.getloadavg()[0]:.1f}: training against FAISS train + add")
    header = f"{'index':8} {'upsert/s':>9} {'ratio':>6} {'train s':>8} {'FAISS t+a':>9} {'ratio':>6}" \
             f" {'B/vector':>9} {'FAISS B/v':>9}"
    print(header)
    print("-" * len(header))
    for family, (row, ref) in results.items():
        per_vector = [f"{r['upsert MB'] / n:9.0f}" if r["upsert MB"] is not None else f"{'-':>9}"
                      for r in (row, ref)]
        print(f"{family:8} {row['upsert/s']:9.0f} {ratio(row['upsert/s'], ref['upsert/s'])} "
              f"{row['train s']:8.2f} {train_total(ref):9.2f} "
              f"{ratio(train_total(row), train_total(ref))} {per_vector[0]} {per_vector[1]}")
    print("(upsert/s into the untrained index against FAISS add(); train s is this module's "
          "k-means and\n re-ingest of every item; FAISS t+a its train() + add(); B/vector: peak "
          "resident memory added\n by upsert and training, and by FAISS's train and add, per "
          "stored vector)")


def markdown_large(n, dim, results, busy):
    lines = ["| data | machine | index | upsert/s (x FAISS add) | train s (x FAISS train + add) "
             "| peak bytes per vector | FAISS peak bytes per vector |", "|---|---|---|---|---|---|---|"]
    for family, (row, ref) in results.items():
        per_vector = [f"{r['upsert MB'] / n:,.0f}" if r["upsert MB"] is not None else "-"
                      for r in (row, ref)]
        lines.append(f"| {n:,} x {dim}, n_lists {LARGE_N_LISTS:,} | {load_label(busy)} | {family} "
                     f"| {row['upsert/s']:,.0f} ({ratio(row['upsert/s'], ref['upsert/s']).strip()}) "
                     f"| {row['train s']:.2f} ({ratio(train_total(row), train_total(ref)).strip()}) "
                     f"| {per_vector[0]} | {per_vector[1]} |")
    return lines


def print_libraries():
    print("\nThread pools and BLAS in use (threadpoolctl):")
    for info in threadpool_info():
        path = info.get("filepath", "")
        side = "faiss" if "faiss" in path else "numpy" if "numpy" in path else "vorlixdb_core"
        print(f"  {side:13} {info.get('internal_api', '?'):9} {info.get('version') or '':>8} "
              f"threads={info.get('num_threads')} {info.get('threading_layer', '')} {path}")


def run_data_set(spec, args, markdown):
    """Every block of one data set: per thread count the tables of print_tables (and the
    equal-recall sweep for overlapping data), then the thread summary."""
    n, dim, kind = parse_data_set(spec)
    base, queries = clustered_data(n, dim, args.queries, args.seed, CENTRE_SPREAD[kind])
    truth = exact_neighbours(base, queries, args.k)
    sweep = kind != "clustered"
    pq_dim = args.pq_dim or dim // 8
    rates = {}
    by_threads = {}
    name = f"{n} x {dim}" + ("" if kind == "clustered" else f" {kind}")
    thread_counts = [int(t) for t in args.threads.split(",")]
    for threads in thread_counts:
        rows, references, floors = {}, {}, {}
        for family in args.families.split(","):
            residual_forms = [False] if family == "IVFFlat" else [True, False]
            for by_residual in residual_forms:
                ref_name = "faiss" if family == "IVFFlat" else \
                    "faiss residual" if by_residual else "faiss by_res=False"
                rows[(family, ref_name)] = run_faiss(family, base, queries, truth, threads, args,
                                                     by_residual, sweep=sweep and not by_residual)
            references[family] = rows[(family, ref_name)]
            for store in args.stores.split(","):
                rows[(family, store)] = run_module(
                    store, family, base, queries, truth, threads, args, sweep=sweep,
                    paired=threads == max(thread_counts) and threads > 1 and 1 in thread_counts)
            row_bytes = stored_row_bytes(family, dim, pq_dim)
            if row_bytes not in rates:
                rates[row_bytes] = gcm_rate(row_bytes)
            floors[family] = {
                "row bytes": row_bytes, "rate": rates[row_bytes], "threads": threads,
                "rows": {p: candidate_rows(references[family], len(queries),
                                           min(args.single, len(queries)), p)
                         for p in PROBES[:-1]}}
        print_tables(f"{name}, {args.queries} queries ({args.single} one per call), "
                     f"n_lists {args.n_lists}, {threads} thread(s), load average "
                     f"{os.getloadavg()[0]:.1f}", rows, references, floors)
        if sweep:
            print_equal_recall(rows, references)
        print_libraries()
        by_threads[threads] = (rows, references)
    many = max(by_threads)
    if many > 1 and 1 in by_threads:
        print_thread_summary(f"{name}: {many} threads against 1, {load_label(args.busy)}",
                             by_threads, many)
    markdown.extend(markdown_summary(name, by_threads, many, args.busy))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000x128,100000x768,100000x128:overlapping",
                        help="comma-separated data sets NxD (clustered) or NxD:overlapping "
                             "(clusters that overlap, with an equal-recall sweep); empty: none")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--single", type=int, default=200, help="queries run one per call")
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--pq-dim", type=int, default=0, help="PQ sub-vectors (default: dimension / 8)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--threads", default=f"{os.cpu_count()},1",
                        help="comma-separated thread counts, each a full run")
    parser.add_argument("--families", default="IVFFlat,IVFSQ8,IVFPQ")
    parser.add_argument("--paired", type=int, default=5, metavar="R",
                        help="rounds of the paired many-thread and one-thread queries of the "
                             "thread summary (0: take the ratios from the two blocks)")
    parser.add_argument("--paired-train", type=int, default=3, metavar="R",
                        help="rounds of the paired many-thread and one-thread trainings of the "
                             "thread summary (0: take the ratio from the two blocks)")
    parser.add_argument("--stores", default="threadsafememory,rocksdb")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--quick", action="store_true",
                        help="a short run: 10000 x 64 clustered and overlapping, 200 queries, 50 "
                             "one per call, n_lists 32, the thread-safe memory store")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="run everything while N processes spin on the CPUs")
    parser.add_argument("--large", nargs="?", const="1000000x128", metavar="NxD",
                        help=f"add the training block at NxD (default 1000000x128) with n_lists "
                             f"{LARGE_N_LISTS} and the largest thread count")
    parser.add_argument("--markdown", action="store_true",
                        help="end with the summary as Markdown table rows")
    parser.add_argument("--omp-wait-policy", choices=["active", "passive"],
                        help="run with OMP_WAIT_POLICY set to this value (default: as inherited)")
    args = parser.parse_args()
    if args.busy < 0:
        parser.error("--busy takes a count of processes, 0 or more")
    if args.paired < 0 or args.paired_train < 0:
        parser.error("--paired and --paired-train take a count of rounds, 0 or more")
    if args.omp_wait_policy and os.environ.get("OMP_WAIT_POLICY") != args.omp_wait_policy:
        # The OpenMP runtimes read the policy once, when they load: start again with it set.
        env = dict(os.environ, OMP_WAIT_POLICY=args.omp_wait_policy)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if args.quick:
        args.sizes, args.queries, args.single, args.n_lists = \
            "10000x64,10000x64:overlapping", 200, 50, 32
        args.stores = "threadsafememory"

    import faiss
    started = time.strftime("%Y-%m-%d %H:%M")
    load_at_start = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"vorlixdb_core {getattr(vc, '__version__', '')} faiss {faiss.__version__} "
          f"numpy {np.__version__}; {os.cpu_count()} CPUs; load average {load_at_start}; "
          f"{load_label(args.busy)}; OMP_WAIT_POLICY "
          f"{os.environ.get('OMP_WAIT_POLICY', '(unset)')}; {started}")
    markdown, markdown_extra = [], []
    with BusyLoad(args.busy):
        for spec in (s for s in args.sizes.split(",") if s.strip()):
            run_data_set(spec, args, markdown)
        if args.large:
            threads = max(int(t) for t in args.threads.split(","))
            n, dim, results = run_large(args.large, threads, args)
            print_large(n, dim, threads, results)
            markdown_extra = markdown_large(n, dim, results, args.busy)
    if args.markdown:
        many = max(int(t) for t in args.threads.split(","))
        print(f"\nMarkdown: {started}, {os.cpu_count()} CPUs, {load_label(args.busy)} (load average "
              f"{load_at_start} at the start), OMP_WAIT_POLICY "
              f"{os.environ.get('OMP_WAIT_POLICY', '(unset)')}; {args.queries} queries in the "
              f"batch, {args.single} one per call, n_lists {args.n_lists}, n_probes "
              f"{SUMMARY_PROBES}, {many} threads; the rows of an idle and a busy run go under one "
              f"header\n")
        if markdown:
            print(MARKDOWN_HEADER.format(n=many))
            print("\n".join(markdown))
        if markdown_extra:
            print()
            print("\n".join(markdown_extra))


if __name__ == "__main__":
    main()

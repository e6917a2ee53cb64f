#!/usr/bin/env python3
"""Side-by-side benchmark of vorlixdb_core and FAISS (faiss-cpu, the `bench` extra) on seeded
clustered data.

For each data set, thread count and index family (IVFFlat, IVFSQ 8-bit, IVFPQ) it measures, for
this module over the thread-safe memory store and over RocksDB, and for FAISS with the same
n_lists and threads in the same process:
  - the upsert rate and the training time;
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

    python bench/compare_faiss.py                 # 100k x 128 and 100k x 768, all threads and 1
    python bench/compare_faiss.py --quick         # a short run (under two minutes)
    python bench/compare_faiss.py --omp-wait-policy passive   # OpenMP threads sleep when idle

Neither library changes the OpenMP wait policy of the process it runs in; --omp-wait-policy runs
this benchmark (both sides) with OMP_WAIT_POLICY set, which shows how much idle threads spinning
cost on a machine shared with other work.

Install with `pip install .[bench]` (or scripts/install-deps.sh bench) first.
"""
import argparse
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import vorlixdb_core as vc

PROBES = [1, 8, 32, "adaptive"]
BATCH_RUNS = 3  # timed calls of the whole batch per n_probes; the fastest is reported
GCM_OVERHEAD = 28  # IV and tag of every stored row


def clustered_data(n, dim, n_queries, seed):
    """n base vectors and n_queries query vectors drawn around the same seeded cluster centres."""
    rng = np.random.default_rng(seed)
    n_centres = max(16, int(np.sqrt(n)) // 2)
    centres = rng.standard_normal((n_centres, dim)).astype(np.float32) * 3.0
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
        # The best of a few calls: one call of the batch lasts tens of milliseconds, and a pause of
        # the machine in it would otherwise stand for the whole figure.
        runs = [timed(lambda: search(queries, probes)) for _ in range(BATCH_RUNS)]
        seconds, found = min(runs, key=lambda run: run[0])
        batch = (recall_at(found, truth, k), len(queries) / seconds)
        start = time.perf_counter()
        found = [search(single[i:i + 1], probes)[0] for i in range(len(single))]
        seconds = time.perf_counter() - start
        out[probes] = batch + (recall_at(found, truth[:len(single)], k), len(single) / seconds)
    return out


def run_module(store_kind, family, base, queries, truth, threads, args):
    data_dir = None
    if store_kind == "rocksdb":
        data_dir = tempfile.mkdtemp(prefix="vorlix-bench-")
        store = vc.DBConfig("rocksdb", connection_string=data_dir)
    else:
        store = vc.DBConfig("threadsafememory")
    try:
        client = vc.Client("", store, store, store, cpu_threads=threads)
        dim = base.shape[1]
        index = client.create_index("bench-" + secrets.token_hex(4), secrets.token_bytes(32),
                                    module_config(family, dim, args.pq_dim or dim // 8))
        ids = np.arange(len(base), dtype=np.int64)

        def upsert():
            for start in range(0, len(base), args.batch):
                index.upsert(ids[start:start + args.batch], base[start:start + args.batch])

        with PeakMemory() as upsert_memory:
            upsert_s, _ = timed(upsert)
            train_s, _ = timed(lambda: index.train(n_lists=args.n_lists))

        def search(rows, probes):
            n_probes = 0 if probes == "adaptive" else probes
            return index.query_numpy(rows, top_k=args.k, n_probes=n_probes, batch=True)

        with PeakMemory() as query_memory:
            row = {"upsert/s": len(base) / upsert_s, "train s": train_s,
                   "probes": measure_queries(search, queries, truth, args.k, args.single)}
        row["upsert MB"] = upsert_memory.added
        row["query MB"] = query_memory.added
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


def run_faiss(family, base, queries, truth, threads, args, by_residual):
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

        with PeakMemory() as query_memory:
            row = {"upsert/s": len(base) / upsert_s, "train s": train_s,
                   "probes": measure_queries(search, queries, truth, args.k, args.single)}
    row["upsert MB"] = upsert_memory.added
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
    return f"{mine / theirs:5.2f}x" if theirs else "     -"


def megabytes(value):
    return f"{value / 2**20:8.0f}" if value is not None else "       -"


def print_tables(title, rows, references, floors):
    print(f"\n{title}")
    header = f"{'index':8} {'store':18} {'upsert/s':>9} {'ratio':>6} {'train s':>7} {'ratio':>6}" \
             f" {'upsertMB':>8} {'queryMB':>8}"
    print(header)
    print("-" * len(header))
    for (family, store), row in rows.items():
        ref = references[family]
        mine = ref is not row
        print(f"{family:8} {store:18} {row['upsert/s']:9.0f} "
              f"{ratio(row['upsert/s'], ref['upsert/s']) if mine else '':>6} {row['train s']:7.2f} "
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
          "index and FAISS's\n add() after train(); train s includes this module's re-ingest of "
          "every item; MB columns: peak\n resident memory added by upsert with training and by "
          "the queries; FAISS has no adaptive probe\n count; floor rows are estimated from "
          "FAISS's lists of the same n_lists)")


def print_libraries():
    print("\nThread pools and BLAS in use (threadpoolctl):")
    for info in threadpool_info():
        path = info.get("filepath", "")
        side = "faiss" if "faiss" in path else "numpy" if "numpy" in path else "vorlixdb_core"
        print(f"  {side:13} {info.get('internal_api', '?'):9} {info.get('version') or '':>8} "
              f"threads={info.get('num_threads')} {info.get('threading_layer', '')} {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000x128,100000x768", help="comma-separated NxD data sets")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--single", type=int, default=200, help="queries run one per call")
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--pq-dim", type=int, default=0, help="PQ sub-vectors (default: dimension / 8)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--threads", default=f"{os.cpu_count()},1",
                        help="comma-separated thread counts, each a full run")
    parser.add_argument("--families", default="IVFFlat,IVFSQ8,IVFPQ")
    parser.add_argument("--stores", default="threadsafememory,rocksdb")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--quick", action="store_true",
                        help="a short run: 10000 x 64, 200 queries, 50 one per call, n_lists 32, "
                             "the thread-safe memory store")
    parser.add_argument("--omp-wait-policy", choices=["active", "passive"],
                        help="run with OMP_WAIT_POLICY set to this value (default: as inherited)")
    args = parser.parse_args()
    if args.omp_wait_policy and os.environ.get("OMP_WAIT_POLICY") != args.omp_wait_policy:
        # The OpenMP runtimes read the policy once, when they load: start again with it set.
        env = dict(os.environ, OMP_WAIT_POLICY=args.omp_wait_policy)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if args.quick:
        args.sizes, args.queries, args.single, args.n_lists = "10000x64", 200, 50, 32
        args.stores = "threadsafememory"

    import faiss
    print(f"vorlixdb_core {getattr(vc, '__version__', '')} faiss {faiss.__version__} "
          f"numpy {np.__version__}; {os.cpu_count()} CPUs; load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}; OMP_WAIT_POLICY "
          f"{os.environ.get('OMP_WAIT_POLICY', '(unset)')}; {time.strftime('%Y-%m-%d %H:%M')}")
    for size in args.sizes.split(","):
        n, dim = (int(v) for v in size.lower().split("x"))
        base, queries = clustered_data(n, dim, args.queries, args.seed)
        truth = exact_neighbours(base, queries, args.k)
        pq_dim = args.pq_dim or dim // 8
        rates = {}
        for threads in (int(t) for t in args.threads.split(",")):
            rows, references, floors = {}, {}, {}
            for family in args.families.split(","):
                residual_forms = [False] if family == "IVFFlat" else [True, False]
                for by_residual in residual_forms:
                    name = "faiss" if family == "IVFFlat" else \
                        "faiss residual" if by_residual else "faiss by_res=False"
                    rows[(family, name)] = run_faiss(family, base, queries, truth, threads, args,
                                                     by_residual)
                references[family] = rows[(family, name)]
                for store in args.stores.split(","):
                    rows[(family, store)] = run_module(store, family, base, queries, truth,
                                                       threads, args)
                row_bytes = stored_row_bytes(family, dim, pq_dim)
                if row_bytes not in rates:
                    rates[row_bytes] = gcm_rate(row_bytes)
                floors[family] = {
                    "row bytes": row_bytes, "rate": rates[row_bytes], "threads": threads,
                    "rows": {p: candidate_rows(references[family], len(queries),
                                               min(args.single, len(queries)), p)
                             for p in PROBES[:-1]}}
            print_tables(f"{n} x {dim}, {args.queries} queries ({args.single} one per call), "
                         f"n_lists {args.n_lists}, {threads} thread(s), load average "
                         f"{os.getloadavg()[0]:.1f}", rows, references, floors)
            print_libraries()


if __name__ == "__main__":
    main()

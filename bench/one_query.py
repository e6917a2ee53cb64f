#!/usr/bin/env python3
"""One query per call on one thread: this module's IVFFlat over one store against FAISS's
IndexIVFFlat in the same process, on the seeded clustered data of compare_faiss.py.

The store is the thread-safe memory store by default; with --store, RocksDB (in a temporary
directory) or a server store configured through the environment variables the tests use
(VORLIX_TEST_POSTGRES_DSN, VORLIX_TEST_REDIS_HOST/PORT[/USER/PASSWORD]). Over a persistent store
every call first checks the process's RAM caches against the stored counter map.

Both indexes are built once; then rounds alternate between the two sides (each round times
--queries calls of one query each), so that load from other processes on the machine falls on
both alike. Every round's ratio is printed, then the median and the spread of the ratios.

    python bench/one_query.py                       # 100k x 128, n_lists 256, n_probes 8
    python bench/one_query.py --loop 20             # only this module's calls for 20 s (profiling)
    python bench/one_query.py --store redis         # over a cached server store
"""
import argparse
import os
import secrets
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_faiss import clustered_data, exact_neighbours, recall_at  # noqa: E402

import vorlixdb_core as vc  # noqa: E402


def store_configs(kind, data_dir):
    """The index, config and items locations of `kind`."""
    if kind == "memory":
        return [vc.DBConfig("threadsafememory")] * 3
    if kind == "rocksdb":
        return [vc.DBConfig("rocksdb", connection_string=data_dir)] * 3
    table = "one_query_" + uuid.uuid4().hex[:8]
    if kind == "postgres":
        dsn = os.environ.get("VORLIX_TEST_POSTGRES_DSN")
        if not dsn:
            sys.exit("--store postgres needs VORLIX_TEST_POSTGRES_DSN")
        return [vc.DBConfig("postgres", table + suffix, dsn) for suffix in ("", "_config", "_items")]
    e = os.environ
    if not e.get("VORLIX_TEST_REDIS_HOST"):
        sys.exit("--store redis needs VORLIX_TEST_REDIS_HOST and VORLIX_TEST_REDIS_PORT")
    conn = f"host:{e['VORLIX_TEST_REDIS_HOST']},port:{e['VORLIX_TEST_REDIS_PORT']},db:0"
    if e.get("VORLIX_TEST_REDIS_USER"):
        conn += f",user:{e['VORLIX_TEST_REDIS_USER']},password:{e['VORLIX_TEST_REDIS_PASSWORD']}"
    return [vc.DBConfig("redis", table, conn)] * 3


def module_index(base, args, data_dir):
    client = vc.Client("", *store_configs(args.store, data_dir), cpu_threads=1)
    index = client.create_index("one-query-" + secrets.token_hex(4), secrets.token_bytes(32),
                                vc.IndexIVFFlat(base.shape[1]))
    ids = np.arange(len(base), dtype=np.int64)
    for start in range(0, len(base), args.batch):
        index.upsert(ids[start:start + args.batch], base[start:start + args.batch])
    index.train(n_lists=args.n_lists)

    def search(row):
        return index.query_numpy(row, top_k=args.k, n_probes=args.probes, batch=True)[0]

    def candidates(rows):
        # With top_k as large as the index every candidate of the probed lists comes back (a few
        # queries at a time: each answer holds top_k ids).
        counts = []
        for start in range(0, len(rows), 16):
            found = index.query_numpy(rows[start:start + 16], top_k=len(base),
                                      n_probes=args.probes, batch=True)
            counts.extend((found >= 0).sum(axis=1))
        return float(np.mean(counts))
    return client, index, search, candidates


def faiss_index(base, args):
    import faiss
    faiss.omp_set_num_threads(1)
    quantizer = faiss.IndexFlatL2(base.shape[1])
    index = faiss.IndexIVFFlat(quantizer, base.shape[1], args.n_lists)
    index.train(base)
    index.add(base)
    index.nprobe = args.probes

    def search(row):
        return index.search(row, args.k)[1][0]

    def candidates(rows):
        sizes = np.array([index.invlists.list_size(i) for i in range(args.n_lists)])
        return float(sizes[quantizer.search(rows, args.probes)[1]].sum(axis=1).mean())
    return (quantizer, index), search, candidates


def qps(search, queries):
    start = time.perf_counter()
    found = [search(queries[i:i + 1]) for i in range(len(queries))]
    return len(queries) / (time.perf_counter() - start), found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="100000x128", help="NxD")
    parser.add_argument("--queries", type=int, default=500, help="calls per round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--probes", type=int, default=8)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--store", choices=["memory", "rocksdb", "redis", "postgres"],
                        default="memory", help="where this module's index is stored")
    parser.add_argument("--loop", type=float, default=0,
                        help="only run this module's calls for this many seconds")
    args = parser.parse_args()

    n, dim = (int(v) for v in args.size.lower().split("x"))
    base, queries = clustered_data(n, dim, args.queries, args.seed)
    with tempfile.TemporaryDirectory(prefix="one-query-") as data_dir:
        run(args, base, queries, data_dir)


def run(args, base, queries, data_dir):
    n, dim = base.shape
    keep = module_index(base, args, data_dir)
    search = keep[2]
    if args.loop:
        print(f"looping in process {os.getpid()}", flush=True)
        end = time.perf_counter() + args.loop
        calls = 0
        while time.perf_counter() < end:
            search(queries[calls % len(queries):calls % len(queries) + 1])
            calls += 1
        print(f"{calls / args.loop:.0f} calls/s")
        return
    reference, faiss_search, faiss_candidates = faiss_index(base, args)
    truth = exact_neighbours(base, queries, args.k)
    ratios = []
    print(f"{args.store}: {n} x {dim}, n_lists {args.n_lists}, n_probes {args.probes}, top_k {args.k}, "
          f"{args.queries} calls per round, 1 thread; load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    # The two k-means differ, so the probed lists of a query hold different numbers of rows; and
    # each training of the module draws its own, so its rate moves with its rows from run to run.
    # The time a call takes per row of its probed lists moves much less: compare builds by it.
    module_rows, faiss_rows = keep[3](queries), faiss_candidates(queries)
    print(f"  rows in the probed lists, mean a call: module {module_rows:.0f}, faiss {faiss_rows:.0f}")
    per_row = []
    for r in range(args.rounds):
        module_qps, found = qps(search, queries)
        faiss_qps, faiss_found = qps(faiss_search, queries)
        ratios.append(module_qps / faiss_qps)
        per_row.append((1e9 / (module_qps * module_rows), 1e9 / (faiss_qps * faiss_rows)))
        print(f"  round {r + 1}: module {module_qps:8.0f} QPS (recall {recall_at(found, truth, args.k):.3f})"
              f"  faiss {faiss_qps:8.0f} QPS (recall {recall_at(faiss_found, truth, args.k):.3f})"
              f"  ratio {ratios[-1]:.3f}x")
    print(f"ratio to FAISS: median {statistics.median(ratios):.3f}x, "
          f"min {min(ratios):.3f}x, max {max(ratios):.3f}x")
    print(f"call time per row of the probed lists, median: module "
          f"{statistics.median(m for m, _ in per_row):.0f} ns, "
          f"faiss {statistics.median(f for _, f in per_row):.0f} ns")
    if args.store in ("redis", "postgres"):
        keep[1].delete_index()


if __name__ == "__main__":
    main()

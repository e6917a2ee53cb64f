#!/usr/bin/env python3
"""Batch queries alone: this module over the thread-safe memory store against FAISS in the same
process, per index family, thread count and n_probes, on the seeded clustered data of
compare_faiss.py.

Both indexes of a family and thread count are built once; then rounds alternate between the two
sides (each round times one call with the whole batch of queries), so that load from other
processes on the machine falls on both alike. Every round's ratio is kept; the median and the
spread of the ratios are printed, with the median QPS of each side. The results of the two sides
are compared by recall@k against exact neighbours.

    python bench/batch_query.py                                   # every family, 8 and 1 threads
    python bench/batch_query.py --families IVFFlat --threads 1 --probes 8
    python bench/batch_query.py --families IVFSQ8 --threads 8 --loop 20   # this module only (profiling)
"""
import argparse
import os
import secrets
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_faiss import (clustered_data, exact_neighbours, faiss_index,  # noqa: E402
                           module_config, recall_at)

import vorlixdb_core as vc  # noqa: E402


def module_search(family, base, threads, args):
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store, cpu_threads=threads)
    dim = base.shape[1]
    index = client.create_index("batch-" + secrets.token_hex(4), secrets.token_bytes(32),
                                module_config(family, dim, args.pq_dim or dim // 8))
    ids = np.arange(len(base), dtype=np.int64)
    for start in range(0, len(base), args.batch):
        index.upsert(ids[start:start + args.batch], base[start:start + args.batch])
    index.train(n_lists=args.n_lists)

    def search(rows, probes):
        return index.query_numpy(rows, top_k=args.k, n_probes=probes, batch=True)
    return (client, index), search


def faiss_search(family, base, threads, args):
    import faiss
    # by_residual = False: the encoding this module stores.
    quantizer, index = faiss_index(faiss, family, base.shape[1], args, by_residual=False)
    faiss.omp_set_num_threads(threads)
    index.train(base)
    index.add(base)

    def search(rows, probes):
        faiss.omp_set_num_threads(threads)
        index.nprobe = probes
        return index.search(rows, args.k)[1]
    return (quantizer, index), search


def timed(search, queries, probes):
    start = time.perf_counter()
    found = search(queries, probes)
    return len(queries) / (time.perf_counter() - start), found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="100000x128", help="NxD")
    parser.add_argument("--queries", type=int, default=1000, help="queries in the batch")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--families", default="IVFFlat,IVFSQ8,IVFPQ")
    parser.add_argument("--threads", default=f"{os.cpu_count()},1")
    parser.add_argument("--probes", default="8,32")
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--pq-dim", type=int, default=0, help="PQ sub-vectors (default: dimension / 8)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--loop", type=float, default=0,
                        help="only run this module's batch calls (first family, thread count and "
                             "n_probes) for this many seconds")
    args = parser.parse_args()

    n, dim = (int(v) for v in args.size.lower().split("x"))
    base, queries = clustered_data(n, dim, args.queries, args.seed)
    families = args.families.split(",")
    thread_counts = [int(t) for t in args.threads.split(",")]
    probe_counts = [int(p) for p in args.probes.split(",")]
    if args.loop:
        _keep, search = module_search(families[0], base, thread_counts[0], args)
        search(queries, probe_counts[0])
        print(f"looping in process {os.getpid()}", flush=True)
        end = time.perf_counter() + args.loop
        calls = 0
        while time.perf_counter() < end:
            search(queries, probe_counts[0])
            calls += 1
        print(f"{calls * len(queries) / args.loop:.0f} QPS")
        return

    truth = exact_neighbours(base, queries, args.k)
    print(f"{n} x {dim}, n_lists {args.n_lists}, top_k {args.k}, batch of {args.queries} queries, "
          f"{args.rounds} rounds; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'index':8} {'threads':>7} {'n_probes':>8} {'module QPS':>10} {'FAISS QPS':>10} "
          f"{'ratio':>6} {'min':>6} {'max':>6} {'recall':>6} {'FAISS':>6}")
    for family in families:
        for threads in thread_counts:
            mine_keep, mine = module_search(family, base, threads, args)
            theirs_keep, theirs = faiss_search(family, base, threads, args)
            for probes in probe_counts:
                mine(queries[:1], probes)  # warms caches
                theirs(queries[:1], probes)
                mine_qps, theirs_qps, ratios = [], [], []
                for _ in range(args.rounds):
                    m, found = timed(mine, queries, probes)
                    t, faiss_found = timed(theirs, queries, probes)
                    mine_qps.append(m)
                    theirs_qps.append(t)
                    ratios.append(m / t)
                print(f"{family:8} {threads:7d} {probes:8d} {statistics.median(mine_qps):10.0f} "
                      f"{statistics.median(theirs_qps):10.0f} {statistics.median(ratios):5.2f}x "
                      f"{min(ratios):5.2f}x {max(ratios):5.2f}x "
                      f"{recall_at(found, truth, args.k):6.3f} "
                      f"{recall_at(faiss_found, truth, args.k):6.3f}", flush=True)
            del mine_keep, theirs_keep


if __name__ == "__main__":
    main()

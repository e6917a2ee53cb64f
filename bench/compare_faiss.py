#!/usr/bin/env python3
"""Side-by-side benchmark of vorlixdb_core and FAISS (faiss-cpu, the `bench` extra) on seeded
clustered data.

For each data set and each index family (IVFFlat, IVFSQ 8-bit, IVFPQ) it measures, for this
module over the thread-safe memory store and over RocksDB, and for FAISS with the same n_lists:
the upsert rate, the training time, and recall@10 against exact ground truth and queries per
second at n_probes 1, 8, 32 and adaptive (this module only). Ratios against FAISS are printed next
to each figure.

    python bench/compare_faiss.py                          # 100k x 128 and 100k x 768
    python bench/compare_faiss.py --sizes 20000x64 --queries 200   # a quick run

Install with `pip install .[bench]` (or scripts/install-deps.sh bench) first.
"""
import argparse
import os
import secrets
import shutil
import tempfile
import time

import numpy as np

import vorlixdb_core as vc

PROBES = [1, 8, 32, "adaptive"]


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


def module_config(family, dim, pq_dim):
    if family == "IVFFlat":
        return vc.IndexIVFFlat(dim)
    if family == "IVFSQ8":
        return vc.IndexIVFSQ(dim, sq_bits=8)
    return vc.IndexIVFPQ(dim, pq_dim, 8)


def run_module(store_kind, family, base, queries, truth, args):
    data_dir = None
    if store_kind == "rocksdb":
        data_dir = tempfile.mkdtemp(prefix="vorlix-bench-")
        store = vc.DBConfig("rocksdb", connection_string=data_dir)
    else:
        store = vc.DBConfig("threadsafememory")
    try:
        client = vc.Client("", store, store, store, cpu_threads=args.threads)
        dim = base.shape[1]
        index = client.create_index("bench-" + secrets.token_hex(4), secrets.token_bytes(32),
                                    module_config(family, dim, args.pq_dim or dim // 8))
        ids = np.arange(len(base), dtype=np.int64)

        def upsert():
            for start in range(0, len(base), args.batch):
                index.upsert(ids[start:start + args.batch], base[start:start + args.batch])

        upsert_s, _ = timed(upsert)
        train_s, _ = timed(lambda: index.train(n_lists=args.n_lists))
        row = {"upsert/s": len(base) / upsert_s, "train s": train_s}
        for probes in PROBES:
            n_probes = 0 if probes == "adaptive" else probes
            index.query_numpy(queries[:1], top_k=args.k, n_probes=n_probes, batch=True)  # warm caches
            seconds, found = timed(lambda: index.query_numpy(queries, top_k=args.k, n_probes=n_probes, batch=True))
            row[probes] = (recall_at(found, truth, args.k), len(queries) / seconds)
        index.delete_index()
        del index, client
        return row
    finally:
        if data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)


def run_faiss(family, base, queries, truth, args):
    import faiss

    faiss.omp_set_num_threads(args.threads)
    dim = base.shape[1]
    quantizer = faiss.IndexFlatL2(dim)
    if family == "IVFFlat":
        index = faiss.IndexIVFFlat(quantizer, dim, args.n_lists)
    elif family == "IVFSQ8":
        index = faiss.IndexIVFScalarQuantizer(quantizer, dim, args.n_lists, faiss.ScalarQuantizer.QT_8bit)
    else:
        index = faiss.IndexIVFPQ(quantizer, dim, args.n_lists, args.pq_dim or dim // 8, 8)
    train_s, _ = timed(lambda: index.train(base))
    upsert_s, _ = timed(lambda: index.add(base))
    row = {"upsert/s": len(base) / upsert_s, "train s": train_s}
    for probes in PROBES:
        if probes == "adaptive":
            row[probes] = None
            continue
        index.nprobe = probes
        seconds, (_, found) = timed(lambda: index.search(queries, args.k))
        row[probes] = (recall_at(found, truth, args.k), len(queries) / seconds)
    return row


def ratio(mine, theirs):
    return f"{mine / theirs:5.2f}x" if theirs else "    -"


def print_table(title, rows):
    print(f"\n{title}")
    header = f"{'index':8} {'store':16} {'upsert/s':>10} {'train s':>8}"
    for probes in PROBES:
        header += f" | {'np=' + str(probes):>8} {'rec@10':>6} {'QPS':>8}"
    print(header)
    print("-" * len(header))
    for (family, store), row in rows.items():
        reference = rows.get((family, "faiss"))
        line = f"{family:8} {store:16} {row['upsert/s']:10.0f} {row['train s']:8.2f}"
        for probes in PROBES:
            cell = row[probes]
            if cell is None:
                line += f" | {'':>8} {'-':>6} {'-':>8}"
                continue
            recall, qps = cell
            ref = reference[probes] if reference and reference is not row and reference[probes] else None
            line += f" | {ratio(qps, ref[1]) if ref else '':>8} {recall:6.3f} {qps:8.0f}"
        print(line)
    print("(np=N columns: QPS ratio against FAISS at the same n_probes, recall@10, queries per second;")
    print(" this module's upsert/s is into the untrained index and its train s includes re-ingesting every")
    print(" item; FAISS's upsert/s is add() after train(); FAISS has no adaptive probe count)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000x128,100000x768", help="comma-separated NxD data sets")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--n-lists", type=int, default=256)
    parser.add_argument("--pq-dim", type=int, default=0, help="PQ sub-vectors (default: dimension / 8)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--families", default="IVFFlat,IVFSQ8,IVFPQ")
    parser.add_argument("--stores", default="threadsafememory,rocksdb")
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()

    for size in args.sizes.split(","):
        n, dim = (int(v) for v in size.lower().split("x"))
        base, queries = clustered_data(n, dim, args.queries, args.seed)
        truth = exact_neighbours(base, queries, args.k)
        rows = {}
        for family in args.families.split(","):
            rows[(family, "faiss")] = run_faiss(family, base, queries, truth, args)
            for store in args.stores.split(","):
                rows[(family, store)] = run_module(store, family, base, queries, truth, args)
        print_table(f"{n} x {dim}, {args.queries} queries, n_lists {args.n_lists}, {args.threads} threads", rows)


if __name__ == "__main__":
    main()

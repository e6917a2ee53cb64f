#!/usr/bin/env python3
"""Deletes against upserts of the same items, through vorlixdb_core over RocksDB.

For each size, two fresh untrained IVFFlat indexes in one data directory:
  delete        upsert n items, then delete all n ids (one call, or calls of --delete-batch ids)
  delete_index  upsert n items, then delete_index
Each delete is printed as a ratio against the upsert of the same items in the same run, and the
per-item cost of the larger sizes against that of the first size (a ratio near 1 means linear).

    python bench/delete_bench.py                            # 100k
    python bench/delete_bench.py --sizes 100000,1000000     # the 1M figure too (slow)

Not run by CI.
"""
import argparse
import os
import secrets
import shutil
import tempfile
import time

import numpy as np

import vorlixdb_core as vc


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def fresh_index(client, dim):
    return client.create_index("d-" + secrets.token_hex(4), secrets.token_bytes(32), vc.IndexIVFFlat(dim))


def upsert_all(index, base, batch):
    ids = np.arange(len(base), dtype=np.int64)
    for start in range(0, len(base), batch):
        index.upsert(ids[start:start + batch], base[start:start + batch])


def delete_all(index, n, batch):
    ids = [str(i) for i in range(n)]
    step = batch or n
    for start in range(0, n, step):
        index.delete(ids[start:start + step])


def measure(client, base, args):
    n = len(base)
    index = fresh_index(client, base.shape[1])
    upsert_s = timed(lambda: upsert_all(index, base, args.batch))
    delete_s = timed(lambda: delete_all(index, n, args.delete_batch))
    probe = [str(i) for i in range(0, n, max(1, n // 16))]
    if index.get(probe):
        raise SystemExit("deleted items still read back")
    index.delete_index()

    index = fresh_index(client, base.shape[1])
    upsert2_s = timed(lambda: upsert_all(index, base, args.batch))
    delete_index_s = timed(index.delete_index)
    return upsert_s, delete_s, upsert2_s, delete_index_s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000", help="comma-separated item counts")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--delete-batch", type=int, default=0, help="ids per delete call (0: all in one)")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    print(f"RocksDB, IVFFlat untrained, dim {args.dim}, {args.threads} threads, "
          f"{args.batch} rows per upsert, {args.delete_batch or 'all'} ids per delete")
    print(f"{'items':>9} {'delete/upsert':>14} {'delete_index/upsert':>20} "
          f"{'delete per item vs first':>25} {'upsert/s':>10}")
    first = None
    for n in (int(s) for s in args.sizes.split(",") if s):
        base = rng.standard_normal((n, args.dim)).astype(np.float32)
        data_dir = tempfile.mkdtemp(prefix="vorlix-delete-")
        try:
            store = vc.DBConfig("rocksdb", connection_string=data_dir)
            client = vc.Client("", store, store, store, cpu_threads=args.threads)
            upsert_s, delete_s, upsert2_s, delete_index_s = measure(client, base, args)
            del client
        finally:
            shutil.rmtree(data_dir, ignore_errors=True)
        per_item = delete_s / n
        first = first or per_item
        print(f"{n:>9} {delete_s / upsert_s:>14.2f} {delete_index_s / upsert2_s:>20.2f} "
              f"{per_item / first:>25.2f} {n / upsert_s:>10.0f}")


if __name__ == "__main__":
    main()

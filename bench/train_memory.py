#!/usr/bin/env python3
"""Resident memory per stored vector of an IVFFlat index over the thread-safe memory store, after
its upserts and after train(), beside FAISS IndexIVFFlat holding the same rows.

Each figure comes from a fresh process (so that no run inherits another's heap), as the resident
memory (VmRSS of /proc/self/status) added since the data set was made, divided by the number of
rows:

  upserted   this module, after upserting every row into an untrained index
  trained    the same process after train(): the rebuild's temporary buffers are gone, so this
             should be no more than `upserted` plus the quantizers (n_lists x dim floats)
  trimmed    the same process after a further malloc_trim(0) (glibc): what the allocator still
             held of freed memory after train() returned
  faiss      FAISS train + add of the same rows, same n_lists and threads

    python bench/train_memory.py                      # 100,000 and 1,000,000 x 128
    python bench/train_memory.py --n 500000 --dim 128

Install with `pip install .[bench]` (or scripts/install-deps.sh bench) first.
"""
import argparse
import ctypes
import json
import os
import secrets
import subprocess
import sys

import numpy as np

from upsert_bench import clustered


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def trim():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def module_child(base, args):
    import vorlixdb_core as vc

    start = resident_bytes()
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store, cpu_threads=args.threads)
    index = client.create_index("m-" + secrets.token_hex(4), secrets.token_bytes(32),
                                vc.IndexIVFFlat(base.shape[1]))
    for first in range(0, len(base), args.batch):
        chunk = base[first:first + args.batch]
        index.upsert(np.arange(first, first + len(chunk), dtype=np.int64), chunk)
    upserted = resident_bytes() - start
    index.train(n_lists=args.n_lists)
    trained = resident_bytes() - start
    trim()
    trimmed = resident_bytes() - start
    assert index.is_trained()
    return {"upserted": upserted, "trained": trained, "trimmed": trimmed}


def faiss_child(base, args):
    import faiss

    faiss.omp_set_num_threads(args.threads)
    start = resident_bytes()
    index = faiss.IndexIVFFlat(faiss.IndexFlatL2(base.shape[1]), base.shape[1], args.n_lists)
    index.train(base)
    index.add(base)
    return {"faiss": resident_bytes() - start}


def run_child(side, n, args):
    command = [sys.executable, os.path.abspath(__file__), "--child", side, "--n", str(n),
               "--dim", str(args.dim), "--n-lists", str(args.n_lists), "--threads",
               str(args.threads), "--batch", str(args.batch), "--seed", str(args.seed)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, action="append",
                        help="rows (repeatable; default 100,000 and 1,000,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--n-lists", type=int, default=1024)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--child", choices=["module", "faiss"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = args.n or [100_000, 1_000_000]

    if args.child:
        base = clustered(sizes[0], args.dim, args.seed)
        figures = module_child(base, args) if args.child == "module" else faiss_child(base, args)
        print(json.dumps(figures))
        return

    print(f"IVFFlat x {args.dim}, n_lists {args.n_lists}, {args.threads} threads, thread-safe "
          f"memory store; resident bytes added per stored vector")
    print(f"{'rows':>10} {'upserted':>9} {'trained':>8} {'trimmed':>8} {'faiss':>6} "
          f"{'trained/upserted':>17} {'trained/faiss':>14}")
    for n in sizes:
        figures = run_child("module", n, args)
        figures.update(run_child("faiss", n, args))
        per = {k: v / n for k, v in figures.items()}
        print(f"{n:>10} {per['upserted']:>9.0f} {per['trained']:>8.0f} {per['trimmed']:>8.0f} "
              f"{per['faiss']:>6.0f} {per['trained'] / per['upserted']:>17.2f} "
              f"{per['trained'] / per['faiss']:>14.2f}", flush=True)


if __name__ == "__main__":
    main()

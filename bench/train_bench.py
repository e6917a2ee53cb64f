#!/usr/bin/env python3
"""Training and upsert of an IVFFlat index over the thread-safe memory store beside FAISS
IndexIVFFlat, measured in the same process on seeded clustered data.

  train    seconds of this module's train (read every item, k-means, re-ingest every item)
           against FAISS train + add of the same rows, with the peak resident memory each side
           adds per stored vector (FAISS: during train + add; this module: during its upsert and
           train, the stored items included)
  upsert   items/s of upserts into an untrained index and into the trained one, against FAISS
           add into its trained index

Rounds alternate the two sides; every figure is the best of the rounds.

    python bench/train_bench.py                       # 1,000,000 x 128, n_lists 1,024
    python bench/train_bench.py --n 100000 --rounds 3 # the same at 100k

Install with `pip install .[bench]` (or scripts/install-deps.sh bench) first.
"""
import argparse
import os
import secrets
import time

import numpy as np

import vorlixdb_core as vc
from compare_faiss import PeakMemory
from upsert_bench import clustered, timed


def faiss_figures(base, extra, args):
    """(train + add s, add items/s into the trained index, peak bytes added per stored vector)."""
    import faiss

    faiss.omp_set_num_threads(args.threads)
    with PeakMemory() as peak:
        index = faiss.IndexIVFFlat(faiss.IndexFlatL2(base.shape[1]), base.shape[1], args.n_lists)
        train_add_s = timed(lambda: (index.train(base), index.add(base)))
    add_rate = len(extra) / timed(lambda: index.add(extra))
    del index
    return train_add_s, add_rate, (peak.added or 0) / len(base)


def module_figures(base, extra, args):
    """(train s, untrained upsert items/s, trained upsert items/s, peak bytes per stored vector)."""
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store, cpu_threads=args.threads)
    index = client.create_index("t-" + secrets.token_hex(4), secrets.token_bytes(32),
                                vc.IndexIVFFlat(base.shape[1]))

    def upsert(rows, first_id):
        for start in range(0, len(rows), args.batch):
            chunk = rows[start:start + args.batch]
            index.upsert(np.arange(first_id + start, first_id + start + len(chunk), dtype=np.int64),
                         chunk)

    try:
        with PeakMemory() as peak:
            untrained_s = timed(lambda: upsert(base, 0))
            train_s = timed(lambda: index.train(n_lists=args.n_lists))
        trained_s = timed(lambda: upsert(extra, len(base)))
    finally:
        index.delete_index()
    return train_s, len(base) / untrained_s, len(extra) / trained_s, (peak.added or 0) / len(base)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="rows trained on")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--extra", type=int, default=100_000, help="rows upserted after training")
    parser.add_argument("--n-lists", type=int, default=1024)
    parser.add_argument("--batch", type=int, default=10000, help="rows per upsert call")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--no-faiss", dest="faiss", action="store_false",
                        help="this module only (for profiling)")
    args = parser.parse_args()

    data = clustered(args.n + args.extra, args.dim, args.seed)
    base, extra = data[:args.n], data[args.n:]
    best = {}
    for _ in range(args.rounds):
        figures = {}
        if args.faiss:
            figures["faiss t+a s"], figures["faiss add/s"], figures["faiss B/vec"] = \
                faiss_figures(base, extra, args)
        (figures["train s"], figures["untrained/s"], figures["trained/s"],
         figures["B/vec"]) = module_figures(base, extra, args)
        for name, value in figures.items():
            lower_is_better = name.endswith(" s") or name.endswith("B/vec")
            if name not in best or (value < best[name] if lower_is_better else value > best[name]):
                best[name] = value
        print("  round: " + ", ".join(f"{k} {v:.2f}" for k, v in figures.items()), flush=True)

    print(f"IVFFlat {args.n} x {args.dim}, n_lists {args.n_lists}, {args.threads} threads, "
          f"{args.batch} rows per upsert, {args.extra} rows upserted after training; best of "
          f"{args.rounds}")
    print(f"train {best['train s']:.2f} s", end="")
    if args.faiss:
        print(f" = {best['train s'] / best['faiss t+a s']:.2f}x FAISS train + add "
              f"({best['faiss t+a s']:.2f} s)", end="")
    print()
    print(f"peak memory per stored vector: {best['B/vec']:.0f} B", end="")
    print(f" (FAISS {best['faiss B/vec']:.0f} B)" if args.faiss else "")
    for name in ("untrained/s", "trained/s"):
        print(f"upsert into {'an untrained' if name[0] == 'u' else 'the trained'} index: "
              f"{best[name]:.0f} items/s", end="")
        print(f" = {best[name] / best['faiss add/s']:.2f}x FAISS add ({best['faiss add/s']:.0f}/s)"
              if args.faiss else "")
    print(f"trained / untrained upsert rate: {best['trained/s'] / best['untrained/s']:.2f}")


if __name__ == "__main__":
    main()

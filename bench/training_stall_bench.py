#!/usr/bin/env python3
"""How long writers that hold an index open stall after another process trained it.

Writer processes load an untrained index over Redis (their RAM caches filled) and upsert small
batches in a loop; the parent trains the index meanwhile. One run per index type: IVFFlat keeps
its stored rows through a training, IVFSQ rewrites them in its new form. Reported, per run:

  train        seconds of the training call in the parent
  steady       median seconds of one writer upsert before the training began (the reference)
  stall        the longest upsert among those that began after the training returned (the
               writers' catch-up with the rebuilt index), worst writer, and its ratio to steady
  first        seconds from the training's return until every writer finished an upsert begun
               after it

    VORLIX_TEST_REDIS_HOST=... VORLIX_TEST_REDIS_PORT=... python bench/training_stall_bench.py
    python bench/training_stall_bench.py --items 10000 --writers 2      # a quick run
    python bench/training_stall_bench.py --types ivfflat                # one type

The target: a stall under one second for 40,000 items and four writers.

Needs a Redis server (the test services: scripts/services/redis.sh); not run in CI.
"""
import argparse
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time

import numpy as np

import vorlixdb_core as vc

WRITER = r"""
import json, os, sys, time, numpy as np, vorlixdb_core as vc
roles, name, key, writer, ready, stop, dim, batch = json.loads(sys.argv[1])
client = vc.Client("", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
index = client.load_index(name, bytes(key))
rng = np.random.default_rng(writer)
open(ready, "w").close()
calls, n = [], 0
while not os.path.exists(stop):
    rows = rng.standard_normal((batch, dim)).astype(np.float32)
    ids = [f"w{writer}-{n + i}" for i in range(batch)]
    start = time.time()
    index.upsert(ids, rows)
    calls.append((start, time.time()))
    n += batch
print(json.dumps(calls))
"""


def redis_roles():
    host, port = os.environ.get("VORLIX_TEST_REDIS_HOST"), os.environ.get("VORLIX_TEST_REDIS_PORT")
    if not host:
        sys.exit("no Redis server: set VORLIX_TEST_REDIS_HOST and VORLIX_TEST_REDIS_PORT")
    conn = f"host:{host},port:{port},db:0"
    if os.environ.get("VORLIX_TEST_REDIS_USER"):
        conn += f",user:{os.environ['VORLIX_TEST_REDIS_USER']},password:{os.environ['VORLIX_TEST_REDIS_PASSWORD']}"
    table = "stall_" + secrets.token_hex(4)
    return [["redis", table, conn] for _ in range(3)]


TYPES = {"ivfflat": lambda dim: vc.IndexIVFFlat(dim), "ivfsq": lambda dim: vc.IndexIVFSQ(dim, 8)}


def run(args, kind):
    roles = redis_roles()
    key = secrets.token_bytes(32)
    name = "stall-" + secrets.token_hex(4)
    client = vc.Client("", *[vc.DBConfig(*r) for r in roles], cpu_threads=args.threads)
    index = client.create_index(name, key, TYPES[kind](args.dim))
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((64, args.dim)).astype(np.float32) * 4
    for start in range(0, args.items, 10_000):
        n = min(10_000, args.items - start)
        rows = centres[rng.integers(0, 64, n)] + rng.standard_normal((n, args.dim)).astype(np.float32)
        index.upsert([f"b{i}" for i in range(start, start + n)], rows.astype(np.float32))

    scratch = tempfile.mkdtemp(prefix="vorlix-stall-")
    stop = os.path.join(scratch, "stop")
    writers = []
    for w in range(args.writers):
        ready = os.path.join(scratch, f"ready{w}")
        spec = json.dumps([roles, name, list(key), w, ready, stop, args.dim, args.batch])
        writers.append((ready, subprocess.Popen([sys.executable, "-c", WRITER, spec],
                                                stdout=subprocess.PIPE, text=True)))
    while not all(os.path.exists(ready) for ready, _ in writers):
        time.sleep(0.05)
    time.sleep(args.settle)
    train_start = time.time()
    index.train(n_lists=args.n_lists)
    train_end = time.time()
    time.sleep(args.after)
    open(stop, "w").close()
    calls = [json.loads(p.communicate()[0]) for _, p in writers]
    index.delete_index()

    before = [e - s for per in calls for s, e in per if e < train_start]
    after = [[e - s for s, e in per if s >= train_end] for per in calls]
    first = [min((e for s, e in per if s >= train_end), default=float("nan")) - train_end
             for per in calls]
    steady = float(np.median(before)) if before else float("nan")
    stall = max((max(a) for a in after if a), default=float("nan"))
    print(f"{kind}: {args.items} items, {args.writers} writers, batches of {args.batch}, dim {args.dim}")
    print(f"  train   {train_end - train_start:8.2f} s")
    print(f"  steady  {steady:8.4f} s per writer upsert (median before the training)")
    print(f"  stall   {stall:8.3f} s longest upsert begun after the training "
          f"({stall / steady:.0f}x steady)")
    print(f"  first   {max(first):8.3f} s until every writer finished an upsert begun after it")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--items", type=int, default=40_000)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--dim", type=int, default=32)
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--n-lists", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--settle", type=float, default=2.0, help="seconds of writes before training")
    parser.add_argument("--after", type=float, default=5.0, help="seconds of writes after training")
    parser.add_argument("--types", default="ivfflat,ivfsq", help="comma-separated: ivfflat, ivfsq")
    args = parser.parse_args()
    for kind in args.types.split(","):
        run(args, kind.strip())


if __name__ == "__main__":
    main()

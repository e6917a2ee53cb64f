#!/usr/bin/env python3
"""Upsert rate, open (cache load) time and query rate of one IVFFlat index per storage location.

Compares the embedded RocksDB store with the server-backed stores that are configured through the
same environment variables the tests use (scripts/services/*.sh start local servers):
VORLIX_TEST_POSTGRES_DSN, VORLIX_TEST_REDIS_HOST/PORT[/USER/PASSWORD], VORLIX_TEST_S3_*.
Every figure is printed beside RocksDB's as a ratio.

    python bench/store_compare.py [--count 100000] [--dimension 128] [--queries 200]
"""
import argparse
import os
import secrets
import tempfile
import time
import uuid

import numpy as np

import vorlixdb_core as vc


def locations(data_dir):
    table = "bench_" + uuid.uuid4().hex[:8]
    yield "rocksdb", [("rocksdb", None, data_dir)] * 3
    if os.environ.get("VORLIX_TEST_POSTGRES_DSN"):
        dsn = os.environ["VORLIX_TEST_POSTGRES_DSN"]
        yield "postgres", [("postgres", table, dsn), ("postgres", table + "_config", dsn), ("postgres", table + "_items", dsn)]
    if os.environ.get("VORLIX_TEST_REDIS_HOST"):
        conn = f"host:{os.environ['VORLIX_TEST_REDIS_HOST']},port:{os.environ['VORLIX_TEST_REDIS_PORT']},db:0"
        if os.environ.get("VORLIX_TEST_REDIS_USER"):
            conn += f",user:{os.environ['VORLIX_TEST_REDIS_USER']},password:{os.environ['VORLIX_TEST_REDIS_PASSWORD']}"
        yield "redis", [("redis", table, conn)] * 3
    if os.environ.get("VORLIX_TEST_S3_ENDPOINT"):
        e = os.environ
        conn = (f"s3://{e['VORLIX_TEST_S3_BUCKET']}?endpoint={e['VORLIX_TEST_S3_ENDPOINT']}&region={e['VORLIX_TEST_S3_REGION']}"
                f"&access_key={e['VORLIX_TEST_S3_ACCESS_KEY']}&secret_key={e['VORLIX_TEST_S3_SECRET_KEY']}&prefix=bench/{uuid.uuid4().hex}/")
        yield "s3", [("s3", None, conn)] * 3


def measure(roles, vectors, queries, n_lists):
    key = secrets.token_bytes(32)
    name = "bench_" + uuid.uuid4().hex[:8]
    configs = [vc.DBConfig(*r) for r in roles]
    client = vc.Client("", *configs)
    index = client.create_index(name, key, vc.IndexIVFFlat(vectors.shape[1]))
    ids = [str(i) for i in range(len(vectors))]
    start = time.perf_counter()
    for s in range(0, len(vectors), 10_000):
        index.upsert(ids[s:s + 10_000], vectors[s:s + 10_000])
    upsert = len(vectors) / (time.perf_counter() - start)
    index.train(n_lists=n_lists)
    del index, client
    start = time.perf_counter()
    client = vc.Client("", *configs)
    index = client.load_index(name, key)
    open_time = time.perf_counter() - start
    start = time.perf_counter()
    index.query_numpy(queries, top_k=10, n_probes=8, batch=True)
    qps = len(queries) / (time.perf_counter() - start)
    index.delete_index()
    return upsert, open_time, qps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--dimension", type=int, default=128)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((256, args.dimension)).astype(np.float32) * 4
    vectors = (centres[rng.integers(0, 256, args.count)] + rng.standard_normal((args.count, args.dimension))).astype(np.float32)
    queries = np.ascontiguousarray(vectors[rng.integers(0, args.count, args.queries)] + 0.01, dtype=np.float32)
    n_lists = max(1, int(np.sqrt(args.count)))
    rows, base = [], None
    with tempfile.TemporaryDirectory() as data_dir:
        for label, roles in locations(data_dir):
            upsert, open_time, qps = measure(roles, vectors, queries, n_lists)
            base = base or (upsert, open_time, qps)
            rows.append((label, upsert, open_time, qps, upsert / base[0], open_time / base[1], qps / base[2]))
    print(f"{args.count} x {args.dimension} IVFFlat, {n_lists} lists, {args.queries} queries at n_probes 8")
    print(f"{'location':10} {'upsert/s':>10} {'open s':>8} {'QPS':>8} {'upsert/rocks':>13} {'open/rocks':>11} {'QPS/rocks':>10}")
    for r in rows:
        print(f"{r[0]:10} {r[1]:10.0f} {r[2]:8.2f} {r[3]:8.1f} {r[4]:13.2f} {r[5]:11.2f} {r[6]:10.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Quickstart: an encrypted IVFFlat index in a local RocksDB database.

Creates a client whose stores live in the embedded RocksDB database (by default under
$HOME/.vorlixdb/data), creates an index, upserts a few thousand vectors with metadata, trains the
index, queries it with and without a metadata filter, reads items back, deletes some, and finally
deletes the index again. Everything the database holds is encrypted with the index key, which
only this program knows.

    python examples/quickstart.py [--data-dir DIR] [--count N] [--dimension D]
"""
import argparse
import secrets

import numpy as np

import vorlixdb_core as vc

CATEGORIES = ["books", "music", "films", "games"]


def show(title, results):
    print(title)
    for hit in results:
        meta = hit["metadata"]
        print(f"  {hit['id']:>10}  distance {hit['distance']:8.4f}  {meta.get('category', '-'):6}  year {meta.get('year', '-')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", default=None, help="RocksDB data directory (default: $HOME/.vorlixdb/data)")
    # Training needs at least 10,000 vectors; with fewer the index stays untrained and is searched
    # exhaustively.
    parser.add_argument("--count", type=int, default=12000, help="number of vectors to store")
    parser.add_argument("--dimension", type=int, default=32, help="vector dimension")
    args = parser.parse_args()

    # One DBConfig per storage role; here all three roles share the embedded RocksDB database.
    store = vc.DBConfig("rocksdb", connection_string=args.data_dir)
    client = vc.Client("", store, store, store)

    # The index key encrypts everything stored for the index: keep it safe, it cannot be recovered.
    index_key = secrets.token_bytes(32)
    index_name = "quickstart-" + secrets.token_hex(4)
    index = client.create_index(index_name, index_key, vc.IndexIVFFlat(args.dimension))
    print(f"created index {index.index_name()!r}: {index.index_config()}")

    # Clustered vectors, each with a little metadata.
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((16, args.dimension)).astype(np.float32) * 4
    labels = rng.integers(0, len(centres), args.count)
    vectors = (centres[labels] + rng.standard_normal((args.count, args.dimension))).astype(np.float32)
    items = [
        {
            "id": f"item-{i}",
            "vector": vectors[i],
            "metadata": {"category": CATEGORIES[i % len(CATEGORIES)], "year": 1990 + i % 35},
            "contents": f"item number {i}",
        }
        for i in range(args.count)
    ]
    index.upsert(items)
    print(f"upserted {index.get_num_vectors()} vectors, {len(index.list_ids())} items stored")

    index.train(n_lists=32)
    print(f"trained: {index.is_trained()}, lists: {index.n_lists}")

    query = vectors[0] + 0.05
    show("nearest 5 to item-0:", index.query(query, top_k=5, n_probes=4))
    show(
        "nearest 5 books from 2010 on:",
        index.query(query, top_k=5, n_probes=8,
                    filters={"$and": [{"category": {"$eq": "books"}}, {"year": {"$gte": 2010}}]}),
    )

    fetched = index.get(["item-0", "item-1"], include=["metadata", "contents"])
    for item in fetched:
        print(f"get {item['id']}: metadata {item['metadata']}, contents {item['contents']!r}")

    index.delete(["item-0", "item-1"])
    print(f"after delete: {len(index.list_ids())} items stored; item-0 found again: "
          f"{any(hit['id'] == 'item-0' for hit in index.query(query, top_k=5, n_probes=4))}")

    index.delete_index()
    print(f"deleted index {index_name!r}")


if __name__ == "__main__":
    main()

"""delete_index is final: other objects of the index, busy in other threads while one object
deletes it, raise the one does-not-exist error from then on and write nothing, in their calls or
when they are released; the name then makes a fresh, empty, usable index in the process that
deleted it and in a new one. A training and a deletion exclude each other."""
import gc
import json
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip, roles_of

DIM = 8

PRELUDE = f"""
import gc, json, sys, threading, time, numpy as np, vorlixdb_core as vc
roles, name, key = json.loads(sys.argv[1])
key = bytes(key)
client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
GONE = "Index '" + name + "' does not exist at this location."
rng = np.random.default_rng(5)
def rows(n):
    return rng.standard_normal((n, {DIM})).astype(np.float32)
"""

# Six threads, each on its own object of a trained index, query, upsert, get and delete in turn
# while a seventh object deletes the index. Every call that began after delete_index returned must
# raise the one error; the threads' objects are released only after the index was made again.
RACE = """
index = client.create_index(name, key, vc.IndexIVFFlat(8))
index.upsert([f"b{i}" for i in range(10_000)], rows(10_000))
index.train(n_lists=16)
deleted, stop = threading.Event(), threading.Event()
objects, after, calls = [], set(), [0]
def work(t):
    own = client.load_index(name, key)
    objects.append(own)
    vectors = rows(20)
    i = 0
    while not stop.is_set():
        began_after = deleted.is_set()
        try:
            kind = i % 4
            if kind == 0:
                own.query(vectors[i % 20], top_k=3)
            elif kind == 1:
                own.upsert([f"t{t}-{i}"], vectors[i % 20:i % 20 + 1])
            elif kind == 2:
                own.get([f"b{i}", f"t{t}-{i - 3}"])
            else:
                own.delete([f"t{t}-{i - 2}"])
        except Exception as e:
            if began_after:
                after.add((type(e).__name__, str(e)))
        else:
            if began_after:
                after.add(("no error", ""))
        calls[0] += 1
        i += 1
threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
for t in threads:
    t.start()
while calls[0] < 60:
    time.sleep(0.01)
client.load_index(name, key).delete_index()
deleted.set()
time.sleep(0.5)
stop.set()
for t in threads:
    t.join()
again = client.create_index(name, key, vc.IndexIVFFlat(8))
empty = again.list_ids()
again.upsert(["n1"], rows(1))
objects.clear()
gc.collect()
again = client.load_index(name, key)
print(json.dumps({"after": sorted(after), "empty": empty, "ids": again.list_ids(),
                  "found": [h["id"] for h in again.query(rows(1)[0], top_k=3)],
                  "trained": again.is_trained()}))
"""

FRESH = """
index = client.load_index(name, key)
index.upsert(["n2"], rows(1))
print(json.dumps({"ids": sorted(index.list_ids()), "listed": client.list_indexes().count(name),
                  "found": sorted(h["id"] for h in index.query(rows(1)[0], top_k=3))}))
"""


def run(body, roles, name):
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, json.dumps([roles, name, list(KEY)])],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["rocksdb", "postgres", "redis"])
def test_index_deleted_under_busy_objects_is_made_again_fresh(kind, tmp_path):
    roles = roles_of(kind, tmp_path)
    name = "del_" + uuid.uuid4().hex[:8]
    race = run(RACE, roles, name)
    gone = f"Index '{name}' does not exist at this location."
    assert race["after"] == [["RuntimeError", gone]]
    assert race["empty"] == []
    assert race["ids"] == ["n1"] and race["found"] == ["n1"]
    assert race["trained"] is False
    # A new process sees the index made again, and nothing of the deleted one.
    fresh = run(FRESH, roles, name)
    assert fresh == {"ids": ["n1", "n2"], "listed": 1, "found": ["n1", "n2"]}


def test_an_object_released_after_the_deletion_writes_nothing_back(vc, tmp_path):
    """Over S3, where every stored object can be listed: a second object of the index, released
    after another object deleted it, leaves the deleted index's storage empty."""
    boto3 = pytest.importorskip("boto3")
    config_args = location_or_skip("s3", tmp_path)
    connection = config_args[2]
    prefix = connection.split("&prefix=")[1]
    s3 = boto3.client("s3", endpoint_url=os.environ["VORLIX_TEST_S3_ENDPOINT"],
                      region_name=os.environ["VORLIX_TEST_S3_REGION"],
                      aws_access_key_id=os.environ["VORLIX_TEST_S3_ACCESS_KEY"],
                      aws_secret_access_key=os.environ["VORLIX_TEST_S3_SECRET_KEY"])

    def stored():
        listed = s3.list_objects_v2(Bucket=os.environ["VORLIX_TEST_S3_BUCKET"], Prefix=prefix)
        return [o["Key"] for o in listed.get("Contents", [])]

    store = vc.DBConfig(*config_args)
    client = vc.Client("test-api-key", store, store, store, cpu_threads=1)
    first = client.create_index("released", KEY, vc.IndexIVFFlat(DIM))
    first.upsert(["a", "b"], np.ones((2, DIM), np.float32))
    second = client.load_index("released", KEY)
    assert sorted(second.list_ids()) == ["a", "b"]
    first.delete_index()
    assert stored() == []
    del second
    gc.collect()
    assert stored() == []

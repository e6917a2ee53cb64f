"""Removals on S3 shared by several processes: a removal made by one process is kept by the others'
later writes and seen by their later reads, the item contents included."""
import json
import subprocess
import sys
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

DIM = 4

# Opens the index in a process of its own and deletes the given ids, or prints what `get` returns
# for them as {id: contents}.
CHILD = """
import json, sys, vorlixdb_core as vc
connection, name, key, action, ids = json.loads(sys.argv[1])
config = vc.DBConfig("s3", None, connection)
index = vc.Client("test-api-key", config, config, config, cpu_threads=1).load_index(name, bytes(key))
if action == "delete":
    index.delete(ids)
else:
    print(json.dumps({item["id"]: item["contents"].decode() for item in index.get(ids)}))
"""


def in_another_process(connection, name, action, ids):
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([connection, name, list(KEY), action, ids])],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out) if action == "get" else None


def items(contents):
    return [{"id": item, "vector": np.full(DIM, i, dtype=np.float32), "contents": text.encode()}
            for i, (item, text) in enumerate(contents.items())]


def contents_of(index, ids):
    return {item["id"]: item["contents"].decode() for item in index.get(ids)}


@pytest.fixture
def s3_index(vc, tmp_path):
    config_args = location_or_skip("s3", tmp_path)
    config = vc.DBConfig(*config_args)
    client = vc.Client("test-api-key", config, config, config, cpu_threads=1)
    name = "removals_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, vc.IndexIVFFlat(DIM))
    index.upsert(items({"id1": "one", "id2": "two", "id3": "three"}))
    return config_args[2], name, index


def test_a_re_add_keeps_the_removal_of_another_process(s3_index):
    connection, name, index = s3_index
    index.delete(["id1"])
    in_another_process(connection, name, "delete", ["id2"])
    index.upsert(items({"id1": "one again"}))
    expected = {"id1": "one again", "id3": "three"}
    assert in_another_process(connection, name, "get", ["id1", "id2", "id3"]) == expected
    assert contents_of(index, ["id1", "id2", "id3"]) == expected
    assert sorted(index.list_ids()) == ["id1", "id3"]


def test_get_never_serves_what_another_process_removed(s3_index):
    connection, name, index = s3_index
    assert contents_of(index, ["id2"]) == {"id2": "two"}
    in_another_process(connection, name, "delete", ["id2"])
    assert index.get(["id2"]) == []
    assert contents_of(index, ["id1", "id3"]) == {"id1": "one", "id3": "three"}

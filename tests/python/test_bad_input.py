"""Input that the index cannot read back is refused where it comes in, and error texts carry the
error itself, not a Python traceback."""
import re
import sys

import numpy as np
import pytest

KEY = bytes(range(1, 33))
V = [1.0, 0.0, 0.0, 0.0]


def nested(depth):
    """Metadata of `depth` nested objects: {"d": {"d": ... {"d": 1}}}."""
    value = 1
    for _ in range(depth):
        value = {"d": value}
    return value


@pytest.fixture
def deep_encoding():
    """json.dumps of ~1,000 nested levels needs more than the default recursion limit."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10000)
    yield
    sys.setrecursionlimit(limit)


@pytest.fixture
def filled(vc, make_index):
    """An untrained index of dimension 4 holding two good items with metadata."""
    index = make_index(vc.IndexIVFFlat(4))
    index.upsert([
        {"id": "good-1", "vector": V, "metadata": {"colour": "red", "n": 1}},
        {"id": "good-2", "vector": [0.0, 1.0, 0.0, 0.0], "metadata": {"colour": "blue", "n": 2}},
    ])
    return index


def assert_still_usable(index):
    assert sorted(index.list_ids()) == ["good-1", "good-2"]
    assert [item["id"] for item in index.get(["good-1"])] == ["good-1"]
    assert {hit["id"] for hit in index.query(V, top_k=10)} == {"good-1", "good-2"}
    assert [hit["id"] for hit in index.query(V, top_k=10, filters={"colour": "blue"})] == ["good-2"]
    assert [hit["id"] for hit in index.query(V, top_k=10, filters={"n": {"$gte": 1}})] != []


POISON = [
    ("id not UTF-8", lambda ix: ix.upsert([{"id": b"\xff\xfe", "vector": V}]), "valid UTF-8"),
    ("id not UTF-8, array form", lambda ix: ix.upsert([b"ok", b"\xc0\xaf"], np.ones((2, 4), np.float32)), "valid UTF-8"),
    ("encoded surrogate id", lambda ix: ix.upsert([{"id": b"\xed\xa0\x80", "vector": V}]), "valid UTF-8"),
    ("lone surrogate in metadata", lambda ix: ix.upsert([{"id": "x", "vector": V, "metadata": {"s": "\ud800"}}]), "metadata"),
    ("lone surrogate as metadata key", lambda ix: ix.upsert([{"id": "x", "vector": V, "metadata": {"\udfff": 1}}]), "metadata"),
    ("integer beyond a double", lambda ix: ix.upsert([{"id": "x", "vector": V, "metadata": {"n": 10**400}}]), "metadata"),
    ("metadata nested 1,001 deep", lambda ix: ix.upsert([{"id": "x", "vector": V, "metadata": nested(1001)}]), "1000"),
]


@pytest.mark.parametrize("label, poison, text", POISON, ids=[p[0] for p in POISON])
def test_poisoning_items_are_refused_and_the_index_keeps_working(filled, deep_encoding, label, poison, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        poison(filled)
    assert_still_usable(filled)


def test_metadata_at_the_nesting_limit_is_stored_and_read_back(filled, deep_encoding):
    filled.upsert([{"id": "deep", "vector": [0.0, 0.0, 1.0, 0.0], "metadata": {"tag": "deep", "d": nested(999)}}])
    hits = filled.query([0.0, 0.0, 1.0, 0.0], top_k=10, filters={"tag": "deep"})
    assert [hit["id"] for hit in hits] == ["deep"]
    assert hits[0]["metadata"]["d"] == nested(999)


def test_ids_that_are_not_utf8_are_refused_by_get_and_delete(filled):
    with pytest.raises(ValueError, match="valid UTF-8"):
        filled.get([b"\xff"])
    with pytest.raises(ValueError, match="valid UTF-8"):
        filled.delete(["good-1", b"\xff"])
    assert_still_usable(filled)


def test_index_names_round_trip_through_listing(vc, client):
    for bad in (b"\xff\xfename", "odd\udcffname"):
        with pytest.raises(ValueError, match="Index name must be valid UTF-8"):
            client.create_index(bad, KEY)
    listed = client.list_indexes()
    assert "odd\udcffname" not in listed and "\udcff\udcfename" not in listed

    name = "índice-ü-日本-" + KEY.hex()[:6]
    client.create_index(name, KEY, vc.IndexIVFFlat(4))
    assert name in client.list_indexes()
    assert client.load_index(name, KEY).index_name() == name
    # A name that another program stored with bytes that are not UTF-8 is listed with surrogate
    # escapes; load_index takes it back in that form (here: no such index, so "not found").
    with pytest.raises(RuntimeError):
        client.load_index("odd\udcffname", KEY)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda ix: ix.upsert([{"id": "a", "vector": V, "metadata": {"x": {1, 2}}}]),
         "Item at index 0: 'metadata' holds a value of type set; metadata values must be str, int, float, bool, None, list or dict"),

        (lambda ix: ix.query(V, filters={"x": {1, 2}}),
         "Failed to serialize filters to JSON: the filter holds a value of type set; filter operands must be str, int, float, bool, None, list or dict"),
    ],
)
def test_values_json_cannot_hold_are_named_in_one_line(filled, call, expected):
    with pytest.raises(ValueError) as raised:
        call(filled)
    assert str(raised.value) == expected


def test_rocksdb_takes_its_directory_as_the_connection_string(vc, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    memory = vc.DBConfig("threadsafememory")
    wrong = vc.DBConfig("rocksdb", str(tmp_path / "data"))  # a path where the table name goes
    with pytest.raises(ValueError, match="connection string"):
        vc.Client("", wrong, memory, memory)
    assert list(home.iterdir()) == [] and not (tmp_path / "data").exists()

    right = vc.DBConfig("rocksdb", "ignored-table", str(tmp_path / "data"))
    client = vc.Client("", memory, right, memory)
    client.create_index("kept", KEY, vc.IndexIVFFlat(4))
    assert client.list_indexes() == ["kept"]
    assert (tmp_path / "data" / "config").is_dir() and list(home.iterdir()) == []

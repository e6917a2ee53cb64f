import re
import threading
import uuid

import numpy as np
import pytest

from conftest import KEY

NOT_LIST = "query_vectors must be a 1D or 2D NumPy array or List[List[float]], got "


@pytest.fixture(scope="module")
def index(vc, client):
    """IVFFlat, dimension 3: ids "0".."5" at (i, 0, 0) with metadata {"i": i, "even": ...}; "6"
    at (6, 0, 0) without metadata."""
    index = client.create_index("q-" + uuid.uuid4().hex, KEY, vc.IndexIVFFlat(3))
    items = [{"id": str(i), "vector": [float(i), 0.0, 0.0], "metadata": {"i": i, "even": i % 2 == 0}} for i in range(6)]
    items.append({"id": "6", "vector": [6.0, 0.0, 0.0]})
    index.upsert(items)
    return index


def ids(hits):
    return [hit["id"] for hit in hits]


@pytest.mark.parametrize(
    "query, expected",
    [
        (np.array([0.1, 0, 0], np.float32), ["0", "1"]),
        ([0.1, 0, 0], ["0", "1"]),
        (np.array([[0.1, 0, 0]], np.float32), ["0", "1"]),
        ([[0.1, 0, 0]], ["0", "1"]),
        ([np.array([0.1, 0, 0], np.float64)], ["0", "1"]),
        (np.array([[0.1, 0, 0], [4.9, 0, 0]], np.float32), [["0", "1"], ["5", "4"]]),
        ([[0.1, 0, 0], [4.9, 0, 0]], [["0", "1"], ["5", "4"]]),
        ([np.array([0.1, 0, 0], np.float32), np.array([5, 0, 0], np.int32)], [["0", "1"], ["5", "4"]]),
        # Views that are not C-contiguous are read through their strides.
        (np.asfortranarray([[0.1, 0, 0], [4.9, 0, 0]], np.float32), [["0", "1"], ["5", "4"]]),
        (np.array([[9, 9, 0.1, 9, 0, 9, 0]], np.float32)[0, 2::2], ["0", "1"]),
        (np.array([[4.9, 0, 0], [0.1, 0, 0]], np.float32)[::-1], [["0", "1"], ["5", "4"]]),
    ],
    ids=["1d", "flat-list", "2d-one-row", "one-row-list", "one-array-row", "2d", "rows", "array-rows", "fortran", "strided", "reversed"],
)
def test_query_vector_forms(index, query, expected):
    result = index.query(query, top_k=2)
    if isinstance(expected[0], list):
        assert [ids(hits) for hits in result] == expected
    else:
        assert ids(result) == expected


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(), ValueError, "Provide at least one: query_vectors or query_contents."),
        (dict(query_contents="text"), ValueError, "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index with an embedding model."),
        (dict(query_vectors=np.zeros(3, np.complex64)), TypeError, NOT_LIST + "numpy.ndarray"),
        (dict(query_vectors=(0.0, 0.0, 0.0)), TypeError, NOT_LIST + "tuple"),
        (dict(query_vectors=5.0), TypeError, NOT_LIST + "float"),
        (dict(query_vectors=np.zeros((1, 1, 3), np.float32)), ValueError, "query_vectors must be a 1D or 2D NumPy array, got a 3D array"),
        (dict(query_vectors=np.zeros((), np.float32)), ValueError, "query_vectors must be a 1D or 2D NumPy array, got a 0D array"),
        (dict(query_vectors=[]), ValueError, "Query vectors cannot be empty."),
        (dict(query_vectors=[[0.0, 0.0, 0.0], [0.0, 0.0]]), ValueError, "All rows must have the same number of columns"),
        (dict(query_vectors=[[0.0, 0.0], [0.0, 0.0, 0.0]]), ValueError, "All rows must have the same number of columns"),
        (dict(query_vectors=[0.0, 0.0]), ValueError, "The dimension of the vectors provided (2) doesn't match the index configuration (3)."),
        (dict(query_vectors=[0.0, float("nan"), 0.0]), ValueError, "Query vectors must not contain NaN or infinite values."),
        (dict(query_vectors=[["a", "b", "c"]]), TypeError, "query_vectors row 0 must be a sequence of numbers, but element 0 is str"),
        (dict(query_vectors=[0.0, 0.0, 0.0], filters={"i": {1, 2}}), ValueError, "Failed to serialize filters to JSON: "),
        (dict(query_vectors=[0.0, 0.0, 0.0], filters={"i": {"$near": 1}}), ValueError, "Unsupported operator: $near for field: i"),
        (dict(query_vectors=[0.0, 0.0, 0.0], filters=None), TypeError, "filters must be a dict, got NoneType"),
        (dict(query_vectors=[0.0, 0.0, 0.0], include="distance"), TypeError, "include must be a list of str, got str"),
        (dict(query_vectors=[0.0, 0.0, 0.0], top_k=-1), ValueError, "top_k cannot be negative, got -1"),
        (dict(query_vectors=[0.0, 0.0, 0.0], n_probes=-1), ValueError, "n_probes cannot be negative, got -1"),
    ],
)
def test_query_errors(index, kwargs, error, text):
    with pytest.raises(error, match=re.escape(text) if text else None) as raised:
        index.query(**kwargs)
    if text.endswith("."):
        assert str(raised.value) == text


@pytest.mark.parametrize("include", [[], ["metadata"], ["distance"], ["distance", "metadata", "distance", "metadata"], ("metadata",)])
def test_query_include_keeps_every_key(index, include):
    hits = index.query([2.0, 0.0, 0.0], top_k=3, include=include)
    assert ids(hits) in (["2", "1", "3"], ["2", "3", "1"])
    for hit in hits:
        assert list(hit) == ["id", "distance", "metadata"]
        assert isinstance(hit["distance"], float)
        expected = {"i": int(hit["id"]), "even": int(hit["id"]) % 2 == 0} if "metadata" in include else {}
        assert hit["metadata"] == expected
    assert hits[0]["distance"] == pytest.approx(0.0)


def test_query_filters_and_defaults(vc, client, index):
    assert ids(index.query([0.0, 0.0, 0.0], top_k=7, filters={"even": {"$eq": True}})) == ["0", "2", "4"]
    assert ids(index.query([6.0, 0.0, 0.0], top_k=3, filters={"$or": [{"i": {"$gte": 5}}, {"i": {"$lt": 1}}]})) == ["5", "0"]
    assert ids(index.query([6.0, 0.0, 0.0], top_k=2, filters={})) == ["6", "5"]
    # The item without metadata answers an unfiltered query with an empty dict.
    assert index.query([6.0, 0.0, 0.0], top_k=1)[0]["metadata"] == {}
    # Both given: the vector is used and no model is needed.
    assert ids(index.query([0.0, 0.0, 0.0], query_contents="ignored", top_k=1)) == ["0"]

    big = client.create_index("q-" + uuid.uuid4().hex, KEY, vc.IndexIVFFlat(2))
    big.upsert(np.arange(150), np.random.default_rng(1).standard_normal((150, 2)).astype(np.float32))
    assert len(big.query([0.0, 0.0])) == 100  # top_k None means 100
    assert len(big.query([0.0, 0.0], top_k=None, n_probes=None)) == 100


@pytest.mark.parametrize(
    "query",
    [
        np.zeros(3, np.float64),
        np.asfortranarray(np.zeros((2, 3), np.float32)),
        np.zeros((3, 6), np.float32)[:, ::2],
        [0.0, 0.0, 0.0],
        np.zeros(3, np.int32),
    ],
    ids=["float64", "fortran", "strided", "list", "int32"],
)
def test_query_numpy_takes_no_conversion(index, query):
    with pytest.raises(TypeError, match="^query_vectors must be a C-contiguous float32 NumPy array"):
        index.query_numpy(query, batch=query.ndim == 2 if isinstance(query, np.ndarray) else False)


def test_query_numpy_shapes_and_padding(index):
    single = index.query_numpy(np.array([4.9, 0, 0], np.float32), top_k=9)
    assert single.dtype == np.int64 and single.tolist() == [5, 4, 6, 3, 2, 1, 0, -1, -1]
    # A top_k beyond the 7 items and beyond 1,024 ids (up to the bound of 100,000) is cut to 1,024
    # ids, not allocated whole.
    huge = index.query_numpy(np.array([4.9, 0, 0], np.float32), top_k=100000)
    assert huge.shape == (1024,) and huge[:9].tolist() == single.tolist() and set(huge[9:]) == {-1}
    assert index.query_numpy(np.zeros((3, 3), np.float32), top_k=100000, batch=True).shape == (3, 1024)
    batch = index.query_numpy(np.array([[0.1, 0, 0], [4.9, 0, 0]], np.float32), top_k=2, batch=True)
    assert batch.shape == (2, 2) and batch.tolist() == [[0, 1], [5, 4]]
    assert index.query_numpy(np.array([[0.1, 0, 0]], np.float32), top_k=0, batch=True).shape == (1, 0)
    # Without batch, a two-dimensional array gives its first shape[0] values as one query.
    first_three = np.array([[4.9, 0.0], [0.0, 7.0], [7.0, 7.0]], np.float32)
    assert index.query_numpy(first_three, top_k=2).tolist() == [5, 4]
    # With batch, a three-dimensional array gives shape[0] queries of shape[1] values.
    assert index.query_numpy(np.array([[[0.1, 9], [0, 9], [0, 9]]], np.float32), top_k=1, batch=True).tolist() == [[0]]


@pytest.mark.parametrize(
    "query, batch, error, text",
    [
        (np.zeros((), np.float32), False, ValueError, "query_vectors must be a 1D array (2D with batch=True), got a 0D array"),
        (np.zeros((), np.float32), True, ValueError, "query_vectors must be a 1D array (2D with batch=True), got a 0D array"),
        (np.zeros(3, np.float32), True, ValueError, "query_vectors must be a 2D array with batch=True, got a 1D array"),
        (np.zeros((3, 0), np.float32), False, ValueError, "query_vectors holds fewer values than its first axes describe."),
        (np.zeros((1, 3, 0), np.float32), True, ValueError, "query_vectors holds fewer values than its first axes describe."),
        (np.zeros((0, 3), np.float32), True, ValueError, "Query vectors cannot be empty."),
        (np.zeros(2, np.float32), False, ValueError, "The dimension of the vectors provided (2) doesn't match the index configuration (3)."),
    ],
)
def test_query_numpy_errors(index, query, batch, error, text):
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        index.query_numpy(query, batch=batch)


def test_query_numpy_parses_ids_as_decimal_integers(vc, client):
    index = client.create_index("q-" + uuid.uuid4().hex, KEY, vc.IndexIVFFlat(1))
    texts = [" 42", "-7", "+5", "42abc", "99999999999999999999", "0x10", "9223372036854775807"]
    index.upsert(texts, np.arange(len(texts), dtype=np.float32).reshape(-1, 1))
    got = index.query_numpy(np.zeros(1, np.float32), top_k=len(texts) + 1)
    assert got.tolist() == [42, -7, 5, -1, -1, -1, 9223372036854775807, -1]


def test_concurrent_threads_on_one_index_see_consistent_results(vc, client):
    """Queries release the interpreter lock; the index's own lock keeps threads that share one
    index object from interleaving inside it."""
    index = client.create_index("q-" + uuid.uuid4().hex, KEY, vc.IndexIVFFlat(4))
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((300, 4)).astype(np.float32)
    index.upsert(np.arange(300), vectors)
    queries = vectors[:8] + 0.01
    expected = index.query_numpy(queries, top_k=5, batch=True)
    expected_hits = [ids(hits) for hits in index.query(queries, top_k=5)]
    failures = []

    def reader():
        try:
            for _ in range(15):
                assert np.array_equal(index.query_numpy(queries, top_k=5, batch=True), expected)
                assert [ids(hits) for hits in index.query(queries, top_k=5)] == expected_hits
        except Exception as e:  # reported by the main thread
            failures.append(e)

    def writer():
        try:
            for n in range(15):  # far from every query: never among the results
                index.upsert([f"far-{n}"], np.full((1, 4), 1000.0 + n, np.float32))
        except Exception as e:
            failures.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(index.list_ids()) == 315

import math
import re

import numpy as np
import pytest

from conftest import KEY

NOT_CONNECTED = "Not connected to any index. Please call `create_index()` or `load_index()` before calling this function."
INVALID_SINGLE = "Invalid arguments. Expected a list of dicts when passing a single argument."
INVALID_PAIR = (
    "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 np.ndarray) "
    "or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode."
)
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new "
    "index with an embedding model."
)


@pytest.fixture
def index2(vc, make_index):
    """An empty IVFFlat index of dimension 2."""
    return make_index(vc.IndexIVFFlat(2))


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda vc: vc.IndexIVF(8), dict(dimension=8, metric="euclidean", index_type="ivf", n_lists=1, pq_dim=0, pq_bits=0, sq_bits=0)),
        (lambda vc: vc.IndexIVFFlat(8), dict(dimension=8, metric="euclidean", index_type="ivfflat", n_lists=1, pq_dim=0, pq_bits=0, sq_bits=0)),
        (lambda vc: vc.IndexIVFPQ(8, 4, 6), dict(dimension=8, metric="euclidean", index_type="ivfpq", n_lists=1, pq_dim=4, pq_bits=6, sq_bits=0)),
        (lambda vc: vc.IndexIVFSQ(8, sq_bits=8), dict(dimension=8, metric="euclidean", index_type="ivfsq", n_lists=1, pq_dim=0, pq_bits=0, sq_bits=8)),
    ],
)
def test_descriptions(vc, make_index, make, expected):
    index = make_index(make(vc))
    config = index.index_config()
    assert config == expected
    assert list(config) == ["dimension", "metric", "index_type", "n_lists", "pq_dim", "pq_bits", "sq_bits"]
    assert (index.index_type(), index.n_lists, index.dimension, index.metric) == (
        expected["index_type"], expected["n_lists"], expected["dimension"], expected["metric"])
    assert index.is_trained() is False
    assert index.index_name().startswith("t-")
    with pytest.raises(AttributeError):
        index.dimension = 3


V = [1.0, 2.0]


@pytest.mark.parametrize(
    "items, error, text",
    [
        ([], ValueError, "arg1 is an empty list: there are no items to upsert."),
        (({"id": "a", "vector": V},), TypeError, INVALID_SINGLE),
        ([[("id", "a"), ("vector", V)]], TypeError, INVALID_SINGLE),
        ("abc", TypeError, INVALID_SINGLE),
        ([{"vector": V}], ValueError, "Each dictionary must contain an 'id' key."),
        ([{"id": "a", "vector": V}, {"id": "b"}], ValueError, "Item at index 1 is missing both 'vector' and 'contents' fields."),
        ([{"id": "a", "vector": V}, {"id": "b", "vector": V}, {"id": "c"}], ValueError, "Item at index 2 is missing both 'vector' and 'contents' fields."),
        # The first pass checks contents of every item before the second pass checks vectors.
        ([{"id": "a", "vector": V}, {"id": "b"}, {"id": "c", "contents": b"x"}], TypeError, "'contents' must be of `str` type for auto-embedding."),
        ([{"id": "a", "vector": V, "contents": 5}], TypeError, "Item at index 0: 'contents' must be of type `bytes` or `str`, got int"),
        ([{"id": "a", "contents": "some text"}], ValueError, NO_MODEL),
        ([{"id": "a", "vector": V}, {"id": "b", "vector": [1.0, 2.0, 3.0]}], ValueError, "All rows must have the same number of columns"),
        ([{"id": "a", "vector": [1.0, 2.0, 3.0]}], ValueError, "The dimension of the vectors provided (3) doesn't match the index configuration (2)."),
        ([{"id": "a", "vector": [1.0, math.nan]}], ValueError, "Vectors must not contain NaN or infinite values."),
        ([{"id": "a", "vector": V, "metadata": {"x": math.nan}}], ValueError, "Item at index 0: 'metadata' holds NaN or infinity, which JSON cannot hold"),
        ([{"id": "a", "vector": V, "metadata": {"x": [math.inf]}}], ValueError, "Item at index 0: 'metadata' holds NaN or infinity, which JSON cannot hold"),
        ([{"id": "a", "vector": V, "metadata": {"x": {1, 2}}}], ValueError, "Item at index 0: 'metadata' holds a value of type set"),
        ([{"id": "a", "vector": V, "metadata": 5}], TypeError, "Item at index 0: 'metadata' must be a dict, got int"),
        ([{"id": "a", "vector": ["x", "y"]}], TypeError, "Item at index 0: 'vector' must be a sequence of numbers, but element 0 is str"),
        ([{"id": "a", "vector": "xy"}], TypeError, "Item at index 0: 'vector' must be a sequence of numbers, got str"),
        ([{"id": "a", "vector": np.float32(1.0)}], TypeError, "Item at index 0: 'vector' must be a sequence of numbers, got numpy.float32"),
        ([{"id": "a", "vector": np.array(1.0)}], ValueError, "Item at index 0: 'vector' must be a sequence of numbers, got a 0-dimensional array"),
        ([{"id": 5, "vector": V}], TypeError, "Item at index 0: 'id' must be str or bytes, got int"),
        ([{"id": "a", "vector": V}, 7], TypeError, "Item at index 1 must be a dict, got int"),
        ([{"id": "a", "vector": V}, [("id", "b"), ("vector", V)]], TypeError, "Item at index 1 must be a dict, got list"),
    ],
)
def test_upsert_list_errors_write_nothing(index2, items, error, text):
    with pytest.raises(error, match=re.escape(text)):
        index2.upsert(items)
    assert index2.list_ids() == []


@pytest.mark.parametrize(
    "ids, vectors, error, text",
    [
        (["a"], [[1.0, 2.0]], TypeError, "Second argument must be a numpy array for vectors."),
        (["a"], np.zeros((1, 2), np.float64), TypeError, "vectors must be float32."),
        (["a"], np.zeros(2, np.float32), ValueError, "Expected a 2D array."),
        (["a"], np.zeros((1, 1, 2), np.float32), ValueError, "Expected a 2D array."),
        (np.zeros((1, 1), np.int64), np.zeros((1, 2), np.float32), ValueError, "ids array must be 1D."),
        (("a",), np.zeros((1, 2), np.float32), TypeError, INVALID_PAIR),
        (["a", "b"], np.zeros((1, 2), np.float32), ValueError, "Mismatch between the number of vectors and IDs."),
        ([], np.zeros((0, 2), np.float32), ValueError, "Vectors and IDs cannot be empty."),
        # An infinity in the last of several blocks of a large batch.
        (
            np.arange(140_000),
            np.vstack([np.zeros((139_999, 2)), [[0.0, np.inf]]]).astype(np.float32),
            ValueError,
            "Vectors must not contain NaN or infinite values.",
        ),
    ],
)
def test_upsert_array_errors(index2, ids, vectors, error, text):
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        index2.upsert(ids, vectors)
    assert index2.list_ids() == []


def test_upsert_arrays_reads_views_through_their_strides(vc, make_index):
    index = make_index(vc.IndexIVFFlat(3))
    base = np.arange(24, dtype=np.float32).reshape(4, 6)
    views = {
        "strided": base[:, ::2],                   # every other column
        "fortran": np.asfortranarray(base[:, :3]),
        "reversed": base[::-1, 3:],
        "transposed": np.ascontiguousarray(base[:3, :3]).T,
    }
    for n, (label, view) in enumerate(views.items()):
        assert not view.flags["C_CONTIGUOUS"], label
        ids = np.arange(len(view), dtype=np.int64) + 10 * n
        index.upsert(ids, view)
        got = {item["id"]: item["vector"] for item in index.get([str(i) for i in ids], include=["vector"])}
        for i, row in zip(ids, view):
            assert got[str(i)] == row.tolist(), label
    assert index.get_num_vectors() == 4 + 4 + 4 + 3


def test_upsert_of_a_batch_copied_in_several_blocks(vc, make_index):
    # 2.4 MB of floats: copied in blocks of 1 MiB by several threads, the last one partial.
    index = make_index(vc.IndexIVFFlat(600))
    vectors = np.random.default_rng(4).standard_normal((1000, 600)).astype(np.float32)
    index.upsert(np.arange(1000), vectors)
    picked = [0, 436, 437, 873, 874, 999]  # rows on both sides of each block boundary
    got = index.get([str(i) for i in picked], include=["vector"])
    assert [item["vector"] for item in got] == [vectors[i].tolist() for i in picked]


def test_upsert_list_of_dicts_with_contents_and_partial_metadata(vc, make_index):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert(
        [
            {"id": "a", "vector": np.array([1.0, 2.0]), "metadata": {"k": 1, "tags": ["x"]}, "contents": "text é"},
            {"id": "b", "vector": (3, 4), "contents": b"\x00\xff"},
            {"id": "c", "vector": np.array([5, 6], np.int32), "metadata": None},
            {"id": b"d", "vector": range(7, 9)},
        ]
    )
    items = {item["id"]: item for item in index.get(["a", "b", "c", "d", "missing"])}
    assert sorted(items) == ["a", "b", "c", "d"]
    assert list(items["a"]) == ["id", "vector", "contents", "metadata"]
    assert items["a"]["metadata"] == {"k": 1, "tags": ["x"]} and items["a"]["contents"] == "text é".encode()
    assert items["b"]["contents"] == b"\x00\xff" and items["b"]["metadata"] == {}
    assert items["c"]["metadata"] == {} and items["c"]["contents"] == b""
    assert [items[i]["vector"] for i in "abcd"] == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]]
    assert sorted(index.list_ids()) == ["a", "b", "c", "d"]


def test_upsert_ids_from_an_integer_array_and_replacement(vc, make_index):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert(np.array([7, 8], np.int64), np.array([[1, 1], [2, 2]], np.float32))
    index.upsert(["7"], np.array([[9, 9]], np.float32))
    assert sorted(index.list_ids()) == ["7", "8"]
    assert index.get(["7"], include=["vector"])[0]["vector"] == [9.0, 9.0]


@pytest.mark.parametrize(
    "ids",
    [
        np.array([-5, 0, 2**31 - 1], np.int32),
        np.array([-(2**63), 2**63 - 1], np.int64),
        np.array([0, 2**64 - 1], np.uint64),
        np.array([3, 200], np.uint8),
        np.array([1, 2], np.dtype(">i8")),   # not the machine's byte order
        np.arange(6, dtype=np.int64)[::2],   # a strided view
    ],
    ids=["int32", "int64", "uint64", "uint8", "big-endian", "strided"],
)
def test_upsert_array_ids_are_their_str(vc, make_index, ids):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert(ids, np.ones((len(ids), 2), np.float32))
    assert sorted(index.list_ids()) == sorted(str(i) for i in ids.tolist())


@pytest.mark.parametrize(
    "include, keys",
    [
        (["metadata", "vector", "metadata"], ["id", "metadata", "vector"]),
        (["contents"], ["id", "contents"]),
        ([], ["id"]),
        (("vector",), ["id", "vector"]),
    ],
)
def test_get_include(index2, include, keys):
    index2.upsert([{"id": "a", "vector": V, "metadata": {"m": True}, "contents": "c"}])
    (item,) = index2.get(["a"], include=include)
    assert list(item) == keys
    assert item["id"] == "a"
    if "metadata" in keys:
        assert item["metadata"] == {"m": True}
    if "vector" in keys:
        assert item["vector"] == V


def test_get_and_delete_argument_types(index2):
    for call in (lambda: index2.get("a"), lambda: index2.get(["a"], include="vector"), lambda: index2.delete("a"), lambda: index2.get([1])):
        with pytest.raises(TypeError):
            call()


def test_delete_list_ids_and_counts(vc, make_index):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert([{"id": i, "vector": [float(n), 0.0]} for n, i in enumerate("abc")])
    index.delete(["a", "zz"])
    assert sorted(index.list_ids()) == ["b", "c"]
    assert index.get(["a"]) == []
    assert index.get_num_vectors() == 3  # postings ever written
    assert [hit["id"] for hit in index.query([0.0, 0.0], top_k=3)] == ["b", "c"]


def test_train_arguments_and_too_few_vectors(index2):
    for bad, error in ((dict(n_lists=-1), ValueError), (dict(batch_size=-5), ValueError),
                       (dict(max_iters="10"), TypeError), (dict(tolerance="x"), TypeError)):
        with pytest.raises(error, match=next(iter(bad))):
            index2.train(**bad)
    index2.upsert([{"id": "a", "vector": V}])
    assert index2.train() is None
    assert index2.is_trained() is False  # fewer than 10,000 vectors: nothing to train


def test_training_an_ivf_index_once(vc, make_index):
    rng = np.random.default_rng(3)
    index = make_index(vc.IndexIVF(4))
    vectors = rng.standard_normal((10_000, 4)).astype(np.float32)
    index.upsert(np.arange(10_000), vectors)
    index.train(n_lists=8, max_iters=5)
    assert index.is_trained() and index.n_lists == 8
    assert index.query_numpy(vectors[0], top_k=5, n_probes=8).shape == (5,)
    with pytest.raises(RuntimeError, match="can only be trained once"):
        index.train(n_lists=8)


def every_method(index):
    return {
        "is_trained": lambda: index.is_trained(),
        "index_name": lambda: index.index_name(),
        "index_type": lambda: index.index_type(),
        "index_config": lambda: index.index_config(),
        "n_lists": lambda: index.n_lists,
        "dimension": lambda: index.dimension,
        "metric": lambda: index.metric,
        "delete_index": lambda: index.delete_index(),
        "get": lambda: index.get(["a"]),
        "train": lambda: index.train(),
        "upsert list": lambda: index.upsert([{"id": "b", "vector": V}]),
        "upsert text": lambda: index.upsert([{"id": "b", "contents": "text"}]),
        "upsert arrays": lambda: index.upsert(["b"], np.zeros((1, 2), np.float32)),
        "delete": lambda: index.delete(["a"]),
        "query_numpy": lambda: index.query_numpy(np.zeros(2, np.float32)),
        "query": lambda: index.query([0.0, 0.0]),
        "query text": lambda: index.query(query_contents="text"),
        "get_num_vectors": lambda: index.get_num_vectors(),
        "list_ids": lambda: index.list_ids(),
    }


def test_every_method_after_delete_index_raises_one_runtime_error(vc, make_index):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert([{"id": "a", "vector": V, "metadata": {"k": 1}}])
    index.delete_index()
    for label, call in every_method(index).items():
        with pytest.raises(RuntimeError) as raised:
            call()
        assert type(raised.value) is RuntimeError and str(raised.value) == NOT_CONNECTED, label


def test_every_method_of_an_index_deleted_through_another_object_raises_one_runtime_error(vc, client, make_index):
    index = make_index(vc.IndexIVFFlat(2))
    index.upsert([{"id": "a", "vector": V, "metadata": {"k": 1}}])
    name = index.index_name()
    client.load_index(name, KEY).delete_index()
    gone = f"Index '{name}' does not exist at this location."
    wrong = {}
    for label, call in every_method(index).items():
        if label in ("upsert text", "query text", "delete_index"):
            continue  # refused for the missing embedding model before any store is read; or last

        try:
            call()
            wrong[label] = "returned"
        except Exception as error:  # noqa: BLE001 - the type and text are what is checked
            if type(error) is not RuntimeError or str(error) != gone:
                wrong[label] = f"{type(error).__name__}: {error}"
    assert wrong == {}
    index.delete_index()  # nothing left to delete
    assert str(pytest.raises(RuntimeError, index.list_ids).value) == NOT_CONNECTED


def test_a_rebuild_under_way_is_one_runtime_error_from_every_read(vc, client, make_index):
    """Reads of another object meet a training's rebuild: each refusal is the same RuntimeError
    whichever read met it. Trainings are repeated (IVFFlat trains again) until every read met one,
    a bounded number of times."""
    import threading

    rng = np.random.default_rng(5)
    index = make_index(vc.IndexIVFFlat(8))
    vectors = rng.standard_normal((20_000, 8)).astype(np.float32)
    index.upsert(np.arange(len(vectors)), vectors)
    reader = client.load_index(index.index_name(), KEY)
    reads = {
        "query": lambda: reader.query(vectors[0], top_k=1),
        "get": lambda: reader.get(["0"]),
        "list_ids": lambda: reader.list_ids(),
    }
    met = {}
    for attempt in range(8):
        trainer = threading.Thread(target=lambda: index.train(n_lists=16 + attempt))
        trainer.start()
        while trainer.is_alive():
            for label, read in reads.items():
                try:
                    read()
                except Exception as error:  # noqa: BLE001 - the type is what is checked
                    if "being rebuilt" in str(error):
                        met.setdefault(label, set()).add(type(error))
                    else:
                        raise
        trainer.join()
        if len(met) == len(reads):
            break
    if not met:
        pytest.skip("no read met the rebuild on this machine")
    assert met == {label: {RuntimeError} for label in met}

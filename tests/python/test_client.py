import gc
import uuid

import numpy as np
import pytest

from conftest import KEY


def fresh_name():
    return "c-" + uuid.uuid4().hex


def test_client_settings_and_defaults(vc):
    store = vc.DBConfig("threadsafememory")
    cases = [
        (dict(), 0, vc.GPUConfig()),
        (dict(cpu_threads=None, gpu_config=None), 0, vc.GPUConfig()),
        (dict(cpu_threads=1, gpu_config=vc.GPUConfig(upsert=True)), 1, vc.GPUConfig(upsert=True)),
        (dict(cpu_threads=2, gpu_config=vc.GPUConfig(True, True)), 2, vc.GPUConfig(True, True)),
    ]
    for kwargs, threads, gpu in cases:
        client = vc.Client("", store, store, store, **kwargs)
        assert client.get_cpu_threads() == threads, kwargs
        assert client.get_gpu_config() == gpu, kwargs
        assert client.is_gpu_enabled() == (not gpu.none), kwargs
        assert client.get_gpu_config() is not client.get_gpu_config()
    for bad in (
        lambda: vc.Client("", "threadsafememory", store, store),
        lambda: vc.Client("", store, store, store, cpu_threads=1.5),
        lambda: vc.Client("", store, store, store, gpu_config=1),
    ):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        vc.EncryptedIndex()


class NoLength:
    def __getitem__(self, i):
        return 1


class BadLength:
    def __getitem__(self, i):
        return 1

    def __len__(self):
        raise ZeroDivisionError("length failed")


@pytest.mark.parametrize(
    "key",
    [
        KEY,
        bytearray(KEY),
        list(KEY),
        tuple(KEY),
        np.frombuffer(KEY, dtype=np.uint8),
        np.array(list(KEY), dtype=np.int64),
        [np.uint8(b) for b in KEY],
    ],
    ids=["bytes", "bytearray", "list", "tuple", "uint8-array", "int64-array", "numpy-scalars"],
)
def test_every_key_form_gives_the_same_key(vc, client, key):
    index_name = fresh_name()
    index = client.create_index(index_name, key, vc.IndexIVFFlat(2))
    index.upsert([{"id": "a", "vector": [1.0, 2.0]}])
    # Loading with the bytes form decrypts what was written with the other form.
    again = client.load_index(index_name, KEY)
    assert again.list_ids() == ["a"]


@pytest.mark.parametrize(
    "key, create_error, load_error, text",
    [
        (KEY[:31], ValueError, ValueError, "^index_key must be exactly 32 bytes$"),
        (KEY + b"x", ValueError, ValueError, "^index_key must be exactly 32 bytes$"),
        (list(KEY[:31]), ValueError, ValueError, "^index_key must be exactly 32 elements$"),
        (bytearray(33), ValueError, ValueError, "^index_key must be exactly 32 elements$"),
        # A wrong type is TypeError, a wrong value ValueError, from both calls alike.
        (None, TypeError, TypeError, "^index_key must be bytes, list, tuple, or array-like object with 32 elements, got NoneType$"),
        (7, TypeError, TypeError, "^index_key must be bytes, list, tuple, or array-like object with 32 elements, got int$"),
        (NoLength(), TypeError, TypeError, "^index_key must be bytes, list, tuple, or array-like object with 32 elements, got test_client.NoLength$"),
        ([256] + [1] * 31, ValueError, ValueError, "^index_key element 0 must be an int from 0 to 255, got 256$"),
        ([1] * 31 + [-1], ValueError, ValueError, "^index_key element 31 must be an int from 0 to 255, got -1$"),
        ([1.0] * 32, TypeError, TypeError, "^index_key element 0 must be an int from 0 to 255, got float$"),
        ("k" * 32, TypeError, TypeError, "^index_key must be bytes, list, tuple, or array-like object with 32 elements, not str"),
        (BadLength(), ZeroDivisionError, ZeroDivisionError, "^length failed$"),
    ],
)
def test_key_parsing_errors(vc, client, key, create_error, load_error, text):
    with pytest.raises(create_error, match=text):
        client.create_index(fresh_name(), key, vc.IndexIVFFlat(2))
    with pytest.raises(load_error, match=text):
        client.load_index(fresh_name(), key)


def test_an_all_zero_key_is_refused_by_index_creation(vc, client):
    with pytest.raises(ValueError, match="^Index key cannot be all zero bytes: use a random 32-byte key.$"):
        client.create_index(fresh_name(), bytes(32), vc.IndexIVFFlat(2))


def test_configuration_metric_and_logger_arguments(vc, client):
    default = client.create_index(fresh_name(), KEY)
    assert default.index_config() == dict(dimension=0, metric="euclidean", index_type="ivfsq", n_lists=1, pq_dim=0, pq_bits=0, sq_bits=16)
    cosine = client.create_index(fresh_name(), KEY, vc.IndexIVFFlat(4), metric="cosine")
    assert cosine.metric == "cosine" and cosine.index_type() == "ivfflat" and cosine.dimension == 4
    config = vc.IndexIVFPQ(8, 4, 6)
    pq = client.create_index(fresh_name(), KEY, config, embedding_model="", metric="squared_euclidean")
    assert pq.index_config() == dict(dimension=8, metric="squared_euclidean", index_type="ivfpq", n_lists=1, pq_dim=4, pq_bits=6, sq_bits=0)
    assert config.metric == "euclidean"  # the caller's configuration is copied, not changed
    with pytest.raises(ValueError, match="^Invalid distance metric: Cosine$"):
        client.create_index(fresh_name(), KEY, vc.IndexIVFFlat(4), metric="Cosine")
    with pytest.raises(TypeError):
        client.create_index(fresh_name(), KEY, "ivfflat")

    logger = vc.Logger.instance()
    name = fresh_name()
    client.create_index(name, KEY, vc.IndexIVFFlat(2), logger=logger).upsert([{"id": "a", "vector": [0.0, 1.0]}])
    assert client.load_index(name, KEY, logger=logger).list_ids() == ["a"]
    with pytest.raises(TypeError, match="^logger must be vorlixdb_core.Logger.instance.. or None, got str$"):
        client.create_index(fresh_name(), KEY, logger="console")
    with pytest.raises(TypeError, match="^logger must be vorlixdb_core.Logger.instance.. or None, got str$"):
        client.load_index(name, KEY, logger="console")


def test_creation_and_loading_failures(vc, client):
    name = fresh_name()
    client.create_index(name, KEY, vc.IndexIVFFlat(2))
    with pytest.raises(ValueError, match="already exists"):
        client.create_index(name, KEY, vc.IndexIVFFlat(2))
    for bad_name in ("", "x" * 256):
        with pytest.raises(ValueError):
            client.create_index(bad_name, KEY, vc.IndexIVFFlat(2))
    with pytest.raises(RuntimeError):
        client.load_index(fresh_name(), KEY)  # nothing stored under that name
    with pytest.raises(RuntimeError):
        client.load_index(name, bytes(range(2, 34)))  # another key
    memory = vc.DBConfig("memory")
    with pytest.raises(ValueError, match="^Memory location is not supported for loading an existing index.$"):
        vc.Client("", memory, memory, memory).load_index(name, KEY)


def test_an_index_keeps_its_client_alive(vc):
    store = vc.DBConfig("threadsafememory")

    def make():
        client = vc.Client("", store, store, store)
        return client.create_index(fresh_name(), KEY, vc.IndexIVFFlat(2))

    index = make()
    gc.collect()
    index.upsert([{"id": "a", "vector": [1.0, 1.0]}, {"id": "b", "vector": [5.0, 5.0]}])
    assert [hit["id"] for hit in index.query([1.0, 1.0], top_k=2)] == ["a", "b"]
    del index
    gc.collect()

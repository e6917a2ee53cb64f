"""Automatic embeddings: the failure paths through the stand-in package of tests/python/standin,
and the whole road once with the real all-MiniLM-L6-v2 model of the embeddings extra."""
import re
import sys
import uuid

import numpy as np
import pytest

from conftest import KEY

HINT = "To use automatic embedding functionality, please install the required dependency: pip install vorlixdb-core[embeddings]"


def create(client, **kwargs):
    return client.create_index("e-" + uuid.uuid4().hex, KEY, **kwargs)


def loads(standin):
    return [call[1] for call in standin.CALLS if call[0] == "load"]


def encodes(standin):
    return [call[1:] for call in standin.CALLS if call[0] == "encode"]


def test_create_index_takes_the_dimension_from_the_model(vc, client, standin):
    sq = create(client, embedding_model="dim=6")
    assert sq.index_config() == dict(dimension=6, metric="euclidean", index_type="ivfsq", n_lists=1, pq_dim=0, pq_bits=0, sq_bits=16)
    pq = create(client, index_config=vc.IndexIVFPQ(8, 4, 6), embedding_model="dim=12", metric="cosine")
    assert pq.index_config() == dict(dimension=12, metric="cosine", index_type="ivfpq", n_lists=1, pq_dim=4, pq_bits=6, sq_bits=0)
    flat = create(client, index_config=vc.IndexIVFFlat(3), embedding_model="dim=5")
    assert (flat.index_type(), flat.dimension) == ("ivfflat", 5)
    assert loads(standin) == ["dim=6", "dim=12", "dim=5"]
    assert all(call[2:] == ((), {}) for call in standin.CALLS if call[0] == "load")  # name only
    # The empty name is no model: nothing is loaded.
    assert create(client, embedding_model="").index_config()["dimension"] == 0
    assert len(loads(standin)) == 3


@pytest.mark.parametrize(
    "model, text",
    [
        ("dim=none", "Unable to determine embedding dimension for model: dim=none"),
        ("dim=-4", "Unable to determine embedding dimension for model: dim=-4"),
        ("load=fail", "Failed to load embedding model: OSError: no model at load=fail"),
    ],
)
def test_create_index_model_failures(client, standin, capfd, model, text):
    # pybind11 renders a Python error as its type, message and traceback.
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        create(client, embedding_model=model)
    if model == "load=fail":
        assert "Python Exception: OSError: no model at load=fail" in capfd.readouterr().err


def test_without_the_package(vc, client, no_embeddings_package):
    with pytest.raises(ValueError, match="^" + re.escape(HINT) + r"$"):
        create(client, embedding_model="any-model")
    create(client, index_config=vc.IndexIVFFlat(2))  # no model: works without the package


def test_upsert_embeds_texts_one_call_per_batch(client, standin):
    index = create(client, embedding_model="dim=4")
    index.upsert([{"id": "one", "contents": "first text"}])
    index.upsert(
        [
            {"id": "a", "contents": "alpha", "metadata": {"n": 1}},
            {"id": "v", "vector": [1.0, 2.0, 3.0, 4.0], "contents": "kept, not embedded"},
            {"id": "b", "contents": "beta"},
        ]
    )
    assert encodes(standin) == [("first text", {"convert_to_numpy": True}), (["alpha", "beta"], {"convert_to_numpy": True})]
    assert len(loads(standin)) == 2  # create_index, then the first upsert; the second reuses it
    got = {item["id"]: item for item in index.get(["one", "a", "v", "b"])}
    for name, text in (("one", "first text"), ("a", "alpha"), ("b", "beta")):
        assert got[name]["vector"] == pytest.approx(standin.vector_for(text, 4).tolist())
        assert got[name]["contents"] == text.encode()
    assert got["v"]["vector"] == [1.0, 2.0, 3.0, 4.0] and got["v"]["contents"] == b"kept, not embedded"
    assert got["a"]["metadata"] == {"n": 1}


@pytest.mark.parametrize("batch", ["float64", "fortran", "strided", "list"])
def test_batch_results_of_another_dtype_or_layout_are_converted(client, standin, batch):
    index = create(client, index_config=None, embedding_model=f"dim=4;batch={batch}")
    index.upsert([{"id": "a", "contents": "alpha"}, {"id": "b", "contents": "beta"}])
    for item in index.get(["a", "b"], include=["vector"]):
        text = {"a": "alpha", "b": "beta"}[item["id"]]
        assert item["vector"] == pytest.approx(standin.vector_for(text, 4).tolist())


@pytest.mark.parametrize(
    "model, items, text",
    [
        ("dim=4;batch=1d", 2, "Expected 2D array from batch encoding, got 1D"),
        ("dim=4;batch=extra_row", 2, "Mismatch between number of embeddings returned and texts provided."),
        ("dim=4;encode=error", 2, "Failed to process batch embeddings: RuntimeError: encoder broke"),
        ("dim=4;encode=error", 1, "Failed to process batch embeddings: RuntimeError: encoder broke"),
        ("dim=4;single=2d", 1, "The embedding model's encode result must be a sequence of numbers, but element 0 is numpy.ndarray"),
        ("dim=4;single=text", 1, "The embedding model's encode result must be a sequence of numbers, got str"),
    ],
)
def test_upsert_embedding_failures_write_nothing(vc, client, standin, model, items, text):
    index = create(client, index_config=vc.IndexIVFFlat(4), embedding_model=model)
    with pytest.raises(ValueError, match=re.escape(text)):
        index.upsert([{"id": f"t{i}", "contents": f"text {i}"} for i in range(items)])
    assert index.list_ids() == []


def test_bytes_contents_are_not_embedded(client, standin):
    index = create(client, embedding_model="dim=4")
    with pytest.raises(TypeError, match=re.escape("'contents' must be of `str` type for auto-embedding.")):
        index.upsert([{"id": "a", "contents": b"raw"}])
    assert encodes(standin) == []


def test_text_queries(client, standin):
    index = create(client, embedding_model="dim=4")
    index.upsert([{"id": t, "contents": t} for t in ("red", "green", "blue")])
    standin.CALLS.clear()
    hits = index.query(query_contents="green", top_k=3)
    assert [hit["id"] for hit in hits][0] == "green" and len(hits) == 3  # a flat list: one query
    assert loads(standin) == [] and encodes(standin) == [("green", {})]  # the upsert's model
    # The type test comes after the model is obtained: a fresh index object loads it first.
    fresh = client.load_index(index.index_name(), KEY)
    standin.CALLS.clear()
    with pytest.raises(TypeError, match=re.escape("'query_contents' must be of type `str` for auto-embedding.")):
        fresh.query(query_contents=b"green")
    assert loads(standin) == ["dim=4"]


def test_each_index_object_loads_its_model_once(client, standin):
    index = create(client, embedding_model="dim=4")
    other = client.load_index(index.index_name(), KEY)
    standin.CALLS.clear()
    for round_ in range(3):
        index.upsert([{"id": f"a{round_}", "contents": "alpha"}, {"id": f"b{round_}", "contents": "beta"}])
        index.query(query_contents="alpha", top_k=1)
        other.query(query_contents="beta", top_k=1)
    assert loads(standin) == ["dim=4", "dim=4"]  # one per index object
    assert len(encodes(standin)) == 9


@pytest.mark.parametrize(
    "model, error, text",
    [
        ("dim=4;encode=error", RuntimeError, "Failed to encode query_contents: RuntimeError: encoder broke"),
        ("dim=4;single=text", RuntimeError, "The embedding model's encode result must be a sequence of numbers, got str"),
        ("dim=4;single=2d", RuntimeError, "The embedding model's encode result must be a sequence of numbers, but element 0 is numpy.ndarray"),
    ],
)
def test_text_query_failures(client, standin, model, error, text):
    index = create(client, embedding_model=model)
    index.upsert([{"id": "a", "vector": [1.0, 2.0, 3.0, 4.0]}])
    with pytest.raises(error, match=re.escape(text)):
        index.query(query_contents="anything")


def test_text_query_without_the_package(vc, client, standin, monkeypatch):
    index = create(client, embedding_model="dim=4")
    index.upsert([{"id": "a", "vector": [1.0, 2.0, 3.0, 4.0]}])
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "sentence_transformers", None)
        with pytest.raises(RuntimeError, match="^" + re.escape(HINT) + "$"):
            index.query(query_contents="anything")
        with pytest.raises(ValueError, match="^" + re.escape(HINT) + "$"):
            index.upsert([{"id": "b", "contents": "text"}])


@pytest.mark.filterwarnings("error::FutureWarning")
def test_the_real_model_end_to_end(client, minilm_path):
    """all-MiniLM-L6-v2 from the embeddings extra, loaded offline by its folder."""
    index = create(client, embedding_model=minilm_path, metric="cosine")
    assert (index.dimension, index.index_type(), index.metric) == (384, "ivfsq", "cosine")
    sentences = {
        "cat": "A cat sleeps on the warm windowsill.",
        "stocks": "The stock market fell sharply after the announcement.",
        "pasta": "Boil the pasta for ten minutes, then drain it.",
        "rain": "Heavy rain is expected over the weekend.",
    }
    index.upsert([{"id": key, "contents": text, "metadata": {"topic": key}} for key, text in sentences.items()])
    index.upsert([{"id": "kitten", "contents": "A small kitten naps in the sun."}])
    hits = index.query(query_contents="Where is my cat napping?", top_k=3)
    assert hits[0]["id"] in ("cat", "kitten") and {h["id"] for h in hits[:2]} == {"cat", "kitten"}
    assert index.query(query_contents="How long do I cook spaghetti?", top_k=1)[0]["metadata"] == {"topic": "pasta"}
    stored = index.get(["rain"], include=["vector", "contents"])[0]
    assert len(stored["vector"]) == 384 and stored["contents"] == sentences["rain"].encode()

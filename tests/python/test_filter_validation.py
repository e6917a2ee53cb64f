"""Malformed filters are refused whole, before any item is read, on untrained and trained indexes
alike; well-formed filters keep their results. Quantizer settings that training refuses are
refused when the index is created or first sized, and nothing is stored."""
import uuid

import numpy as np
import pytest

from conftest import KEY

N_TRAINED = 10_000


def metadata(i):
    return {"i": i, "tag": "even" if i % 2 == 0 else "odd", "name": f"item {i}"}


def fill(index, n, with_metadata_up_to):
    vectors = np.random.default_rng(5).standard_normal((n, 2)).astype(np.float32)
    items = []
    for i in range(n):
        item = {"id": str(i), "vector": vectors[i].tolist()}
        if i < with_metadata_up_to:
            item["metadata"] = metadata(i)
        items.append(item)
    index.upsert(items)


@pytest.fixture(scope="module")
def indexes(vc, client):
    """label -> (index, number of items, n_probes reaching every list). Items "0".."n-1" carry
    metadata(i), except the last, which has none."""
    made = {}
    untrained = client.create_index("fv-" + uuid.uuid4().hex, KEY, vc.IndexIVFFlat(2))
    fill(untrained, 12, 11)
    made["untrained"] = (untrained, 12, None)
    for label, config in (("trained IVFFlat", vc.IndexIVFFlat(2)), ("trained IVF", vc.IndexIVF(2))):
        index = client.create_index("fv-" + uuid.uuid4().hex, KEY, config)
        fill(index, N_TRAINED, N_TRAINED - 1)
        index.train(n_lists=4, max_iters=5)
        assert index.is_trained()
        made[label] = (index, N_TRAINED, 4)
    return made


def query_ids(index, n, n_probes, filters):
    hits = index.query([0.0, 0.0], top_k=n, n_probes=n_probes, filters=filters)
    return {hit["id"] for hit in hits}


MALFORMED = [
    ({"$and": {"i": 1}}, "The value of $and must be an array of filters."),
    ({"$and": [None]}, "Each filter in the array of $and must be a JSON object."),
    ({"$or": [{"i": 1}, 5]}, "Each filter in the array of $or must be a JSON object."),
    ({"$not": None}, "The value of $not must be a filter (a JSON object)."),
    ({"i": {"$in": 1}}, "$in/$nin requires an array"),
    ({"$nor": [{"tag": {"$nin": "odd"}}]}, "$in/$nin requires an array"),
    ({"missing": {"$regex": "("}}, "Invalid regex pattern for field: missing\nError: missing closing"),
    ({"$or": [{"name": {"$regex": "["}}]}, "Invalid regex pattern for field: name\nError: missing"),
    ({"$and": [{"i": {"$gt": "5"}}]}, "Operator `$gt` for field: i requires a number."),
    ({"i": {"$exists": 1}}, "Operator `$exists` for field: i requires true or false."),
    ({"i": {"$type": "date"}}, "Unsupported type in $type operator: date"),
    ({"$and": [{"$where": 1}]}, "Unsupported operator: $where"),
    ({"$not": {"i": {"$near": 1}}}, "Unsupported operator: $near for field: i"),
    ({"$or": [{"i": None}]}, "cannot have an empty object or null as a value"),
]


@pytest.mark.parametrize("label", ["untrained", "trained IVFFlat", "trained IVF"])
def test_malformed_filters_are_refused_on_every_path(indexes, label):
    index, n, n_probes = indexes[label]
    for filters, phrase in MALFORMED:
        with pytest.raises(ValueError) as raised:
            index.query([0.0, 0.0], top_k=5, n_probes=n_probes, filters=filters)
        assert phrase in str(raised.value), (filters, str(raised.value))
        # The refusal changed nothing: the index answers as before.
        assert len(index.query([0.0, 0.0], top_k=3, n_probes=n_probes)) == 3


# Each filter with the items it selects; `m` is an item's metadata ({} for the item without).
WELL_FORMED = [
    ({"tag": "even"}, lambda m: m.get("tag") == "even"),
    ({"i": {"$in": [1, 2, 3]}}, lambda m: m.get("i") in (1, 2, 3)),
    ({"$and": [{"i": {"$gte": 4, "$lt": 8}}, {"tag": "odd"}]}, lambda m: 4 <= m.get("i", -1) < 8 and m["tag"] == "odd"),
    ({"$or": [{"i": {"$lt": 2}}, {"name": {"$regex": "^item 1[01]$"}}]}, lambda m: m.get("i", 99) < 2 or m.get("name") in ("item 10", "item 11")),
    ({"$not": {"tag": "odd"}}, lambda m: m.get("tag") != "odd"),
    ({"$nor": [{"i": {"$gt": 3}}]}, lambda m: m.get("i", 0) <= 3),
    ({"$and": [{}, {"i": {"$type": "number"}}, {"i": {"$lte": 5}}]}, lambda m: m.get("i", 99) <= 5),
    ({"i": {"$exists": False}}, lambda m: "i" not in m),
    ({"missing": {"$regex": "x"}}, lambda m: False),
]


def expected_ids(n, predicate):
    return {str(i) for i in range(n) if predicate(metadata(i) if i < n - 1 else {})}


@pytest.mark.parametrize("label", ["untrained", "trained IVFFlat"])
def test_well_formed_filters_select_exactly_the_matching_items(indexes, label):
    index, n, n_probes = indexes[label]
    for filters, predicate in WELL_FORMED:
        assert query_ids(index, n, n_probes, filters) == expected_ids(n, predicate), filters


def test_well_formed_filters_are_accepted_by_list_filtering(indexes):
    # A trained IVF index filters by lists only: every matching item is among the results.
    index, n, n_probes = indexes["trained IVF"]
    for filters, predicate in WELL_FORMED:
        assert expected_ids(n, predicate) <= query_ids(index, n, n_probes, filters), filters


@pytest.mark.parametrize(
    "make_config, phrase",
    [
        (lambda vc: vc.IndexIVFPQ(8, 3), "Vector dimension must be divisible by the number of subvectors."),
        (lambda vc: vc.IndexIVFPQ(8, 16), "pq_dim 16 does not divide the dimension 8."),
        (lambda vc: vc.IndexIVFPQ(8, 4, 0), "Invalid pq_bits value: 0. pq_bits must be between 1 and 16."),
        (lambda vc: vc.IndexIVFPQ(8, 4, 17), "Invalid pq_bits value: 17. pq_bits must be between 1 and 16."),
        (lambda vc: vc.IndexIVFSQ(8, 0), "Invalid sq_bits value: 0. Only 8 or 16 bits are supported"),
        (lambda vc: vc.IndexIVFSQ(8, 3), "Invalid sq_bits value: 3. Only 8 or 16 bits are supported"),
        (lambda vc: vc.IndexIVFSQ(None, 3), "Invalid sq_bits value: 3."),
    ],
)
def test_create_index_refuses_quantizer_settings_training_refuses(vc, client, make_config, phrase):
    name = "fv-" + uuid.uuid4().hex
    with pytest.raises(ValueError) as raised:
        client.create_index(name, KEY, make_config(vc))
    assert phrase in str(raised.value)
    assert name not in client.list_indexes()


def test_first_vectors_must_suit_the_product_quantizer(vc, client):
    # pq_dim given, dimension left to the first upsert: a dimension it cannot split is refused.
    index = client.create_index("fv-" + uuid.uuid4().hex, KEY, vc.IndexIVFPQ(None, 3))
    with pytest.raises(ValueError, match="Vector dimension must be divisible by the number of subvectors"):
        index.upsert(["a"], np.ones((1, 8), np.float32))
    assert index.get_num_vectors() == 0 and index.dimension == 0
    index.upsert(["a"], np.ones((1, 9), np.float32))
    assert index.dimension == 9 and index.list_ids() == ["a"]

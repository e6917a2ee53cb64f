"""The describing calls of an index object (is_trained, n_lists, index_config, dimension, ...)
answer from the stored state: after another object or process trained the index or fixed its
dimension they say so at once, not after the object's next data call."""
import numpy as np
import pytest

from test_index_coherence import BASE, DIM, KEY, N_LISTS, TYPES, config_of, filled_index, roles_of, run_child


def stored_description(index):
    return {"trained": index.is_trained(), "n_lists": index.n_lists, "config": index.index_config(),
            "dimension": index.dimension, "metric": index.metric, "type": index.index_type()}


@pytest.mark.parametrize("index_type", TYPES)
def test_second_object_describes_the_index_another_object_trained(vc, client, name, index_type):
    first = client.create_index(name, KEY, config_of(vc, index_type))
    first.upsert([f"v{i}" for i in range(len(BASE))], BASE)
    second = client.load_index(name, KEY)
    assert stored_description(second) == stored_description(first)
    assert not second.is_trained()

    first.train(n_lists=N_LISTS, max_iters=5)

    assert stored_description(second) == stored_description(first)
    assert second.is_trained()
    assert second.n_lists == N_LISTS and second.index_config()["n_lists"] == N_LISTS
    first.delete_index()


def test_second_object_sees_the_dimension_another_object_fixed(vc, client, name):
    first = client.create_index(name, KEY, vc.IndexIVFFlat(0))
    second = client.load_index(name, KEY)
    assert second.dimension == 0

    first.upsert(["a", "b"], np.ones((2, DIM), dtype=np.float32))

    assert second.dimension == DIM and second.index_config()["dimension"] == DIM
    first.delete_index()


def test_guarded_training_leaves_an_index_another_process_trained(vc, tmp_path):
    roles = roles_of("postgres", tmp_path)
    client, index, name = filled_index(vc, roles, "IVFFLAT")
    assert not index.is_trained()

    run_child(f"index.train(n_lists={N_LISTS}, max_iters=5)", roles, name)

    assert index.is_trained()
    assert index.n_lists == N_LISTS and index.index_config()["n_lists"] == N_LISTS
    # The usual guard does not train the trained index again with other lists.
    if not index.is_trained():
        index.train(n_lists=N_LISTS // 2, max_iters=5)
    assert index.n_lists == N_LISTS
    index.delete_index()

"""What a caller meets at the edges of each store: names the stores cannot keep, a missing index, a
wrong key, a PostgreSQL table named for every role, a RocksDB path with a NUL byte, a missing S3
bucket. Each refused call leaves the location as it was: its index still listed, read and
written."""
import os
import uuid

import numpy as np
import pytest

from test_list_indexes import KEY, location_or_skip

STORES = ["threadsafememory", "rocksdb", "postgres", "redis", "s3"]
OTHER_KEY = bytes(range(2, 34))


def _roles(config_args):
    """Index, config and items locations over one store; a SQL store keeps the config location's
    items in a table of its own."""
    roles = [list(config_args) for _ in range(3)]
    if config_args[0] == "postgres":
        roles[1][1] += "_config"
    return roles


def _client(vc, roles):
    return vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=1)


def _still_works(vc, client, name):
    """The index is listed, opened, read and written as before."""
    assert name in client.list_indexes()
    index = client.load_index(name, KEY)
    assert [item["id"] for item in index.get(["a"])] == ["a"]
    index.upsert([{"id": "b", "vector": np.ones(4, dtype=np.float32)}])
    assert sorted(index.list_ids()) == ["a", "b"]


@pytest.mark.parametrize("kind", STORES)
def test_refused_names_missing_index_and_wrong_key(vc, kind, tmp_path):
    client = _client(vc, _roles(location_or_skip(kind, tmp_path)))
    name = "edge_" + uuid.uuid4().hex[:8]
    index = client.create_index(name, KEY, vc.IndexIVFFlat(4))
    index.upsert([{"id": "a", "vector": np.arange(4, dtype=np.float32)}])
    del index
    before = sorted(client.list_indexes())

    for bad in ["nul\0name", "\0", name + "\0"]:
        with pytest.raises(ValueError, match="Index name cannot contain a NUL character"):
            client.create_index(bad, KEY, vc.IndexIVFFlat(4))
        with pytest.raises(ValueError, match="Index name cannot contain a NUL character"):
            client.load_index(bad, KEY)
    assert sorted(client.list_indexes()) == before

    missing = "missing_" + uuid.uuid4().hex[:8]
    with pytest.raises(RuntimeError) as err:
        client.load_index(missing, KEY)
    assert str(err.value) == f"Index '{missing}' does not exist at this location."

    with pytest.raises(RuntimeError) as err:
        client.load_index(name, OTHER_KEY)
    text = str(err.value)
    assert text.startswith("Decryption failed for "), text
    assert text.endswith(f": the given key does not open index '{name}'."), text

    _still_works(vc, client, name)


def test_rocksdb_path_with_nul_is_refused(vc, tmp_path):
    data = tmp_path / "data"
    with pytest.raises(ValueError, match="cannot contain a NUL character"):
        vc.Client("test-api-key", *[vc.DBConfig("rocksdb", None, str(data) + "\0tail")] * 3)
    assert not data.exists(), "the path cut short at the NUL was created"


def test_rocksdb_directory_removed_under_a_live_client_says_so(vc, tmp_path):
    """Every call that writes names the removed directory (StoreUnavailableError), at once and
    without retrying a write that cannot succeed; a new client of the path is refused alike."""
    import shutil
    data = tmp_path / "data"
    config = vc.DBConfig("rocksdb", None, str(data))
    client = vc.Client("test-api-key", config, config, config, cpu_threads=1)
    index = client.create_index("gone", KEY, vc.IndexIVFFlat(4))
    vectors = np.random.default_rng(0).standard_normal((10000, 4)).astype(np.float32)
    index.upsert(np.arange(len(vectors)), vectors)  # enough for a training

    shutil.rmtree(data)
    writes = {
        "upsert": lambda: index.upsert([{"id": "new", "vector": vectors[0]}]),
        "delete": lambda: index.delete(["1"]),
        "train": lambda: index.train(n_lists=2),
        "create_index": lambda: client.create_index("other", KEY, vc.IndexIVFFlat(4)),
        "delete_index": lambda: index.delete_index(),
        "new client": lambda: vc.Client("test-api-key", config, config, config),
    }
    for call, write in writes.items():
        with pytest.raises(vc.StoreUnavailableError) as err:
            write()
        assert "The RocksDB database directory was removed or replaced" in str(err.value), call
        assert "retries" not in str(err.value), call


OPEN_UNDER_CAPS = """
import resource, sys, numpy as np, vorlixdb_core as vc
config = vc.DBConfig("rocksdb", None, sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
for extra in (0, 8, 32, 64, 128, 256, 512):
    resource.setrlimit(resource.RLIMIT_AS, (size + extra * 2**20, hard))
    try:
        client = vc.Client("test-api-key", config, config, config, cpu_threads=1)
        outcome = "done"
    except MemoryError as e:
        outcome = "MemoryError" if "Failed to open RocksDB" in str(e) or not str(e) else str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    client = None
    print("outcome:", extra, outcome, flush=True)
# With the cap lifted the same process opens the index and answers.
client = vc.Client("test-api-key", config, config, config, cpu_threads=1)
index = client.load_index("capped", bytes(range(1, 33)))
print("found:", len(index.query_numpy(np.ones(8, np.float32), top_k=3)))
"""


def test_rocksdb_open_under_an_address_space_cap_is_a_clean_memory_error(vc, tmp_path):
    """Opening RocksDB databases (with table files to load) in a process whose address space is
    capped a little above its size: each Client() is made or fails with MemoryError naming the
    failed open, never an abort or a hang, and once the cap is lifted the process opens the index."""
    import subprocess
    import sys
    data = str(tmp_path / "data")
    config = vc.DBConfig("rocksdb", None, data)
    client = vc.Client("test-api-key", config, config, config, cpu_threads=1)
    index = client.create_index("capped", KEY, vc.IndexIVFFlat(8))
    for start in range(0, 30000, 10000):  # several memtables, so table files to open
        index.upsert(np.arange(start, start + 10000),
                     np.random.default_rng(start).standard_normal((10000, 8)).astype(np.float32))
    del index, client
    done = subprocess.run([sys.executable, "-c", OPEN_UNDER_CAPS, data], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [line.split(None, 2)[2] for line in done.stdout.splitlines()
                if line.startswith("outcome:")]
    assert len(outcomes) == 7 and set(outcomes) <= {"done", "MemoryError"}, done.stdout
    assert "MemoryError" in outcomes, done.stdout
    assert "found: 3" in done.stdout, done.stdout


def test_postgres_one_table_for_every_role(vc, tmp_path):
    config_args = location_or_skip("postgres", tmp_path)
    shared = vc.DBConfig(*config_args)
    for roles in ([shared, shared, shared],
                  [shared, shared, vc.DBConfig("threadsafememory")],
                  # The server folds unquoted names: one table for both spellings.
                  [vc.DBConfig("postgres", config_args[1].upper(), config_args[2]), shared,
                   vc.DBConfig("threadsafememory")]):
        with pytest.raises(ValueError, match="each role needs its own table"):
            vc.Client("test-api-key", *roles)

    # Nothing was made: the table can still become the config location's own.
    memory = vc.DBConfig("threadsafememory")
    client = vc.Client("test-api-key", memory, shared, memory)
    name = "pg_" + uuid.uuid4().hex[:8]
    client.create_index(name, KEY, vc.IndexIVFFlat(4)).upsert(
        [{"id": "a", "vector": np.arange(4, dtype=np.float32)}])
    assert client.list_indexes() == [name]

    # The same table reached through another spelling of the connection is refused by the store
    # that finds it in the other layout, before anything is written to it.
    other_spelling = config_args[2] + " application_name=edges"
    with pytest.raises(ValueError, match="each role needs its own table"):
        vc.Client("test-api-key", vc.DBConfig("postgres", config_args[1], other_spelling),
                  vc.DBConfig("postgres", config_args[1] + "_config", config_args[2]), memory)
    _still_works(vc, client, name)

    # Index and items locations may share one table: their rows are kept apart.
    data_table = config_args[1] + "_data"
    data = vc.DBConfig("postgres", data_table, config_args[2])
    config = vc.DBConfig("postgres", config_args[1] + "_cfg", config_args[2])
    both = vc.Client("test-api-key", data, config, data)
    index = both.create_index("shared_" + uuid.uuid4().hex[:8], KEY, vc.IndexIVFFlat(4))
    index.upsert([{"id": "x", "vector": np.ones(4, dtype=np.float32), "contents": b"body"}])
    assert index.get(["x"], include=["contents"])[0]["contents"] == b"body"


def test_missing_s3_bucket_is_named(vc, tmp_path):
    config_args = location_or_skip("s3", tmp_path)
    bucket = os.environ["VORLIX_TEST_S3_BUCKET"]
    missing = "no-such-bucket-" + uuid.uuid4().hex[:8]
    conn = config_args[2].replace(f"s3://{bucket}?", f"s3://{missing}?")
    with pytest.raises(Exception) as err:
        vc.Client("test-api-key", *[vc.DBConfig("s3", None, conn)] * 3)
    assert f"bucket '{missing}' does not exist" in str(err.value)
    assert "HTTP 404" not in str(err.value)

"""What a user meets at the edges of the module: a wrong argument is refused at the call that
brings it in, with a message that names the parameter and never pybind11's or the JSON library's
own text, and the index works normally afterwards. Calls that used to crash the process run in a
child process of their own."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import KEY

V = [1.0, 0.0, 0.0]
INTERNALS = ("Unable to cast", "incompatible function arguments", "PYBIND11", "pybind11", "json.exception",
             "JSON compliant", "not JSON serializable", "stoi", "std::", "parse_error", "unsized object",
             "dictionary update sequence", "invalid axis")


@pytest.fixture
def filled(vc, make_index):
    index = make_index(vc.IndexIVFFlat(3))
    index.upsert([{"id": "a", "vector": V, "metadata": {"flag": True}}, {"id": "b", "vector": [0.0, 1.0, 0.0]}])
    return index


def assert_usable(index):
    assert sorted(index.list_ids()) == ["a", "b"]
    assert [item["id"] for item in index.get(["a"])] == ["a"]
    assert index.query(V, top_k=1)[0]["id"] == "a"
    index.upsert([{"id": "c", "vector": [0.0, 0.0, 1.0]}])
    index.delete(["c"])


# (label, call on (vc, client, index), exception type, phrase of its text)
HOSTILE = [
    ("str key", lambda vc, c, ix: c.create_index("k", "k" * 32), TypeError, "index_key must be bytes"),
    ("key element out of range", lambda vc, c, ix: c.load_index("k", [300] * 32), ValueError, "index_key element 0 must be an int from 0 to 255, got 300"),
    ("bad logger", lambda vc, c, ix: c.create_index("k", KEY, logger=object()), TypeError, "logger must be vorlixdb_core.Logger.instance() or None, got object"),
    ("index_config of another type", lambda vc, c, ix: c.create_index("k", KEY, "ivfflat"), TypeError, "index_config must be an IndexConfig"),
    ("index_name not a str", lambda vc, c, ix: c.load_index(7, KEY), TypeError, "index_name must be str, got int"),
    ("cpu_threads beyond four per core", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("threadsafememory")] * 3, cpu_threads=10**6), ValueError, "cpu_threads must be from 0 to"),
    ("cpu_threads negative", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("threadsafememory")] * 3, cpu_threads=-1), ValueError, "cpu_threads must be from 0 to"),
    ("cpu_threads a str", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("threadsafememory")] * 3, cpu_threads="4"), TypeError, "cpu_threads must be an int or None, got str"),
    ("None ids in get", lambda vc, c, ix: ix.get([None]), TypeError, "ids must be a list of str, but ids element 0 is NoneType"),
    ("None ids in delete", lambda vc, c, ix: ix.delete(None), TypeError, "ids must be a list of str, got NoneType"),
    ("None id in an item", lambda vc, c, ix: ix.upsert([{"id": None, "vector": V}]), TypeError, "Item at index 0: 'id' must be str or bytes, got NoneType"),
    ("None id in a list of ids", lambda vc, c, ix: ix.upsert(["x", None], np.ones((2, 3), np.float32)), TypeError, "ids element 1 must be str or bytes, got NoneType"),
    ("float id array", lambda vc, c, ix: ix.upsert(np.array([1.5, 2.0]), np.ones((2, 3), np.float32)), ValueError, "ids array must hold integers"),
    ("bool id array", lambda vc, c, ix: ix.upsert(np.array([True, False]), np.ones((2, 3), np.float32)), ValueError, "got dtype bool"),
    ("complex id array", lambda vc, c, ix: ix.upsert(np.array([1j, 2j]), np.ones((2, 3), np.float32)), ValueError, "got dtype complex128"),
    ("object id array holding None", lambda vc, c, ix: ix.upsert(np.array(["x", None], object), np.ones((2, 3), np.float32)), ValueError, "got dtype object"),
    ("negative top_k", lambda vc, c, ix: ix.query(V, top_k=-1), ValueError, "top_k cannot be negative, got -1"),
    ("float n_probes", lambda vc, c, ix: ix.query(V, n_probes=1.5), TypeError, "n_probes must be an int, got float"),
    ("filter operand of the wrong type", lambda vc, c, ix: ix.query(V, filters={"flag": {"$exists": 1}}), ValueError, "`$exists` for field: flag requires true or false"),
    ("float64 array to query_numpy", lambda vc, c, ix: ix.query_numpy(np.ones(3)), TypeError, "got an array of dtype float64"),
    ("big-endian array to query_numpy", lambda vc, c, ix: ix.query_numpy(np.ones(3, ">f4")), TypeError, "in this machine's byte order"),
    ("train n_lists a str", lambda vc, c, ix: ix.train(n_lists="8"), TypeError, "n_lists must be an int, got str"),
    ("train tolerance a str", lambda vc, c, ix: ix.train(tolerance="x"), TypeError, "tolerance must be a number or None, got str"),
    ("api_key not a str", lambda vc, c, ix: vc.Client(5, *[vc.DBConfig("threadsafememory")] * 3), TypeError, "api_key must be str, got int"),
    ("location not a DBConfig", lambda vc, c, ix: vc.Client("", "threadsafememory", vc.DBConfig("threadsafememory"), vc.DBConfig("threadsafememory")), TypeError, "index_location must be a DBConfig, got str"),
    ("items location None", lambda vc, c, ix: vc.Client("", vc.DBConfig("threadsafememory"), vc.DBConfig("threadsafememory"), None), TypeError, "items_location must be a DBConfig, got NoneType"),
    ("gpu_config not a GPUConfig", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("threadsafememory")] * 3, gpu_config="cpu"), TypeError, "gpu_config must be a GPUConfig or None, got str"),
    ("index_name None", lambda vc, c, ix: c.create_index(None, KEY), TypeError, "index_name must be str, got NoneType"),
    ("embedding_model not a str", lambda vc, c, ix: c.create_index("k", KEY, embedding_model=5), TypeError, "embedding_model must be str or None, got int"),
    ("metric not a str", lambda vc, c, ix: c.create_index("k", KEY, metric=2), TypeError, "metric must be str or None, got int"),
    ("DBConfig location not a str", lambda vc, c, ix: vc.DBConfig(5), TypeError, "location must be str, got int"),
    ("GPUConfig flag not a bool", lambda vc, c, ix: vc.GPUConfig(upsert="yes"), TypeError, "upsert must be a bool, got str"),
    ("log message not a str", lambda vc, c, ix: vc.Logger.instance().info(5), TypeError, "message must be str, got int"),
    ("log level not a str", lambda vc, c, ix: vc.Logger.instance().configure(None), TypeError, "level must be str, got NoneType"),
    ("DBConfig connection_string not a str", lambda vc, c, ix: vc.DBConfig("redis", "t", {"host": "h"}), TypeError, "connection_string must be str or None, got dict"),
    ("dimension a str", lambda vc, c, ix: vc.IndexIVFFlat("3"), TypeError, "dimension must be an int, got str"),
    ("pq_bits a float", lambda vc, c, ix: vc.IndexIVFPQ(8, 2, 8.0), TypeError, "pq_bits must be an int, got float"),
    ("sq_bits negative", lambda vc, c, ix: vc.IndexIVFSQ(8, -8), ValueError, "sq_bits cannot be negative, got -8"),
    ("Redis port not a number", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("redis", "t", "host:127.0.0.1,port:abc,db:0")] * 3), ValueError, "Invalid Redis port value (not a number): abc"),
    # Flags: a bool (or a NumPy bool, an int), never a str.
    ("greedy a str", lambda vc, c, ix: ix.query(V, greedy="yes"), TypeError, "greedy must be a bool, got str"),
    ("query_numpy batch a str", lambda vc, c, ix: ix.query_numpy(np.ones(3, np.float32), batch="x"), TypeError, "batch must be a bool, got str"),
    ("query_numpy greedy a list", lambda vc, c, ix: ix.query_numpy(np.ones(3, np.float32), greedy=[]), TypeError, "greedy must be a bool, got list"),
    # Counts out of range: ValueError with the bound.
    ("negative n_probes", lambda vc, c, ix: ix.query(V, n_probes=-2), ValueError, "n_probes cannot be negative, got -2"),
    ("negative top_k to query_numpy", lambda vc, c, ix: ix.query_numpy(np.ones(3, np.float32), top_k=-1), ValueError, "top_k cannot be negative, got -1"),
    ("top_k beyond 64 bits", lambda vc, c, ix: ix.query(V, top_k=2**64), ValueError, "top_k must be at most 100000, got 18446744073709551616"),
    ("top_k beyond the bound", lambda vc, c, ix: ix.query(V, top_k=2**31), ValueError, "top_k must be at most 100000, got 2147483648"),
    ("top_k beyond the bound to query_numpy", lambda vc, c, ix: ix.query_numpy(np.ones(3, np.float32), top_k=100001), ValueError, "top_k must be at most 100000, got 100001"),
    ("n_lists 0", lambda vc, c, ix: ix.train(n_lists=0), ValueError, "n_lists must be at least 1, got 0"),
    ("batch_size 0", lambda vc, c, ix: ix.train(batch_size=0), ValueError, "batch_size must be at least 1, got 0"),
    ("max_memory 0", lambda vc, c, ix: ix.train(max_memory=0), ValueError, "max_memory must be at least 1, got 0"),
    ("tolerance NaN", lambda vc, c, ix: ix.train(tolerance=float("nan")), ValueError, "tolerance must be a finite number of at least 0, got nan"),
    ("tolerance negative", lambda vc, c, ix: ix.train(tolerance=-1), ValueError, "tolerance must be a finite number of at least 0, got -1.0"),
    ("negative n_lists", lambda vc, c, ix: ix.train(n_lists=-1), ValueError, "n_lists cannot be negative, got -1"),
    ("n_lists beyond the lists supported", lambda vc, c, ix: ix.train(n_lists=2**31), ValueError, "n_lists must be at most 2147483647, got 2147483648"),
    ("negative max_iters", lambda vc, c, ix: ix.train(max_iters=-5), ValueError, "max_iters cannot be negative, got -5"),
    ("negative dimension", lambda vc, c, ix: vc.IndexIVFFlat(-3), ValueError, "dimension cannot be negative, got -3"),
    # The shape of a call: Python's own words, naming the method and the argument.
    ("misspelt train keyword", lambda vc, c, ix: ix.train(nlist=4), TypeError, "train() got an unexpected keyword argument 'nlist'"),
    ("misspelt query keyword", lambda vc, c, ix: ix.query(V, topk=3), TypeError, "query() got an unexpected keyword argument 'topk'"),
    ("misspelt Client keyword", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("threadsafememory")] * 3, threads=2), TypeError, "Client() got an unexpected keyword argument 'threads'"),
    ("misspelt config keyword", lambda vc, c, ix: vc.IndexIVFFlat(dim=3), TypeError, "IndexIVFFlat() got an unexpected keyword argument 'dim'"),
    ("keyword holding a lone surrogate", lambda vc, c, ix: ix.train(**{"n\udc80": 1}), TypeError, "train() got an unexpected keyword argument 'n\\udc80'"),
    ("argument given twice", lambda vc, c, ix: ix.query(V, None, 3, top_k=3), TypeError, "query() got multiple values for argument 'top_k'"),
    ("too many arguments", lambda vc, c, ix: ix.train(1, 2, 3, 4, 5, 6), TypeError, "train() takes at most 5 arguments (6 given)"),
    ("arguments to a method that takes none", lambda vc, c, ix: ix.list_ids(1), TypeError, "list_ids() takes no arguments (1 given)"),
    ("required argument missing", lambda vc, c, ix: ix.query_numpy(), TypeError, "query_numpy() missing required argument 'query_vectors'"),
    ("method taken from the class", lambda vc, c, ix: vc.EncryptedIndex.list_ids(5), TypeError, "list_ids() must be called on an instance of EncryptedIndex, got int"),
    # Item contents: the item's position and the field.
    ("text contents with a lone surrogate", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "contents": "x\ud800"}]), ValueError, "Item at index 0: 'contents' is not valid UTF-8"),
    ("metadata holding NaN", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V}, {"id": "t", "vector": V, "metadata": {"x": float("nan")}}]), ValueError, "Item at index 1: 'metadata' holds NaN or infinity"),
    ("metadata holding infinity in a list", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "metadata": {"x": [float("-inf")]}}]), ValueError, "Item at index 0: 'metadata' holds NaN or infinity"),
    ("metadata holding bytes", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "metadata": {"x": b"raw"}}]), ValueError, "Item at index 0: 'metadata' holds a value of type bytes"),
    ("metadata not a dict", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "metadata": 5}]), TypeError, "Item at index 0: 'metadata' must be a dict, got int"),
    ("metadata holding itself", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "metadata": (lambda d: d.update(me=d) or d)({})}]), ValueError, "Item at index 0: 'metadata' holds itself"),
    # Filter operands.
    ("filter operand NaN", lambda vc, c, ix: ix.query(V, filters={"n": {"$gt": float("nan")}}), ValueError, "Failed to serialize filters to JSON: the filter holds NaN or infinity"),
    ("filter operand infinity", lambda vc, c, ix: ix.query(V, filters={"n": float("inf")}), ValueError, "Failed to serialize filters to JSON: the filter holds NaN or infinity"),
    ("filter operand bytes", lambda vc, c, ix: ix.query(V, filters={"n": b"1"}), ValueError, "Failed to serialize filters to JSON: the filter holds a value of type bytes"),
    # Names of fields to include.
    ("unknown include name in get", lambda vc, c, ix: ix.get(["a"], include=["vectors"]), ValueError, "include holds 'vectors', which is not 'vector', 'contents' or 'metadata'"),
    ("query include name of get", lambda vc, c, ix: ix.query(V, include=["distance", "vector"]), ValueError, "include holds 'vector', which is not 'distance' or 'metadata'"),
    # A wrong type is TypeError and a wrong value ValueError, whichever call meets it.
    ("index_key None", lambda vc, c, ix: c.create_index("k", None), TypeError, "index_key must be bytes, list, tuple, or array-like object with 32 elements, got NoneType"),
    ("index_key None to load_index", lambda vc, c, ix: c.load_index("k", None), TypeError, "index_key must be bytes, list, tuple, or array-like object with 32 elements, got NoneType"),
    ("logger a str", lambda vc, c, ix: c.load_index("k", KEY, logger="x"), TypeError, "logger must be vorlixdb_core.Logger.instance() or None, got str"),
    ("item id an int", lambda vc, c, ix: ix.upsert([{"id": 5, "vector": V}]), TypeError, "Item at index 0: 'id' must be str or bytes, got int"),
    ("item vector of str", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": ["a", "b", "c"]}]), TypeError, "Item at index 0: 'vector' must be a sequence of numbers, but element 0 is str"),
    ("item vector a 0-d array", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": np.array(1.0)}]), ValueError, "Item at index 0: 'vector' must be a sequence of numbers, got a 0-dimensional array"),
    ("item contents an int", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V, "contents": 5}]), TypeError, "Item at index 0: 'contents' must be of type `bytes` or `str`, got int"),
    ("item not a dict", lambda vc, c, ix: ix.upsert([{"id": "s", "vector": V}, ["id", "t"]]), TypeError, "Item at index 1 must be a dict, got list"),
    ("query of str", lambda vc, c, ix: ix.query(["a"] * 3), TypeError, "query_vectors must be a sequence of numbers, but element 0 is str"),
    ("query_numpy of a 0-d array", lambda vc, c, ix: ix.query_numpy(np.zeros((), np.float32)), ValueError, "query_vectors must be a 1D array (2D with batch=True), got a 0D array"),
    ("query without vectors", lambda vc, c, ix: ix.query(), ValueError, "Provide at least one: query_vectors or query_contents."),
    ("Redis without port", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("redis", "t", "host:127.0.0.1,db:0")] * 3), ValueError, "Missing Redis key: 'port'"),
    ("Redis without host", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("redis", "t", "port:6379,db:0")] * 3), ValueError, "Missing Redis key: 'host'"),
    ("Redis db not a number", lambda vc, c, ix: vc.Client("", *[vc.DBConfig("redis", "t", "host:127.0.0.1,port:6379,db:x")] * 3), ValueError, "Invalid Redis DB value (not a number): x"),
    ("filter key with a lone surrogate", lambda vc, c, ix: ix.query(V, filters={"\ud800": 1}), ValueError, "Failed to serialize filters to JSON: the filter holds a str that is not valid UTF-8 (a lone surrogate)"),
    ("$regex with a lone surrogate", lambda vc, c, ix: ix.query(V, filters={"flag": {"$regex": "\udc00"}}), ValueError, "Failed to serialize filters to JSON: the filter holds a str that is not valid UTF-8 (a lone surrogate)"),
    ("log file in a missing folder", lambda vc, c, ix: vc.Logger.instance().configure("error", to_file=True, file_path="/nonexistent/x.log"), ValueError, "file_path cannot be opened for appending: /nonexistent/x.log"),
    # The true cause.
    ("no items", lambda vc, c, ix: ix.upsert([]), ValueError, "arg1 is an empty list: there are no items to upsert."),
    ("all-zero key", lambda vc, c, ix: c.create_index("k", bytes(32)), ValueError, "Index key cannot be all zero bytes"),
]


@pytest.mark.parametrize("label, call, error, phrase", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_arguments_are_refused_by_name(vc, client, filled, label, call, error, phrase):
    with pytest.raises(error) as raised:
        call(vc, client, filled)
    text = str(raised.value)
    assert phrase in text
    assert not any(internal in text for internal in INTERNALS), text
    assert_usable(filled)


def and_filter(levels):
    """A filter of `levels` nested "$and" sub-filters around one condition."""
    condition = {"flag": True}
    for _ in range(levels):
        condition = {"$and": [condition]}
    return condition


def test_limits_stated_are_the_limits_met(vc, filled):
    """Sub-filters nest up to 100 levels (the text is refused with that limit, not a JSON depth of
    half of it); metadata of 1,000 levels is stored and read back under Python's default
    recursion limit; a GPUConfig compares unequal to other types."""
    assert sys.getrecursionlimit() <= 1000
    assert [hit["id"] for hit in filled.query(V, top_k=1, filters=and_filter(99))] == ["a"]
    with pytest.raises(ValueError, match=re.escape("The filter nests deeper than 100 levels.")):
        filled.query(V, top_k=1, filters=and_filter(101))
    deep = 1
    for _ in range(999):
        deep = {"d": deep}
    filled.upsert([{"id": "deep", "vector": V, "metadata": {"d": deep}}])
    level, got = 0, filled.get(["deep"], include=["metadata"])[0]["metadata"]
    while isinstance(got, dict):  # compared level by level: == itself recurses
        level, got = level + 1, got["d"]
    assert (level, got) == (1000, 1)
    filled.delete(["deep"])
    assert (vc.GPUConfig() == 5, vc.GPUConfig() != "x", vc.GPUConfig() == vc.GPUConfig()) == (False, True, True)


def test_arrays_of_other_dtypes_or_byte_orders_are_converted_where_the_call_converts(filled):
    # query converts a real array of any dtype and byte order, as it converts lists.
    for query in (np.array(V), np.array(V, ">f4"), np.array(V, np.int64)):
        assert filled.query(query, top_k=1)[0]["id"] == "a"
    # upsert takes float32 in either byte order.
    filled.upsert(["s"], np.array([[0.0, 0.0, 2.0]], ">f4"))
    assert filled.get(["s"], include=["vector"])[0]["vector"] == [0.0, 0.0, 2.0]


def run_child(code, timeout=1200):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout, stderr). The time-out only
    detects a hang: on a loaded machine a child that trains and queries takes many minutes."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


CHILD_SETUP = """
    import numpy as np, vorlixdb_core as vc
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store)
    index = client.create_index("child", bytes(range(1, 33)), vc.IndexIVFFlat(3))
    index.upsert(np.arange(20), np.random.default_rng(0).standard_normal((20, 3)).astype(np.float32))
"""


@pytest.mark.parametrize(
    "call, expected",
    [
        # The process used to crash at the next parallel step of any client.
        ("""
            try:
                vc.Client("", store, store, store, cpu_threads=10**6)
            except ValueError as e:
                print("refused:", e)
            print(len(index.query_numpy(np.zeros((4, 3), np.float32), top_k=5, batch=True)))
         """, "4"),
        # Used to allocate 16 GiB for the output before querying.
        ("print(index.query_numpy(np.zeros((2, 3), np.float32), top_k=100000, batch=True).shape)", "(2, 1024)"),
    ],
    ids=["cpu_threads", "query_numpy top_k"],
)
def test_crash_prone_calls_in_a_child(call, expected):
    code, out, err = run_child(textwrap.dedent(CHILD_SETUP) + textwrap.dedent(call))
    assert code == 0, err[-2000:]
    assert out.strip().splitlines()[-1] == expected


def test_exit_with_a_subclassed_sentence_transformer_does_not_abort(minilm_path):
    code, out, err = run_child(f"""
        import sentence_transformers, vorlixdb_core as vc

        class Quiet(sentence_transformers.SentenceTransformer):
            def __init__(self, name, *args, **kwargs):
                super().__init__(name, *args, device="cpu", **kwargs)

        sentence_transformers.SentenceTransformer = Quiet
        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store)
        index = client.create_index("texts", bytes(range(1, 33)), embedding_model={minilm_path!r})
        index.upsert([{{"id": "a", "contents": "a cat on a mat"}}, {{"id": "b", "contents": "stock prices"}}])
        print(index.query(query_contents="kitten", top_k=1)[0]["id"])
    """)
    assert code == 0, err[-2000:]
    assert out.strip().splitlines()[-1] == "a"
    assert "FutureWarning" not in err


# Runs `call()` under address-space caps of the current size plus each of `extras` MiB and returns
# the outcome under each cap: "MemoryError" or "done".
CAPPED = """
    import gc, resource

    def capped(call, extras):
        gc.collect()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        outcomes = []
        for extra in extras:
            resource.setrlimit(resource.RLIMIT_AS, (size + extra * 2**20, hard))
            try:
                call()
                outcomes.append("done")
            except MemoryError:
                outcomes.append("MemoryError")
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            yield outcomes[-1]
"""

MEMORY_CAPS = [
    # 20,000 items are two write chunks: the index then holds the batch whole or not at all.
    ("upsert", """
        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store, cpu_threads=2)
        index = client.create_index("mem", bytes(range(1, 33)), vc.IndexIVFFlat(1024))
        ids = [f"i{i}" for i in range(20000)]
        vectors = np.random.default_rng(0).standard_normal((20000, 1024)).astype(np.float32)
        index.upsert(ids, vectors)   # the threads and buffers of a first upsert exist before the cap
        index.delete(ids)
        index.upsert([{"id": "kept", "vector": vectors[0]}])
        for outcome in capped(lambda: index.upsert(ids, vectors), (60, 150)):
            print("outcome:", outcome)
            stored = set(index.list_ids()) - {"kept"}
            assert stored in (set(), set(ids)), len(stored)
            index.delete(ids)
     """),
    # Training under a cap used to spin forever in the BLAS library's buffer allocation.
    ("train", """
        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store)
        index = client.create_index("mem", bytes(range(1, 33)), vc.IndexIVFFlat(256))
        index.upsert(np.arange(20000), np.random.default_rng(0).standard_normal((20000, 256)).astype(np.float32))
        for outcome in capped(lambda: index.train(n_lists=64), (0, 50, 150)):
            print("outcome:", outcome)
     """),
    # A batch query used to abort in the OpenMP runtime when it could not start a team thread.
    ("batch query", """
        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store)
        index = client.create_index("mem", bytes(range(1, 33)), vc.IndexIVFFlat(256))
        vectors = np.random.default_rng(0).standard_normal((20000, 256)).astype(np.float32)
        index.upsert(np.arange(20000), vectors)
        index.train(n_lists=64)
        for outcome in capped(lambda: index.query_numpy(vectors, top_k=256, n_probes=64, batch=True), (0, 50, 1000)):
            print("outcome:", outcome)
     """),
]


@pytest.mark.parametrize("setup", [row[1] for row in MEMORY_CAPS], ids=[row[0] for row in MEMORY_CAPS])
def test_out_of_memory_raises_memory_error_in_a_child(setup):
    """Under a capped address space the call fails with MemoryError (or succeeds where the cap
    leaves room): never an abort of the process and never a spin."""
    code, out, err = run_child("import numpy as np, vorlixdb_core as vc\n" + textwrap.dedent(CAPPED) + textwrap.dedent(setup))
    assert code == 0, err[-2000:]
    outcomes = [line.split()[1] for line in out.splitlines() if line.startswith("outcome: ")]
    assert outcomes and outcomes[0] == "MemoryError", out
    assert set(outcomes) <= {"MemoryError", "done"}, out


def test_load_index_under_a_cap_raises_memory_error_or_loads(tmp_path):
    """Loading a RocksDB index of 60,000 rows under caps from no room at all to plenty raises
    MemoryError or loads it: never a crash while a half-filled cache copy is discarded, and never
    an abort in a thread started under the cap. The same process then loads it without a cap."""
    code, out, err = run_child(f"""
        import numpy as np, vorlixdb_core as vc
        store = vc.DBConfig("rocksdb", "t", {str(tmp_path)!r})
        index = vc.Client("", store, store, store).create_index("big", bytes(range(1, 33)), vc.IndexIVFFlat(64))
        index.upsert(np.arange(60000), np.random.default_rng(0).standard_normal((60000, 64)).astype(np.float32))
        index.train(n_lists=64)
    """)
    assert code == 0, err[-2000:]
    code, out, err = run_child(textwrap.dedent(CAPPED) + textwrap.dedent(f"""
        import vorlixdb_core as vc
        store = vc.DBConfig("rocksdb", "t", {str(tmp_path)!r})
        client = vc.Client("", store, store, store)
        for outcome in capped(lambda: client.load_index("big", bytes(range(1, 33))), (0, 10, 20, 40, 60, 100, 200, 400)):
            print("outcome:", outcome)
        index = client.load_index("big", bytes(range(1, 33)))
        print("after:", index.get_num_vectors(), index.query_numpy(np.zeros(64, np.float32), top_k=3).shape)
    """.replace("import vorlixdb_core as vc", "import numpy as np, vorlixdb_core as vc")))
    assert code == 0, (code, err[-2000:])
    outcomes = [line.split()[1] for line in out.splitlines() if line.startswith("outcome: ")]
    assert outcomes[0] == "MemoryError" and set(outcomes) <= {"MemoryError", "done"}, out
    assert "after: 60000 (3,)" in out, out


def test_a_one_thread_client_keeps_little_address_space_after_training_and_a_query():
    """The first training and batch query of a one-thread client add well under 512 MiB of
    address space (VmSize and VmPeak): the BLAS work buffers are reserved as products need them
    (one for one thread), not one per core, so an application that fits a capped address space
    keeps its room."""
    code, out, err = run_child("""
        import numpy as np, vorlixdb_core as vc

        def vm(field):
            return int(open("/proc/self/status").read().split(field + ":")[1].split()[0]) * 1024

        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store, cpu_threads=1)
        index = client.create_index("vm", bytes(range(1, 33)), vc.IndexIVFFlat(64))
        vectors = np.random.default_rng(0).standard_normal((20000, 64)).astype(np.float32)
        index.upsert(np.arange(20000), vectors)
        before = vm("VmPeak")
        index.train(n_lists=64)
        index.query_numpy(vectors[:256], top_k=5, batch=True)
        print("grown:", vm("VmSize") - before, vm("VmPeak") - before)
    """)
    assert code == 0, err[-2000:]
    grown = [int(v) for v in out.split("grown:")[1].split()]
    assert max(grown) < 384 * 2**20, [g >> 20 for g in grown]


CONFIGS = {
    "IVF": lambda vc: vc.IndexIVF(8),
    "IVFFlat": lambda vc: vc.IndexIVFFlat(8),
    "IVFPQ": lambda vc: vc.IndexIVFPQ(8, 4, 4),
    "IVFSQ": lambda vc: vc.IndexIVFSQ(8, 8),
}
# Element magnitudes of the whole vector (dimension 8): the norm is about 2.8 times the value.
HUGE = [1e17, 3e17, 1e18, 7e18, 1e19, 1e30, 3e38]


@pytest.mark.parametrize("metric", ["euclidean", "squared_euclidean", "cosine"])
@pytest.mark.parametrize("kind", list(CONFIGS))
def test_huge_vectors_are_stored_or_refused_and_every_later_query_answers(vc, make_index, kind, metric):
    """A vector is taken while its norm keeps distances finite in 32-bit floats (at most 1e18) and
    refused above, naming the item; no stored item makes a later query fail."""
    rng = np.random.default_rng(1)
    index = make_index(CONFIGS[kind](vc), metric=metric)
    index.upsert([f"n{i}" for i in range(600)], rng.standard_normal((600, 8)).astype(np.float32))
    index.train(n_lists=4)
    stored = []
    for value in HUGE:
        vector = np.full(8, value, np.float32) * np.where(np.arange(8) % 2, -1, 1)
        items = [{"id": "before", "vector": [1.0] * 8}, {"id": f"huge-{value:g}", "vector": vector.tolist()}]
        if value * np.sqrt(8) <= 1e18:
            index.upsert(items)
            stored.append(f"huge-{value:g}")
        else:
            with pytest.raises(ValueError, match=r"^Item at index 1: the vector's Euclidean norm is above 1e18"):
                index.upsert(items)
            with pytest.raises(ValueError, match=r"^Query vector 0: its Euclidean norm is above 1e18"):
                index.query(vector.tolist(), top_k=3)
    assert sorted(set(index.list_ids()) - {f"n{i}" for i in range(600)}) == sorted(["before"] + stored)
    queries = np.vstack([rng.standard_normal((60, 8)), np.full((1, 8), 1e17)]).astype(np.float32)
    answers = index.query_numpy(queries, top_k=5, n_probes=4, batch=True)
    assert answers.shape[0] == len(queries)
    for query in queries[:20]:
        assert len(index.query(query.tolist(), top_k=5, n_probes=4)) == 5


REDIS = "host:127.0.0.1,port:6379,db:0"
S3 = "s3://vorlix-test?region=us-east-1"
# (label, store location and connection string, or an item to upsert; the key and value named)
MISSPELT = [
    ("redis ssl:TRUE", ("redis", REDIS + ",ssl:TRUE"), "Invalid Redis ssl value: 'TRUE'"),
    ("redis ssl:yes", ("redis", REDIS + ",ssl:yes"), "Invalid Redis ssl value: 'yes'"),
    ("redis ssl:ture", ("redis", REDIS + ",ssl:ture"), "Invalid Redis ssl value: 'ture'"),
    ("redis ssl_verify:flase", ("redis", REDIS + ",ssl:true,ssl_verify:flase"), "Invalid Redis ssl_verify value: 'flase'"),
    ("redis passwrd", ("redis", REDIS + ",passwrd:hunter2"), "Unknown Redis key: 'passwrd'"),
    ("redis pasword", ("redis", REDIS + ",user:u,pasword:hunter2"), "Unknown Redis key: 'pasword'"),
    ("s3 regoin", ("s3", S3 + "&regoin=eu-west-1"), "Unknown S3 URL parameter: 'regoin'"),
    ("s3 acess_key", ("s3", S3 + "&acess_key=AK&secret_key=hunter2"), "Unknown S3 URL parameter: 'acess_key'"),
    ("s3 use_path_style=maybe", ("s3", S3 + "&use_path_style=maybe"), "Invalid S3 use_path_style value: 'maybe'"),
    ("item metdata", {"id": "m", "vector": V, "metdata": {"k": 1}}, "Item at index 1 has the unknown key 'metdata'"),
    ("item content", {"id": "m", "vector": V, "content": b"x"}, "Item at index 1 has the unknown key 'content'"),
    ("item key not a str", {"id": "m", "vector": V, 5: "x"}, "Item at index 1 has the unknown key 5"),
]


@pytest.mark.parametrize("label, given, phrase", MISSPELT, ids=[m[0] for m in MISSPELT])
def test_misspelt_settings_and_item_keys_are_refused_by_name(vc, filled, label, given, phrase):
    with pytest.raises(ValueError) as raised:
        if isinstance(given, dict):
            filled.upsert([{"id": "ok", "vector": V}, given])
        else:
            store = vc.DBConfig(given[0], "t", given[1])
            vc.Client("", store, store, store)
    text = str(raised.value)
    assert text.startswith(phrase), text
    assert "hunter2" not in text
    assert_usable(filled)
    assert "ok" not in filled.list_ids()

"""Process boundaries while other threads are inside module calls: interpreter exit and fork."""

import json
import multiprocessing
import random
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from conftest import KEY

# Daemon threads that stay inside module calls (queries of both kinds, upserts, a training) until
# the program ends under them.
BUSY_AT_EXIT = """
    import sys, threading, time
    import numpy as np
    import vorlixdb_core as vc
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store)
    rng = np.random.default_rng(0)
    data = rng.standard_normal((2000, 16)).astype(np.float32)
    index = client.create_index("busy", bytes(range(1, 33)), vc.IndexIVFFlat(16))
    index.upsert(np.arange(2000), data)
    trained = client.create_index("trained", bytes(range(1, 33)), vc.IndexIVFFlat(16))
    trained.upsert(np.arange(2000), data)

    def work(k):
        for i in range(10**9):
            if k == 0:
                trained.train(n_lists=8)
            elif k % 3 == 1:
                index.query_numpy(data[:64], top_k=10, batch=True)
            elif k % 3 == 2:
                index.query(data[:4].tolist(), top_k=5, filters={"k": {"$ne": 1}})
            else:
                first = 10**6 * k + 100 * i
                index.upsert(np.arange(first, first + 100), data[:100])

    for k in range(7):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    time.sleep(float(sys.argv[1]))
    print("bye")
"""


def test_exit_with_daemon_threads_inside_calls_ends_with_the_programs_status():
    # Used to end with SIGABRT (a thread taking the interpreter lock back during finalisation,
    # unwound through the lock guard) or SIGSEGV (a thread in OpenBLAS under its exit handler).
    # The exit comes at random instants of the threads' calls.
    rng = random.Random(46)
    script = textwrap.dedent(BUSY_AT_EXIT)
    for _ in range(6):
        pause = f"{rng.uniform(0.05, 0.6):.3f}"
        done = subprocess.run([sys.executable, "-c", script, pause], capture_output=True, text=True,
                              timeout=300)
        assert (done.returncode, done.stdout) == (0, "bye\n"), (pause, done.returncode, done.stderr[-2000:])


def test_an_atexit_function_registered_before_the_import_still_uses_the_module():
    # atexit runs the functions last-in first-out: this one runs after the module closed.
    code = textwrap.dedent("""
        import atexit
        atexit.register(lambda: print(len(index.query([1.0, 2.0], top_k=1)), index.get_num_vectors()))
        import vorlixdb_core as vc
        store = vc.DBConfig("threadsafememory")
        client = vc.Client("", store, store, store)
        index = client.create_index("late", bytes(range(1, 33)), vc.IndexIVFFlat(2))
        index.upsert([{"id": "a", "vector": [1.0, 2.0]}])
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "1 1\n"), done.stderr


def _query_in_child(indexes, vector, out):
    try:
        out.put([len(index.query(vector, top_k=3)) for index in indexes])
    except Exception as e:  # reported to the parent, which fails the test with it
        out.put(f"{type(e).__name__}: {e}")


@pytest.mark.skipif(sys.platform != "linux", reason="the fork start method")
def test_a_child_forked_while_threads_are_inside_calls_finishes(client, name):
    # Children used to hang for good on a lock held at the fork: the busy index object's, or the
    # in-process store's.
    rng = np.random.default_rng(3)
    data = rng.standard_normal((2000, 16)).astype(np.float32)
    busy = client.create_index(name + "-busy", KEY, None)
    quiet = client.create_index(name + "-quiet", KEY, None)
    busy.upsert(np.arange(2000), data)
    quiet.upsert(np.arange(2000), data)
    stop = threading.Event()

    def work(k):
        for i in range(10**9):
            if stop.is_set():
                return
            if k % 2:
                busy.query_numpy(data[:64], top_k=10, batch=True)
            else:
                first = 10**6 * (k + 1) + 100 * i
                busy.upsert(np.arange(first, first + 100), data[:100])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    fork = multiprocessing.get_context("fork")
    try:
        for _ in range(6):
            out = fork.Queue()
            child = fork.Process(target=_query_in_child, args=([busy, quiet], data[0], out))
            child.start()
            child.join(60)  # a hang detector, far beyond any run
            if child.is_alive():
                child.kill()
                pytest.fail("the forked child hung")
            assert child.exitcode == 0
            assert out.get(timeout=30) == [3, 3]
    finally:
        stop.set()
        for thread in threads:
            thread.join()


# A program over the RocksDB store that ends while one daemon thread is alive: asleep (holding
# nothing of the module), inside queries, or inside trainings. argv: data directory, activity.
EXIT_OVER_ROCKSDB = """
    import sys, threading, time
    import numpy as np
    import vorlixdb_core as vc
    store = vc.DBConfig("rocksdb", None, sys.argv[1])
    client = vc.Client("", store, store, store)
    data = np.random.default_rng(0).standard_normal((10000, 8)).astype(np.float32)
    index = client.create_index("exit", bytes(range(1, 33)), vc.IndexIVFFlat(8))
    index.upsert(np.arange(10000), data)

    def work():
        while True:
            if sys.argv[2] == "asleep":
                time.sleep(600)
            elif sys.argv[2] == "query":
                index.query_numpy(data[:64], top_k=10, batch=True)
            else:
                index.train(n_lists=16)

    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.3)
    print("bye")
"""

COUNT_OVER_ROCKSDB = """
    import sys
    import vorlixdb_core as vc
    store = vc.DBConfig("rocksdb", None, sys.argv[1])
    client = vc.Client("", store, store, store)
    print(client.load_index(sys.argv[2], bytes(range(1, 33))).get_num_vectors())
"""


@pytest.mark.parametrize("activity", ["asleep", "query", "training"])
def test_exit_over_rocksdb_with_a_daemon_thread_ends_with_the_programs_status(activity, tmp_path):
    # Used to end with SIGABRT: the databases left open were closed by a static destructor after
    # RocksDB's own timer was gone. What was written stays readable by the next process.
    for run in range(3):
        data = str(tmp_path / f"data{run}")
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_OVER_ROCKSDB), data, activity],
                              capture_output=True, text=True, timeout=300)
        assert (done.returncode, done.stdout) == (0, "bye\n"), (run, done.returncode, done.stderr[-2000:])
        count = subprocess.run([sys.executable, "-c", textwrap.dedent(COUNT_OVER_ROCKSDB), data, "exit"],
                               capture_output=True, text=True, timeout=300)
        assert (count.returncode, count.stdout) == (0, "10000\n"), count.stderr[-2000:]


# A parent over the RocksDB store forks a child that writes (and reads) through the index object
# it inherited, while the parent writes too ("overlapping") or after it ("in turn"); the child ends
# through the interpreter's ordinary exit. argv: data directory, mode.
FORK_OVER_ROCKSDB = """
    import json, os, sys
    import numpy as np
    import vorlixdb_core as vc
    store = vc.DBConfig("rocksdb", None, sys.argv[1])
    client = vc.Client("", store, store, store)
    data = np.random.default_rng(1).standard_normal((1000, 8)).astype(np.float32)
    index = client.create_index("forked", bytes(range(1, 33)), vc.IndexIVFFlat(8))
    index.upsert(np.arange(1000), data)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        answers = []
        for step in [lambda k: index.upsert(np.arange(10**6 + 1000 * k, 10**6 + 1000 * (k + 1)), data),
                     lambda k: index.query(data[0].tolist(), top_k=3),
                     lambda k: index.list_ids()] * 2:
            try:
                step(len(answers))
                answers.append("answered")
            except vc.StoreUnavailableError as e:
                answers.append("refused" if "another process" in str(e) else str(e))
            except Exception as e:
                answers.append(type(e).__name__ + ": " + str(e))
        print("child " + json.dumps(answers), flush=True)
        sys.exit(0)
    if sys.argv[2] == "in turn":
        os.waitpid(pid, 0)
    for k in range(1, 6):
        index.upsert(np.arange(1000 * k, 1000 * (k + 1)), data)
    if sys.argv[2] == "overlapping":
        os.waitpid(pid, 0)
    print("parent", index.get_num_vectors(), flush=True)
"""


@pytest.mark.parametrize("mode", ["overlapping", "in turn"])
def test_a_forked_child_is_refused_the_rocksdb_store_of_its_parent(mode, tmp_path):
    # The child used to write into the parent's database: both appended to one log with the same
    # sequence numbers, and a reopen failed (overlapping) or lost the parent's items (in turn).
    data = str(tmp_path / "data")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_OVER_ROCKSDB), data, mode],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = sorted(done.stdout.splitlines())
    assert lines == ["child " + json.dumps(["refused"] * 6), "parent 6000"], done.stderr[-2000:]
    count = subprocess.run([sys.executable, "-c", textwrap.dedent(COUNT_OVER_ROCKSDB), data, "forked"],
                           capture_output=True, text=True, timeout=300)
    assert (count.returncode, count.stdout) == (0, "6000\n"), count.stderr[-2000:]


HOLD_ROCKSDB = """
    import sys
    import vorlixdb_core as vc
    store = vc.DBConfig("rocksdb", None, sys.argv[1])
    client = vc.Client("", store, store, store)
    print("holding", flush=True)
    sys.stdin.read()
"""


def test_a_rocksdb_directory_held_by_another_process_is_refused_in_one_line(vc, tmp_path, capfd):
    data = str(tmp_path / "data")
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_ROCKSDB), data],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        capfd.readouterr()
        store = vc.DBConfig("rocksdb", None, data)
        with pytest.raises(vc.StoreUnavailableError, match="held by another process") as refused:
            vc.Client("", store, store, store)
        assert "\n" not in str(refused.value)
        out, err = capfd.readouterr()
        assert "CRITICAL" not in out + err, out + err
    finally:
        holder.communicate("", timeout=60)
    # Once the holder is gone, the directory opens.
    store = vc.DBConfig("rocksdb", None, data)
    assert vc.Client("", store, store, store).list_indexes() == []


# A parent over a server store trains in a thread (on an object of its own) while it forks children
# that query through another inherited index object and then end through the interpreter's
# ordinary exit. argv: the DBConfig arguments of the three locations, as JSON.
FORK_WHILE_TRAINING = """
    import json, os, sys, threading, uuid
    import numpy as np
    import vorlixdb_core as vc
    client = vc.Client("", *[vc.DBConfig(*args) for args in json.loads(sys.argv[1])])
    data = np.random.default_rng(2).standard_normal((12000, 8)).astype(np.float32)
    # A name of its own: in one Redis database an index's items are keyed by its name and key,
    # not by the table, so copies of this test run at once would share one index.
    name = "forked" + uuid.uuid4().hex
    index = client.create_index(name, bytes(range(1, 33)), vc.IndexIVFFlat(8))
    index.upsert(np.arange(12000), data)
    trainer = client.load_index(name, bytes(range(1, 33)))
    stop = threading.Event()

    def train():
        while not stop.is_set():
            trainer.train(n_lists=16)

    thread = threading.Thread(target=train)
    thread.start()
    for _ in range(3):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            try:
                outcome = str(len(index.query(data[0].tolist(), top_k=3)))
            except Exception as e:
                outcome = type(e).__name__ + ": " + str(e)
            print("child " + outcome, flush=True)
            sys.exit(0)
        os.waitpid(pid, 0)
    stop.set()
    thread.join()
    print("parent", len(index.query(data[0].tolist(), top_k=3)), flush=True)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="fork")
@pytest.mark.parametrize("kind", ["postgres", "redis", "s3"])
def test_children_forked_while_the_parent_trains_over_a_server_store_finish(kind, tmp_path):
    # Children used to hang for good on the config keystore's lock, held by the training at the
    # fork, or to read the parent's replies on the connection they shared with it, and the parent's
    # training then hung in its turn. A child now answers on a connection of its own, or refuses
    # at once; the timeout is a hang detector far beyond any run.
    from test_list_indexes import location_or_skip

    locations = [location_or_skip(kind, tmp_path) for _ in range(3)]
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_WHILE_TRAINING), json.dumps(locations)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[-1] == "parent 3" and len(lines) == 4, done.stdout + done.stderr[-2000:]
    for line in lines[:3]:
        assert line == "child 3" or line.startswith("child RuntimeError: "), line


# A long upsert (over RocksDB, 200,000 items) or query batch (100,000 queries over 50,000 items) on
# the main thread, and SIGINT sent once the batch has begun. argv: the call, a data directory.
# Prints "interrupted" with the seconds from the signal to KeyboardInterrupt (or "returned"), then
# how many items the index holds and whether each of them is stored whole.
CTRL_C_IN_A_BATCH = """
    import os, signal, sys, threading, time
    import numpy as np
    import vorlixdb_core as vc
    # Python leaves SIGINT ignored when it starts ignored (a test run started in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    upsert = sys.argv[1] == "upsert"
    store = vc.DBConfig("rocksdb", None, sys.argv[2]) if upsert else vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store)
    index = client.create_index("batch", bytes(range(1, 33)), vc.IndexIVFFlat(32))
    data = np.random.default_rng(4).standard_normal((200000, 32)).astype(np.float32)
    if not upsert:
        index.upsert(np.arange(50000), data[:50000])
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        if upsert:
            index.upsert(np.arange(200000), data)
        else:
            index.query_numpy(data[:100000], top_k=10, batch=True)
        time.sleep(5)  # the signal is handled here if it came after the call
        print("returned")
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - sent[0], 1))
    ids = index.list_ids()
    whole = all(np.array_equal(np.array(item["vector"], dtype=np.float32), data[int(item["id"])])
                for item in index.get(ids, include=["vector"]))
    print(len(ids), whole)
"""


@pytest.mark.parametrize("call, stored_before", [("upsert", 0), ("query", 50000)])
def test_ctrl_c_stops_a_long_batch_soon_and_leaves_items_whole_or_absent(call, stored_before, tmp_path):
    # KeyboardInterrupt used to wait for the whole batch to end (tens of seconds for the queries),
    # and the upsert's items were all stored by then.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CTRL_C_IN_A_BATCH), call, str(tmp_path / "data")],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-2000:]
    first, after = done.stdout.splitlines()
    assert first.split()[0] == "interrupted" and float(first.split()[1]) < 15, done.stdout  # a generous bound
    assert "[ERROR]" not in done.stderr, done.stderr  # a stop asked for is no failure
    stored, whole = after.split()
    assert whole == "True", done.stdout
    if call == "upsert":
        # Stopped between two slices of the batch: never all of it.
        assert 0 <= int(stored) < 200000, done.stdout
    else:
        assert int(stored) == stored_before, done.stdout


# The process logger configured by the program, and an index opened without logger=.
LOGGER_BY_DEFAULT = """
    import sys
    import numpy as np
    import vorlixdb_core as vc
    if sys.argv[1] == "console":
        vc.Logger.instance().configure("info")
    else:
        vc.Logger.instance().configure("info", to_file=True, file_path=sys.argv[1])
    store = vc.DBConfig("threadsafememory")
    client = vc.Client("", store, store, store)
    index = client.create_index("logged", bytes(range(1, 33)), vc.IndexIVFFlat(4))
    index.upsert(np.arange(100), np.ones((100, 4), dtype=np.float32))
    vc.Logger.instance().info("still configured")
"""


@pytest.mark.parametrize("to", ["console", "file"])
def test_an_index_opened_without_a_logger_logs_through_the_process_logger(to, tmp_path):
    # Used to log nowhere: such an index took a logger of its own, reset to ERROR.
    path = tmp_path / "vorlix.log"
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(LOGGER_BY_DEFAULT), "console" if to == "console" else str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    text = done.stdout if to == "console" else path.read_text()
    assert "[INFO] Upserting 100 items." in text and "[INFO] still configured" in text, text

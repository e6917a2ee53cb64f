"""Process boundaries while other threads are inside module calls: interpreter exit and fork."""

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

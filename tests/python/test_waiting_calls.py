"""A call that waits, on a store or on another process's training, lets the other threads of its
process run: a heartbeat thread keeps ticking while the call is held up. The store holds calls
up deterministically: a PostgreSQL session locks the index's tables until the test lets go."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from test_index_coherence import BASE, CHILD_PRELUDE, DIM, KEY, N_LISTS, filled_index, new_items, roles_of

# Heartbeat ticks that must pass while a held-up call waits.
TICKS = 50


class TableLock:
    """One psql session that takes table locks and lets go of them. The server ends the session
    when it sits idle inside its transaction for 20 s, so a test process that froze cannot hold a
    lock for ever (its test then fails on the heartbeat instead of hanging)."""

    def __init__(self, dsn):
        psql = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"
        if not os.path.exists(psql):
            pytest.fail("psql not found (install the postgresql client)")
        self._session = subprocess.Popen([psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", dsn],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.sql("SET idle_in_transaction_session_timeout = '20s';")
        self._tables = []

    def sql(self, statements):
        """Runs the statements and returns their output lines."""
        self._session.stdin.write(statements + "\nSELECT 'done';\n")
        self._session.stdin.flush()
        lines = []
        while (line := self._session.stdout.readline()) != "done\n":
            assert line, "the psql session ended"
            lines.append(line.rstrip("\n"))
        return lines

    def hold(self, tables, mode):
        self.sql(f"BEGIN; LOCK TABLE {', '.join(tables)} IN {mode} MODE;")
        self._tables = list(tables)

    def release(self):
        try:
            self.sql("COMMIT;")
        except (AssertionError, BrokenPipeError):
            pass  # ended by the server: its locks are gone

    def waiting(self):
        """The number of lock requests of other sessions that wait for the tables held (a wait of
        another test's session elsewhere on the server is not one of this test's calls)."""
        tables = ", ".join(f"'{t}'::regclass" for t in self._tables)
        return int(self.sql(f"SELECT count(*) FROM pg_locks WHERE NOT granted AND relation IN ({tables});")[0])

    def close(self):
        self._session.stdin.close()
        self._session.wait(timeout=30)


class Heartbeat:
    """A thread that counts while it gets to run."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._beat, daemon=True)
        self._thread.start()

    def _beat(self):
        while not self._stop.wait(0.002):
            self.ticks += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


def ticks_while_held(heartbeat, lock, call, held=lambda: True):
    """Runs `call` on a thread while `lock` holds it up, and lets go once `held()` says the call
    waits and the heartbeat has ticked TICKS times since (or once the call returned). Returns the
    ticks counted while the call ran; re-raises its error."""
    outcome = {}

    def run():
        start = heartbeat.ticks
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = e
        outcome["ticks"] = heartbeat.ticks - start

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 60
    while not held() and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    target = heartbeat.ticks + TICKS
    while heartbeat.ticks < target and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    lock.release()
    thread.join(timeout=300)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["ticks"]


@pytest.fixture
def server(vc, tmp_path):
    """A client over three PostgreSQL tables, an index of 20 items in them, a lock session and a
    heartbeat."""
    roles = roles_of("postgres", tmp_path)
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    name = "wait_" + os.urandom(4).hex()
    index = client.create_index(name, KEY, vc.IndexIVFFlat(DIM))
    index.upsert([f"v{i}" for i in range(20)], BASE[:20])
    lock, heartbeat = TableLock(os.environ["VORLIX_TEST_POSTGRES_DSN"]), Heartbeat()
    yield {"vc": vc, "client": client, "index": index, "name": name, "tables": [r[1] for r in roles],
           "lock": lock, "heartbeat": heartbeat}
    heartbeat.stop()
    lock.close()
    for left in client.list_indexes():
        client.load_index(left, KEY).delete_index()


CALLS = {
    "upsert": lambda s: s["index"].upsert(new_items(0, 2)),
    "get": lambda s: s["index"].get(["v1"]),
    "delete": lambda s: s["index"].delete(["v2"]),
    "list_ids": lambda s: s["index"].list_ids(),
    "get_num_vectors": lambda s: s["index"].get_num_vectors(),
    "query": lambda s: s["index"].query(BASE[3], top_k=2),
    "train": lambda s: s["index"].train(),  # too few items: returns once it read the stored state
    "is_trained": lambda s: s["index"].is_trained(),
    "index_name": lambda s: s["index"].index_name(),
    "index_type": lambda s: s["index"].index_type(),
    "index_config": lambda s: s["index"].index_config(),
    "n_lists": lambda s: s["index"].n_lists,
    "dimension": lambda s: s["index"].dimension,
    "metric": lambda s: s["index"].metric,
    "delete_index": lambda s: s["index"].delete_index(),
    "load_index": lambda s: s["client"].load_index(s["name"], KEY),
    "create_index": lambda s: s["client"].create_index(s["name"] + "b", KEY, s["vc"].IndexIVFFlat(DIM)),
    "list_indexes": lambda s: s["client"].list_indexes(),
}


@pytest.mark.parametrize("call", CALLS)
def test_call_held_up_by_the_store_lets_other_threads_run(server, call):
    lock = server["lock"]
    lock.hold(server["tables"], "ACCESS EXCLUSIVE")  # every read and write of the index waits
    ticks = ticks_while_held(server["heartbeat"], lock, lambda: CALLS[call](server),
                             held=lambda: lock.waiting() > 0)
    assert ticks >= TICKS, f"{call} kept the other threads waiting"


def test_upsert_waiting_for_another_process_training_lets_other_threads_run(vc, tmp_path):
    roles = roles_of("postgres", tmp_path)
    client, index, name = filled_index(vc, roles, "IVFFLAT")
    lock, heartbeat = TableLock(os.environ["VORLIX_TEST_POSTGRES_DSN"]), Heartbeat()
    try:
        # Reads go on; the trainer's store of its new configuration waits, with its fence up.
        lock.hold([roles[1][1]], "SHARE")
        trainer = subprocess.Popen(
            [sys.executable, "-c", CHILD_PRELUDE + f"index.train(n_lists={N_LISTS}, max_iters=5)",
             json.dumps([roles, name, list(KEY)])],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while lock.waiting() == 0:
            assert trainer.poll() is None, trainer.communicate()[1]
            assert time.monotonic() < deadline, "the training never reached its new configuration"
            time.sleep(0.05)

        # The upsert waits for the training's fence (no lock request of its own).
        ticks = ticks_while_held(heartbeat, lock, lambda: index.upsert(new_items(0, 3)))

        assert trainer.wait(timeout=300) == 0, trainer.communicate()[1]
        assert ticks >= TICKS, "the upsert kept the other threads waiting"
    finally:
        lock.release()
        heartbeat.stop()
        lock.close()
    assert index.is_trained() and index.n_lists == N_LISTS
    got = index.get(["new0"])
    assert len(got) == 1 and got[0]["contents"] == b"contents 0"
    assert np.allclose(got[0]["vector"], new_items(0, 1)[0]["vector"])
    index.delete_index()

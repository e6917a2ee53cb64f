"""Randomized fault trials of a training shared by real processes: a trainer process is killed
(SIGKILL) at a random instant, paused (SIGSTOP) past its short lease while another process takes
over and writes, then resumed (SIGCONT), or loses the reply of one chosen write behind a proxy
(reply_dropping_proxy.py); meanwhile writer processes upsert, re-upsert and delete, two items a
call or a few thousand (bulk), some of them stopped for a while at a random instant of the
training, and write down every call that returned. Afterwards a fresh process reads the index
back and checks the rule: every acknowledged item is listed, whole in get, found by a query of
every list; every acknowledged delete stays deleted; the index takes a write again; a trainer
that lost its fence does not report success; a write of another process is not held up for as
long as the trainer stays paused. A survivor process, which opened, read and wrote the index
before the training, then checks the same rule, with the index opened again by its client and
with the index object it held all along.

Used by tests/python/test_training_faults.py (a few trials per store and type) and by
bench/training_faults.py (thousands, with a table). Every process of a trial is this file run as
a script with a role: fill, writer, survivor, trainer, taker, check. RocksDB holds its directory
for one process: there the writers are threads of the trainer's process, no survivor runs and
only kills are tried.
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from test_index_coherence import BASE, CENTRES, DIM, KEY, N_LISTS  # noqa: E402
from test_list_indexes import _location  # noqa: E402

TYPES = ["IVF", "IVFFLAT", "IVFSQ", "IVFPQ"]
STORES = ["postgres", "redis", "s3", "rocksdb"]
# The faults: a kill at a random instant, a pause past the lease with a takeover meanwhile, and a
# lost reply of the configuration write, a counter-map push or a rebuild's row batch.
FAULTS = ["kill", "pause", "drop-config", "drop-map", "drop-batch"]
PROXIED = ("postgres", "redis")
LEASE = 2.0  # seconds: the trainer's lease in the trials, unless its store has one in LEASES
# Stores whose trials need a longer lease:
#  - S3: the trainer stops by its own clock a sixth of its lease early, and its renewals share the
#    single-threaded test server with the other trials: a lease that a loaded machine's stall
#    does not outlast.
#  - PostgreSQL: a trainer's claim of the fence waits up to 2 s for a writer stopped inside a write
#    (one that holds the fence's row) before it ends that writer's session, and the trainer's lease
#    counts from the raise of its fence, before the claim: with a 2 s lease that wait alone costs
#    the trainer its fence (its training raises "lost its fence after a pause of 2.0 s").
LEASES = {"s3": 6.0, "postgres": 6.0}
PQ_DIM = DIM // 2  # pq_dim < dimension: the codes are narrower than the float rows
WRITERS = 2
# The writers' kinds: "small" upserts two items a call, "bulk" a few thousand (BULK); "+stop" is
# a writer that the trial stops (SIGSTOP) at a random instant of the training for a random time.
WRITER_KINDS = ["small", "bulk", "small+stop", "bulk+stop"]
BULK = (2_000, 4_000)  # items a bulk upsert writes
BULK_CAP = 30_000  # new items a bulk writer writes at most; then it writes its own again
STOPPED = (0.5, 3.0)  # how long a writer stays stopped, in leases
# Lines of the trainer's log a fault is timed from (a random delay after one of them).
ANCHORS = ["Retrieving embeddings", "Training quantizers", "Incremented quantizer version",
           "Re-quantizing existing embeddings"]
SURVIVOR = "survivor: "  # the start of the failure kinds the survivor process found
TAKEOVER = re.compile(r"A training stopped during its rebuild|Rolled back the rebuild|Finished the rebuild")


def faults_of(store):
    if store == "rocksdb":
        return ["kill"]
    if store in PROXIED:
        return list(FAULTS)
    return ["kill", "pause"]


def roles_of(store, folder):
    """(DBConfig arguments of the three roles, None) or (None, reason the store is absent)."""
    config_args, skip = _location(store, Path(folder))
    if skip:
        return None, skip
    roles = [list(config_args) for _ in range(3)]
    if store == "postgres":
        roles[1][1] += "_config"
        roles[2][1] += "_items"
    return roles, None


def server_port(store, roles):
    conn = roles[0][2]
    if store == "postgres":
        return int(re.search(r"\bport=(\d+)", conn).group(1))
    return int(re.search(r"\bport:(\d+)", conn).group(1))


def through_port(store, roles, port):
    """The roles with their connection strings pointed at 127.0.0.1:`port`."""
    out = []
    for kind, table, conn in roles:
        if store == "postgres":
            conn = re.sub(r"\bport=\d+", f"port={port}", conn)
        else:
            conn = re.sub(r"\bport:\d+", f"port:{port}", conn)
        out.append([kind, table, conn])
    return out


def drop_rule(store, fault, rng):
    """The proxy rule of a drop fault and a short text naming it."""
    from reply_dropping_proxy import PgRule, RedisRule

    if fault == "drop-config":
        if store == "postgres":
            return PgRule([b"(index_name, config) VALUES", b".vvs"], then_commit=False), "config .vvs"
        return RedisRule(lambda a: redis_hset_field(a).endswith(b".vvs")), "config .vvs"
    if fault == "drop-map":
        # The fence (1), the zeroed counters (2) or the lift (3) of the training.
        n = rng.choice([1, 2, 3])
        if store == "postgres":
            return PgRule([b"WITH version_check"], occurrence=n), f"map push {n}"
        return RedisRule(lambda a: (a[0] == b"EVAL" and b"map_key" in a[1])
                         or (a[0] == b"EVALSHA" and len(a) > 2 and a[2] == b"3"), occurrence=n), f"map push {n}"
    n = rng.choice([1, 2, 3, 5, 8])
    if store == "postgres":
        return PgRule([b"(key, value, index_name) VALUES"], occurrence=n), f"row batch {n}"
    # Redis writes a fenced batch of rows as one script (the n-th), and rows outside a fence one
    # HSET each, in pipelines (cut inside the n-th thousand).
    config_items = (b".vvs", b".vei", b".vtr", b".vtb")
    if rng.random() < 0.5:
        rule = RedisRule(lambda a: a[0] == b"EVAL" and redis_hset_field(a) != b""
                         and not redis_hset_field(a).endswith(config_items), occurrence=n)
    else:
        rule = RedisRule(lambda a: a[0] == b"HSET" and len(a) > 2 and not a[2].endswith(config_items),
                         occurrence=(n - 1) * 1000 + rng.randrange(1, 1000))
    return rule, f"row batch {n}"


def redis_hset_field(command):
    """The first field a Redis command sets: of an HSET, or of a fenced write's script (EVAL
    script 2 anchor-hash hash anchor-field token HSET field value ...); b"" for other commands."""
    if command[0] == b"HSET" and len(command) > 2:
        return command[2]
    if command[0] == b"EVAL" and len(command) > 8 and command[7] == b"HSET":
        return command[8]
    return b""


# ---- Items ----------------------------------------------------------------------------------------

def item_vector(number, version):
    """The vector of writer item `number` as its `version`-th upsert wrote it: near a centre, like
    the base rows (inside the trained ranges)."""
    rng = np.random.default_rng([number, version])
    return (CENTRES[number % N_LISTS] + rng.standard_normal(DIM) * 0.2).astype(np.float32)


def item_contents(item_id, version):
    return f"contents {item_id} {version}".encode()


def item_metadata(item_id, version):
    return {"id": item_id, "v": version}


def config_of(vc, index_type):
    return {"IVF": vc.IndexIVF(DIM), "IVFPQ": vc.IndexIVFPQ(DIM, PQ_DIM, 8), "IVFFLAT": vc.IndexIVFFlat(DIM),
            "IVFSQ": vc.IndexIVFSQ(DIM, 8)}[index_type]


# ---- Roles (run in child processes) -------------------------------------------------------------

def _open(roles, name, log_level=None):
    import vorlixdb_core as vc

    logger = None
    if log_level:
        logger = vc.Logger.instance()
        logger.configure(log_level, False)
    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in roles], cpu_threads=2)
    return vc, client, client.load_index(name, KEY, logger=logger)


def role_fill(args):
    import vorlixdb_core as vc

    client = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in args["roles"]], cpu_threads=2)
    index = client.create_index(args["name"], KEY, config_of(vc, args["type"]))
    for start in range(0, len(BASE), 5_000):
        index.upsert([f"v{i}" for i in range(start, start + 5_000)], BASE[start:start + 5_000])


class Acks:
    """The calls of one writer: a pending line ("P") before each call, and once it returned (or
    failed: "F") a line of its outcome, written before the next call. A call whose process died
    with it pending may or may not have happened."""

    def __init__(self, path):
        self._file = open(path, "a", buffering=1)

    def write(self, *fields):
        self.write_many([fields])

    def write_many(self, rows):
        now = time.time()
        self._file.write("".join(json.dumps([*fields, now]) + "\n" for fields in rows))
        self._file.flush()


def write_loop(index, writer, acks, stop, rng, pause=0.01, bulk=False):
    """Upserts new items, re-upserts and deletes its own, and deletes base items of its own slice,
    until `stop()`: two items a call, or with `bulk` a few thousand (BULK) a call, new ones until
    it holds BULK_CAP, then its own again."""
    number, versions, deleted_base = 0, {}, 0
    base_slice = range(writer * 2_000, writer * 2_000 + 2_000)
    while not stop():
        kind = rng.random()
        size = rng.randint(*BULK) if bulk else 2
        if (kind < 0.55 and (not bulk or number < BULK_CAP)) or not versions:
            ops = [("U", f"w{writer}-{number + k}", writer * 1_000_000 + number + k, 0) for k in range(size)]
            number += size
        elif kind < 0.75 or (bulk and kind < 0.9):
            chosen = rng.sample(sorted(versions), min(len(versions), size // 2 if bulk else 1))
            ops = [("U", i, int(i.split("-")[1]) + writer * 1_000_000, versions[i] + 1) for i in chosen]
        elif kind < 0.9 and deleted_base < len(base_slice):
            ops = [("D", f"v{base_slice[deleted_base]}", -1, -1)]
            deleted_base += 1
        else:
            chosen = rng.sample(sorted(versions), min(len(versions), size // 10 if bulk else 1))
            ops = [("D", i, -1, -1) for i in chosen]
        acks.write_many([("P", op, i, n, v) for op, i, n, v in ops])
        try:
            if ops[0][0] == "U":
                index.upsert([{"id": i, "vector": item_vector(n, v), "contents": item_contents(i, v),
                               "metadata": item_metadata(i, v)} for _, i, n, v in ops])
            else:
                index.delete([i for _, i, _, _ in ops])
        except Exception as e:  # noqa: BLE001 - written down, the trial judges it
            acks.write_many([("F", op, i, n, v, f"{type(e).__name__}: {e}"[:300]) for op, i, n, v in ops])
            time.sleep(pause * 10)
            continue
        acks.write_many([(op, i, n, v) for op, i, n, v in ops])
        for op, i, n, v in ops:
            if op == "U":
                versions[i] = v
            else:
                versions.pop(i, None)
        time.sleep(pause * (20 if bulk else 1))


def role_writer(args):
    _, _, index = _open(args["roles"], args["name"], "warning")
    stop = Path(args["stop"])
    write_loop(index, args["writer"], Acks(args["acks"]), stop.exists, random.Random(args["seed"]),
               bulk=args["kind"].startswith("bulk"))


def role_trainer(args):
    import vorlixdb_core as vc

    vc._set_training_lease(args["lease"])
    assert abs(vc._training_lease() - args["lease"]) < 0.002
    _, _, index = _open(args["roles"], args["name"], "info")
    threads = []
    if args.get("writers_inside"):
        # RocksDB: the writers are threads of this process, on clients of their own.
        stop = Path(args["stop"])
        for w in range(args["writers_inside"]):
            other = vc.Client("test-api-key", *[vc.DBConfig(*r) for r in args["roles"]], cpu_threads=1)
            windex = other.load_index(args["name"], KEY)
            t = threading.Thread(target=write_loop, daemon=True,
                                 args=(windex, w, Acks(args["acks"][w]), stop.exists, random.Random(args["seed"] + w)),
                                 kwargs={"bulk": args["kinds"][w].startswith("bulk")})
            t.start()
            threads.append((t, other, windex))
        time.sleep(0.2)
    print("TRAINING", flush=True)
    try:
        index.train(n_lists=N_LISTS, max_iters=5)
        print("RESULT ok", flush=True)
    except Exception as e:  # noqa: BLE001 - reported to the parent
        print("RESULT error " + json.dumps(f"{type(e).__name__}: {e}"), flush=True)
    if threads:
        # Let the writers run on after the training, as the other processes do.
        while not Path(args["stop"]).exists():
            time.sleep(0.05)
        for t, _, _ in threads:
            t.join()
        print("WRITERS STOPPED", flush=True)


def role_taker(args):
    """While the trainer is paused: writes and deletes a few items (a takeover when the fence
    lapsed), each written down once it returned."""
    _, _, index = _open(args["roles"], args["name"], "warning")
    acks = Acks(args["acks"])
    rng = random.Random(args["seed"])
    writer = args["writer"]
    for k in range(3):
        i = f"w{writer}-{k}"
        n = writer * 1_000_000 + k
        index.upsert([{"id": i, "vector": item_vector(n, 0), "contents": item_contents(i, 0),
                       "metadata": item_metadata(i, 0)}])
        acks.write("U", i, n, 0)
    victim = f"v{writer * 2_000 + rng.randrange(2_000)}"
    index.delete([victim])
    acks.write("D", victim, -1, -1)
    print("TAKER DONE", flush=True)


def expected_state(ack_files):
    """{id: {"final": (op, number, version) of the last call that returned, "maybe": the calls
    that failed or were pending after it}} from the writers' lines. A failed call, or one still
    pending when its process died, may or may not have happened."""
    state = {}
    for path in ack_files:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                try:
                    fields = json.loads(line)
                except ValueError:
                    continue  # a line cut by a kill
                if fields[0] in ("F", "P"):
                    _, op, i, n, v = fields[:5]
                    prev = state.get(i, {"final": None, "maybe": []})
                    prev["maybe"].append((op, n, v))
                    state[i] = prev
                else:
                    op, i, n, v = fields[:4]
                    state[i] = {"final": (op, n, v), "maybe": []}
    return state


def role_check(args):
    """A fresh process: opens the index and checks it (check_index)."""
    _, _, index = _open(args["roles"], args["name"], None)
    print(json.dumps(check_index(index, args)), flush=True)


def role_survivor(args):
    """A process that used the index before the trial: it opens the index, reads it and writes a
    few items of its own (written down in its acks) before the trainer starts, prints READY, and
    once a line comes on its standard input checks the index (check_index) twice: opened again by
    its client, as a service that had it open does, then through the object it held all along
    (kinds "held object: ...")."""
    _, client, index = _open(args["roles"], args["name"], "warning")
    index.get([f"v{k}" for k in range(0, len(BASE), 1_000)])
    index.query(item_vector(1, 0), top_k=10)
    acks = Acks(args["own_acks"])
    writer = args["writer"]
    ops = [("U", f"w{writer}-{k}", writer * 1_000_000 + k, 0) for k in range(40)]
    index.upsert([{"id": i, "vector": item_vector(n, v), "contents": item_contents(i, v),
                   "metadata": item_metadata(i, v)} for _, i, n, v in ops])
    victim = f"v{writer * 2_000}"
    index.delete([victim, f"w{writer}-0"])
    acks.write_many(ops + [("D", victim, -1, -1), ("D", f"w{writer}-0", -1, -1)])
    print("READY", flush=True)
    if sys.stdin.readline():
        # A check that never ends is reported with the step it is in. Each of the two checks has
        # the bound of the fresh process's one check (on a loaded machine, the self-queries of an
        # IVF index on S3 take minutes).
        def checked(which, check):
            started = time.monotonic()

            def hung():
                took = time.monotonic() - started
                print(json.dumps({"failures": {"check hung": [f"{which}, {took:.0f} s in {CHECK_STEP[0]}"]}}),
                      flush=True)
                os._exit(0)

            watchdog = threading.Timer(args["hold"] + 300, hung)
            watchdog.daemon = True
            watchdog.start()
            try:
                return check()
            finally:
                watchdog.cancel()

        CHECK_STEP[0] = "load_index"
        report = checked("reopened", lambda: check_index(client.load_index(args["name"], KEY), args))
        held = checked("held object", lambda: check_index(index, args))
        report["failures"].update({"held object: " + kind: v for kind, v in held["failures"].items()})
        print(json.dumps(report), flush=True)


CHECK_STEP = ["start"]  # what check_index is doing, for a report of a check that hung


def check_index(index, args):
    """Reads the index back through `index`; returns {"failures": {kind: [examples]},
    "probe_seconds": s, ...}. A write held past args["hold"] seconds prints such a report and ends
    the process."""
    failures = {}

    def fail(kind, example):
        failures.setdefault(kind, [])
        if len(failures[kind]) < 5:
            failures[kind].append(str(example)[:200])
        failures[kind + "#"] = failures.get(kind + "#", 0) + 1

    # A write held for many leases (a fence nobody takes over) ends the check.
    def give_up():
        fail("write held", f"no answer within {args.get('hold', 50):.0f} s")
        print(json.dumps({"failures": failures, "probe_seconds": args.get("hold", 50)}), flush=True)
        os._exit(0)

    watchdog = threading.Timer(args.get("hold", 50), give_up)
    watchdog.daemon = True
    watchdog.start()
    started = time.monotonic()
    CHECK_STEP[0] = "the probe upsert"
    try:
        probe = f"probe-{uuid.uuid4().hex[:6]}"
        index.upsert([{"id": probe, "vector": item_vector(7, 99), "contents": b"probe", "metadata": {"probe": 1}}])
    except Exception as e:  # noqa: BLE001
        fail("write refused", f"{type(e).__name__}: {e}")
        probe = None
    probe_seconds = time.monotonic() - started
    watchdog.cancel()

    expected = expected_state(args["acks"])
    type_ = args["type"]
    try:
        CHECK_STEP[0] = "list_ids and a query"
        listed = set(index.list_ids())
        n_lists = index.n_lists if index.is_trained() else 1
        total = len(listed) + 10
        # Ids are what the queries here check: their metadata (included by default) is left out,
        # which takes about two thirds off a query of every item of an IVF index.
        reached = {h["id"] for h in index.query(item_vector(0, 0), top_k=total, n_probes=max(1, n_lists),
                                                include=["distance"])}
    except Exception as e:  # noqa: BLE001
        fail("read error", f"{type(e).__name__}: {e}")
        return {"failures": failures, "probe_seconds": probe_seconds}
    if probe is not None:
        expected[probe] = {"final": ("U", None, None), "maybe": []}

    base_deleted = {i for i, s in expected.items() if i.startswith("v")}
    live, gone = {}, set()
    for i in (f"v{k}" for k in range(len(BASE))):
        if i not in base_deleted:
            live[i] = ("base", k_of(i), 0)
    for i, s in expected.items():
        if s["maybe"]:
            continue  # a failed call after the last returned one: checked for wholeness only
        op, n, v = s["final"]
        if op == "U":
            live[i] = ("item", n, v)
        else:
            gone.add(i)

    for i in live:
        if i not in listed:
            fail("acknowledged item not listed", i)
        if i not in reached:
            fail("acknowledged item found by no query", i)
    for i in gone:
        if i in listed:
            fail("deleted item listed again", i)
        if i in reached:
            fail("deleted item found by a query", i)

    ids = sorted(listed | set(live) | gone)
    CHECK_STEP[0] = "get"
    try:
        got = {}
        for start in range(0, len(ids), 2_000):
            for item in index.get(ids[start:start + 2_000]):
                got[item["id"]] = item
    except Exception as e:  # noqa: BLE001
        fail("read error", f"get: {type(e).__name__}: {e}")
        got = None
    if got is not None:
        tol = {"IVFFLAT": 1e-6, "IVFSQ": 0.3, "IVFPQ": 1.5}.get(type_)
        for i in ids:
            item = got.get(i)
            if type_ == "IVF" and i.startswith("v") and item is None:
                # A trained IVF index keeps no vectors: a base item (no contents, no metadata)
                # has nothing for get to return.
                continue
            if (i in listed) != (item is not None):
                fail("list_ids and get disagree", i)
            if i in gone and item is not None:
                fail("deleted item returned by get", i)
            if item is None:
                if i in live:
                    fail("acknowledged item missing in get", i)
                continue
            if i == probe or i.startswith("probe"):
                continue
            # Whole: as one upsert wrote it (the last returned one, or a failed one after it).
            if i.startswith("v"):
                versions = [("base", k_of(i), 0)]
            else:
                s = expected.get(i)
                versions = [(op, n, v) for op, n, v in (([s["final"]] if s and s["final"] else []) + (s["maybe"] if s else []))
                            if op == "U"]
            if not versions:
                if i not in gone:
                    fail("item of no upsert", i)
                continue
            wrong = [_unlike(item, i, kind, n, v, tol) for kind, n, v in versions]
            if all(wrong):
                fail("item not whole", f"{i}: {wrong[0]}")

    # A self-query: the nearest items of an item's own vector, every list probed.
    sample = [i for i in live if i.startswith("w")]
    sample = random.Random(1).sample(sample, min(60, len(sample))) + [f"v{k}" for k in range(2_000 * WRITERS + 1, len(BASE), 400)]
    top_k = total if type_ == "IVF" else 100
    for done, i in enumerate(sample):
        CHECK_STEP[0] = f"self-queries ({done} of {len(sample)} done)"
        if i not in live:
            continue
        kind, n, v = live[i]
        vector = BASE[n] if kind == "base" else item_vector(n, v)
        try:
            hits = [h["id"] for h in index.query(vector, top_k=top_k, n_probes=max(1, n_lists), include=["distance"])]
        except Exception as e:  # noqa: BLE001
            fail("read error", f"query: {type(e).__name__}: {e}")
            break
        if i not in hits:
            fail("acknowledged item missed by its self-query", i)
    return {"failures": failures, "probe_seconds": probe_seconds, "trained": index.is_trained(),
            "listed": len(listed)}


def k_of(item_id):
    return int(item_id[1:])


def _unlike(item, item_id, kind, n, v, tol):
    """What of `item` differs from what the upsert (kind, n, v) wrote; "" when it is that item."""
    if kind == "base":
        vector, contents, metadata = BASE[n], b"", {}
    else:
        vector, contents, metadata = item_vector(n, v), item_contents(item_id, v), item_metadata(item_id, v)
    if item["contents"] != contents:
        return f"contents {item['contents'][:40]!r}, {contents!r} written"
    if item["metadata"] != metadata:
        return f"metadata {item['metadata']}, {metadata} written"
    if tol is None:
        return ""
    got = np.asarray(item["vector"], dtype=np.float32)
    if got.shape != vector.shape:
        return f"vector of shape {got.shape}"
    if not np.all(np.abs(got - vector) <= tol):
        return f"vector off by {float(np.max(np.abs(got - vector))):.2f}"
    return ""


ROLES = {"fill": role_fill, "writer": role_writer, "trainer": role_trainer, "taker": role_taker,
         "check": role_check, "survivor": role_survivor}


# ---- A trial (run by the parent) ------------------------------------------------------------------

@dataclass
class Outcome:
    store: str
    type: str
    fault: str
    detail: str = ""
    fired: bool = True  # the fault happened (a training may end before its instant)
    failures: dict = field(default_factory=dict)
    probe_seconds: float = 0.0
    stall_seconds: float = 0.0  # the longest time no write of any writer returned, from the training on
    trained: bool = None
    seconds: float = 0.0
    seed: int = 0
    writers: tuple = ()  # the writers' kinds (WRITER_KINDS)
    survivor: bool = False  # whether a survivor process checked the index too

    @property
    def kinds(self):
        return sorted(k for k in self.failures if not k.endswith("#"))

    def kinds_of(self, survivor):
        """The failure kinds found by the survivor process (True) or by everything else."""
        return [k for k in self.kinds if k.startswith(SURVIVOR) == survivor]

    def summary(self, kinds=None):
        return "; ".join(f"{k} ({self.failures.get(k + '#', 1)}): {', '.join(self.failures[k][:3])}"
                         for k in (self.kinds if kinds is None else kinds))

    def again(self):
        """The command line that runs this trial again."""
        return (f"bench/training_faults.py --repeat {self.store} {self.type} {self.fault} {self.seed} "
                f"--writers {','.join(self.writers)}" + ("" if self.survivor else " --no-survivor"))


def _spawn(role, args, env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=None):
    """A child running `role`. Its standard error is not read (a pipe left full would stop it):
    a log file or nothing."""
    return subprocess.Popen([sys.executable, str(HERE / "training_faults.py"), role, json.dumps(args)],
                            stdin=stdin, stdout=stdout, stderr=stderr, text=True, env=env)


def _run(role, args, env, timeout):
    try:
        done = subprocess.run([sys.executable, str(HERE / "training_faults.py"), role, json.dumps(args)],
                              capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        # (Not the command line: it holds the connection strings.)
        raise RuntimeError(f"{role} did not end within {timeout:.0f} s") from None
    if done.returncode != 0:
        raise RuntimeError(f"{role} failed: {done.stderr[-2000:]}")
    return done.stdout


class _Lines:
    """The stdout lines of a child, read by a thread; wait_for returns the first line matching."""

    def __init__(self, process):
        self.lines, self._cond = [], threading.Condition()
        self._process = process
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._process.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)
            self._cond.notify_all()

    def wait_for(self, pattern, timeout):
        """The first line (from the start) matching `pattern`; None at the end or time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if line is None:
                        return None
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(l for l in self.lines if l is not None)


def lease_of(store, lease=LEASE):
    """The trainer's lease of a trial on `store` when the trials are given `lease` (LEASE stands
    for the store's own, see LEASES)."""
    return LEASES.get(store, lease) if lease == LEASE else lease


def run_trial(store, index_type, fault, seed, lease=LEASE, folder=None, anchor=None, delay=None, writers=None,
              survivor=True):
    """One trial; returns an Outcome (failures empty: the rule held). A kill or pause comes
    `delay` seconds after the trainer's log line `anchor` (random when not given). `writers` are
    the kinds of the WRITERS writers (WRITER_KINDS; drawn when not given); with `survivor` (not on
    RocksDB, whose directory one process holds) a process that used the index before the training
    checks it too, its failure kinds starting with SURVIVOR."""
    rng = random.Random(seed)
    lease = lease_of(store, lease)
    if writers is None:
        writers = [rng.choice(WRITER_KINDS) for _ in range(WRITERS)]
    if store == "rocksdb":
        # The writers are threads of the trainer's process: none can be stopped alone.
        writers = [k.replace("+stop", "") for k in writers]
        survivor = False
    writers = tuple(writers)
    assert len(writers) == WRITERS and set(writers) <= set(WRITER_KINDS), writers
    started = time.monotonic()
    own_folder = folder is None
    folder = Path(folder or tempfile.mkdtemp(prefix="trial."))
    roles, skip = roles_of(store, folder)
    if skip:
        raise LookupError(skip)
    out = Outcome(store, index_type, fault, seed=seed, writers=writers, survivor=survivor)
    name = "fault_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="2")
    # Generous bounds for a process that should end: beyond them the trial reports a hang. A
    # loaded machine (a sanitizer build beside other work) stalls a call behind the
    # single-threaded S3 test server for minutes, so the bound is far beyond that, not a lease
    # or two: a hang still shows, later.
    bound = 300 + 10 * lease
    base_args = {"roles": roles, "name": name, "type": index_type, "seed": seed}
    _run("fill", base_args, env, timeout=300)

    stop = folder / f"{name}.stop"
    # The writers', the taker's and the survivor's.
    acks = [str(folder / f"{name}.acks{w}") for w in range(WRITERS + 2)]
    logs = [str(folder / f"{name}.log{w}") for w in range(WRITERS)]
    children = []
    proxy = None
    stopper, stopped_done = None, threading.Event()
    try:
        trainer_roles = roles
        if fault.startswith("drop"):
            from reply_dropping_proxy import Proxy

            rule, out.detail = drop_rule(store, fault, rng)
            outage = rng.choice([0.0, 2.0])
            out.detail += ", reconnect refused 2 s" if outage else ", reconnects at once"
            proxy = Proxy(server_port(store, roles), store, rule, outage=outage)
            trainer_roles = through_port(store, roles, proxy.port)
        out.detail += f"{', ' if out.detail else ''}writers {'/'.join(writers)}"
        writer_processes = []
        if store != "rocksdb":
            for w in range(WRITERS):
                with open(logs[w], "w") as log:
                    p = _spawn("writer", dict(base_args, writer=w, kind=writers[w], acks=acks[w], stop=str(stop),
                                              seed=seed * 10 + w), env, stdout=log, stderr=subprocess.STDOUT)
                writer_processes.append(p)
                children.append(p)
            _await_first_ack(acks[:WRITERS], writer_processes, bound)
        if survivor:
            surviving = _spawn("survivor", dict(base_args, writer=WRITERS + 1, own_acks=acks[WRITERS + 1], acks=acks, hold=bound),
                               env, stdin=subprocess.PIPE)
            children.append(surviving)
            survivor_lines = _Lines(surviving)
            if survivor_lines.wait_for("^READY", bound) is None:
                raise RuntimeError("the survivor process never got ready")
        with open(folder / f"{name}.trainer-errors", "w") as errors:
            trainer = _spawn("trainer", dict(base_args, roles=trainer_roles, lease=lease, stop=str(stop),
                                             acks=acks[:WRITERS], kinds=writers,
                                             writers_inside=WRITERS if store == "rocksdb" else 0),
                             env, stderr=errors)
        children.append(trainer)
        trainer_started = time.time()
        lines = _Lines(trainer)
        plan = [(p, rng.uniform(0, 1.5), rng.uniform(*STOPPED) * lease)
                for p, kind in zip(writer_processes, writers) if kind.endswith("+stop")]
        if plan:
            out.detail += ", stopped " + "/".join(f"{d:.2f}+{t:.1f} s" for _, d, t in plan)
            stopper = threading.Thread(target=_stop_writers, args=(plan, lines, stopped_done, bound), daemon=True)
            stopper.start()

        if fault in ("kill", "pause"):
            drawn = rng.choice(ANCHORS), rng.choice([0.0, rng.uniform(0, 0.3), rng.uniform(0, 1.5)])
            anchor = drawn[0] if anchor is None else anchor
            delay = drawn[1] if delay is None else delay
            out.detail += f", {delay:.2f} s after '{anchor}'"
            hit = lines.wait_for(re.escape(anchor) + "|^RESULT", bound)
            if hit is None or hit.startswith("RESULT"):
                out.fired = False
            else:
                time.sleep(delay)
                if trainer.poll() is not None or lines.wait_for("^RESULT", 0) is not None:
                    out.fired = False
        if fault == "kill" and out.fired:
            trainer.send_signal(signal.SIGKILL)
            trainer.wait()
        elif fault == "pause" and out.fired:
            trainer.send_signal(signal.SIGSTOP)
            taker = _spawn("taker", dict(base_args, writer=WRITERS, acks=acks[WRITERS], seed=seed + 7), env,
                           stderr=subprocess.PIPE)
            children.append(taker)
            # The taker's write must be answered while the trainer stays paused: it waits for
            # the lease to lapse, takes the fence over and writes.
            try:
                taker_out, taker_err = taker.communicate(timeout=bound)
            except subprocess.TimeoutExpired:
                out.failures["write held while the trainer is paused"] = [f"no answer within {bound:.0f} s"]
                taker_out = taker_err = ""
            # Whether the fence was taken over while the trainer was paused (by the taker or a
            # writer): read before it resumes.
            took_over = bool(TAKEOVER.search(taker_out or "")) or any(
                TAKEOVER.search(Path(log).read_text()) for log in logs if os.path.exists(log))
            trainer.send_signal(signal.SIGCONT)
            if taker.poll() is None:
                try:
                    taker.communicate(timeout=bound)
                except subprocess.TimeoutExpired:
                    out.failures["write held after the trainer resumed"] = [f"no answer within {bound:.0f} s"]
            elif taker.returncode != 0:
                out.failures.setdefault("writer error", []).append(taker_err.strip().splitlines()[-1][:200]
                                                                   if taker_err.strip() else "taker failed")
            result = lines.wait_for("^RESULT", bound)
            if result is None:
                out.failures["trainer hung after resuming"] = [lines.text()[-300:]]
            elif result == "RESULT ok" and took_over:
                out.failures["paused trainer reported success after losing its fence"] = [
                    "the taker took the fence over while it was paused"]
            out.detail += ", taken over" if took_over else ", not taken over"
        else:
            result = lines.wait_for("^RESULT", bound * 2)
            if result is None:
                out.failures["trainer hung"] = [lines.text()[-300:]]
            elif fault == "none" and result != "RESULT ok":
                out.failures["training failed"] = [result[:200]]
            if proxy is not None:
                out.fired = proxy.fired.is_set()
                if result and result != "RESULT ok":
                    out.detail += ", train() raised " + result[len("RESULT error "):][:160]

        if stopper is not None:
            stopper.join()
        # The index takes writes again: every writer writes after the fault (taking the fence
        # over where it lapsed), then they stop.
        if store != "rocksdb":
            mark = [_ack_count(a) for a in acks[:WRITERS]]
            deadline = time.monotonic() + bound
            while any(_ack_count(a, returned_only=True) <= m for a, m in zip(acks[:WRITERS], mark)):
                if time.monotonic() > deadline:
                    out.failures["writes held after the fault"] = [f"no write returned within {bound:.0f} s"]
                    break
                time.sleep(0.1)
        else:
            time.sleep(0.3)
        stop.touch()
        held = "writes held after the fault" in out.failures
        for p in writer_processes:
            try:
                p.wait(timeout=5 if held else bound)
            except subprocess.TimeoutExpired:
                out.failures.setdefault("writes held after the fault", []).append("a writer never stopped")
        if store == "rocksdb" and trainer.poll() is None:
            if lines.wait_for("^WRITERS STOPPED", bound) is None:
                out.failures.setdefault("writes held after the fault", []).append("a writer never stopped")
        for p in children:
            if p.poll() is None and not (survivor and p is surviving):
                p.kill()
                p.wait()
        out.stall_seconds = _longest_stall(acks, trainer_started)
        failed = _writer_failures(acks)
        if failed:
            out.failures["writer error"] = out.failures.get("writer error", []) + failed[:5]
            out.failures["writer error#"] = len(failed)

        report = json.loads(_run("check", dict(base_args, acks=acks, hold=bound), env, timeout=bound + 300))
        for kind, value in report["failures"].items():
            if kind.endswith("#"):
                out.failures[kind] = out.failures.get(kind, 0) + value
            else:
                out.failures.setdefault(kind, []).extend(value)
        out.probe_seconds = report["probe_seconds"]
        out.trained = report.get("trained")
        if survivor:
            # The same checks from the process that had the index open all along: two checks, each
            # with the fresh process's bound, reported before the survivor's watchdogs end it.
            for kind, value in _survivor_report(surviving, survivor_lines, 2 * (bound + 300) + 100)["failures"].items():
                out.failures[SURVIVOR + kind] = value
    finally:
        stopped_done.set()
        keep = os.environ.get("VORLIX_TRIAL_LOGS")
        if keep:
            # The processes' own lines, for a look at one trial (bench/training_faults.py --repeat).
            import shutil

            os.makedirs(keep, exist_ok=True)
            if "lines" in locals():
                Path(keep, "trainer.log").write_text("\n".join(l for l in lines.lines if l is not None))
            if "taker_out" in locals():
                Path(keep, "taker.log").write_text((taker_out or "") + (taker_err or ""))
            for log in logs:
                if os.path.exists(log):
                    shutil.copy(log, keep)
        for p in children:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGCONT)
                except ProcessLookupError:
                    pass
                p.kill()
                p.wait()
        if proxy is not None:
            proxy.close()
        _drop_index(roles, name, env, lease)
        if own_folder:
            import shutil

            shutil.rmtree(folder, ignore_errors=True)
    out.seconds = time.monotonic() - started
    return out


def _stop_writers(plan, trainer_lines, done, bound):
    """Stops each (writer process, delay, time) of `plan` `delay` seconds after the training
    started, for `time` seconds (SIGSTOP, then SIGCONT); resumes them early once `done` is set."""
    if trainer_lines.wait_for("^TRAINING", bound) is None:
        return
    started = time.monotonic()
    for p, delay, _ in sorted(plan, key=lambda s: s[1]):
        if done.wait(max(0.0, started + delay - time.monotonic())):
            break
        try:
            p.send_signal(signal.SIGSTOP)
        except ProcessLookupError:
            pass
    for p, delay, length in sorted(plan, key=lambda s: s[1] + s[2]):
        done.wait(max(0.0, started + delay + length - time.monotonic()))
        try:
            p.send_signal(signal.SIGCONT)
        except ProcessLookupError:
            pass


def _survivor_report(process, lines, timeout):
    """Asks the survivor process for its check and returns its report."""
    if process.poll() is not None:
        return {"failures": {"died during the trial": [f"exit {process.returncode}"]}}
    process.stdin.write("CHECK\n")
    process.stdin.flush()
    line = lines.wait_for("^{", timeout)
    if line is None:
        return {"failures": {"no report": [f"none within {timeout:.0f} s (exit {process.poll()})"]}}
    return json.loads(line)


def _ack_count(path, returned_only=False):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for line in f if not line.startswith('["P"')
                   and not (returned_only and line.startswith('["F"')))


def _longest_stall(acks, since):
    """The longest gap between two returned writes (of any writer) after `since` (wall clock of
    this machine, as the writers stamp their lines)."""
    times = [since]
    for path in acks:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    try:
                        fields = json.loads(line)
                    except ValueError:
                        continue
                    if fields[0] not in ("F", "P") and fields[-1] >= since:
                        times.append(fields[-1])
    times.sort()
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def _await_first_ack(paths, processes, bound):
    deadline = time.monotonic() + bound
    while not all(_ack_count(p) for p in paths):
        for p in processes:
            if p.poll() is not None:
                raise RuntimeError(f"a writer ended early (exit {p.returncode})")
        if time.monotonic() > deadline:
            raise RuntimeError("the writers never wrote")
        time.sleep(0.05)


def _writer_failures(acks):
    out = []
    for path in acks:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if line.startswith('["F"'):
                        try:
                            out.append(json.loads(line)[5])
                        except ValueError:
                            pass
    return out


def _drop_index(roles, name, env, lease):
    """Deletes the trial's index (best effort: a broken index may refuse), with the trial's lease:
    a deletion waits up to a lease for a fence to lapse and for the rows of counters committed by
    a process that is gone (30 s with the default lease)."""
    script = ("import json,sys,vorlixdb_core as vc\nr,n,k,lease=json.loads(sys.argv[1])\n"
              "vc._set_training_lease(lease)\n"
              "c=vc.Client('test-api-key',*[vc.DBConfig(*x) for x in r],cpu_threads=1)\n"
              "try:\n    c.load_index(n,bytes(k)).delete_index()\nexcept Exception:\n    pass\n")
    subprocess.run([sys.executable, "-c", script, json.dumps([roles, name, list(KEY), lease])],
                   capture_output=True, env=env, timeout=120)


if __name__ == "__main__":
    ROLES[sys.argv[1]](json.loads(sys.argv[2]))

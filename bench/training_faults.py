"""The randomized fault campaign of a shared training at scale: many trials per store, index type
and fault (tests/python/training_faults.py runs one), then a table of trials, faults that fired,
failed trials and the failure kinds, and the longest write stall seen (in leases: what a crash or
a pause of the trainer costs the other writers). Each trial draws its writers' kinds (two items
a call or a few thousand, stopped for a while during the training or not) from its seed unless
--writers sets them; a survivor process (one that used the index before the training) checks
every trial beside the fresh one unless --no-survivor; its failure kinds start with "survivor:".

Needs the servers of the stores it runs (scripts/services/*.sh export VORLIX_TEST_*); a store
whose server is absent is left out with its reason. Example:

    .venv/bin/python bench/training_faults.py --trials 1000 --jobs 3
    .venv/bin/python bench/training_faults.py --stores redis --types IVFSQ --faults pause --trials 50
    .venv/bin/python bench/training_faults.py --repeat s3 IVFPQ pause 834633007
    .venv/bin/python bench/training_faults.py --repeat redis IVFSQ kill 731219005 --writers bulk+stop,small
    .venv/bin/python bench/training_faults.py --stores postgres --writers bulk,bulk+stop --trials 40
    VORLIX_TRIAL_LOGS=/tmp/trial .venv/bin/python bench/training_faults.py --repeat s3 IVFPQ pause 834633007
        (keeps the output of the trial's processes in /tmp/trial)
    .venv/bin/python bench/training_faults.py --table outcomes.jsonl

--trials is the total (--minutes may end it early), spread round-robin over every (store, type, fault) cell. --jobs trials run
at once (each is five to seven processes). --json writes every outcome for a later look.
"""
import argparse
import collections
import json
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import training_faults as tf  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--stores", default=",".join(tf.STORES))
    parser.add_argument("--types", default=",".join(tf.TYPES))
    parser.add_argument("--faults", default=",".join(tf.FAULTS + ["none"]))
    parser.add_argument("--lease", type=float, default=tf.LEASE)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--json", help="file to write every outcome to (one JSON object a line)")
    parser.add_argument("--minutes", type=float, default=0,
                        help="start no trial after this many minutes (0: no limit); the table covers those run")
    parser.add_argument("--table", nargs="+", metavar="JSON", help="print the table of saved outcomes and stop")
    parser.add_argument("--writers", type=lambda v: tuple(v.split(",")),
                        help=f"the kinds of the {tf.WRITERS} writers, comma-separated, of {', '.join(tf.WRITER_KINDS)} "
                             "(default: drawn from each trial's seed)")
    parser.add_argument("--no-survivor", dest="survivor", action="store_false",
                        help="no check from a process that used the index before the training")
    parser.add_argument("--repeat", nargs=4, metavar=("STORE", "TYPE", "FAULT", "SEED"),
                        help="run one trial again (a failure of tests/python/test_training_faults.py names it)")
    args = parser.parse_args()
    if args.table:
        table_of(args.table, args.lease)
        return
    if args.repeat:
        store, type_, fault, seed = args.repeat
        o = tf.run_trial(store, type_, fault, int(seed), lease=args.lease, writers=args.writers,
                         survivor=args.survivor)
        print(f"{store} {type_} {fault} seed {seed} ({o.detail}{'' if o.fired else ', fault missed'}): "
              f"{o.summary() or 'the rule held'}")
        return

    cells = []
    for store in args.stores.split(","):
        _, skip = tf.roles_of(store, "/tmp")
        if skip:
            print(f"{store}: left out ({skip})")
            continue
        for type_ in args.types.split(","):
            for fault in args.faults.split(","):
                if fault == "none" or fault in tf.faults_of(store):
                    cells.append((store, type_, fault))
    if not cells:
        sys.exit("no store to run")
    plan = [(*cells[k % len(cells)], args.seed * 100_003 + k) for k in range(args.trials)]
    random.Random(args.seed).shuffle(plan)
    own = (" (" + ", ".join(f"{store} {lease} s" for store, lease in tf.LEASES.items()) + ")"
           if args.lease == tf.LEASE else "")
    print(f"{len(plan)} trials over {len(cells)} cells, {args.jobs} at once, lease {args.lease} s{own}, seed {args.seed}",
          flush=True)

    results = collections.defaultdict(list)
    sink = open(args.json, "a") if args.json else None
    started = time.monotonic()
    deadline = started + args.minutes * 60 if args.minutes else None

    def trial(store, type_, fault, seed):
        if deadline and time.monotonic() > deadline:
            return None
        return tf.run_trial(store, type_, fault, seed, lease=args.lease, writers=args.writers,
                            survivor=args.survivor)

    with ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(trial, *p): p for p in plan}
        for done, future in enumerate(as_completed(futures), 1):
            store, type_, fault, seed = futures[future]
            try:
                o = future.result()
            except Exception as e:  # noqa: BLE001 - a trial that could not run is a row of its own
                o = tf.Outcome(store, type_, fault, fired=False, failures={f"trial error: {type(e).__name__}": [str(e)[:200]]})
            if o is None:
                continue  # past --minutes
            results[(store, type_, fault)].append(o)
            if sink:
                sink.write(json.dumps({"store": store, "type": type_, "fault": fault, "seed": seed, "detail": o.detail,
                                       "fired": o.fired, "failures": o.failures, "stall": o.stall_seconds,
                                       "probe": o.probe_seconds, "seconds": o.seconds}) + "\n")
                sink.flush()
            if o.kinds:
                print(f"[{done}/{len(plan)}] FAIL {store} {type_} {fault} seed {seed} ({o.detail}): {o.summary()} "
                      f"(again: {o.again()})", flush=True)
            elif done % 10 == 0:
                print(f"[{done}/{len(plan)}] {time.monotonic() - started:.0f} s", flush=True)

    print_table(results, args.lease)
    print(f"{time.monotonic() - started:.0f} s")


def print_table(results, lease):
    """One row per (store, type, fault): trials, faults that fired, failed trials, the median and
    the longest write stall in leases, and the failure kinds with the trials they occurred in."""
    print()
    print(f"{'store':9} {'type':8} {'fault':12} {'trials':>6} {'fired':>6} {'failed':>6} {'stall/lease':>15}  failure kinds")
    totals = collections.Counter()
    for key in sorted(results):
        outcomes = results[key]
        failed = [o for o in outcomes if o.kinds]
        kinds = collections.Counter(k for o in failed for k in o.kinds)
        stalls = sorted(o.stall_seconds / tf.lease_of(key[0], lease) for o in outcomes)
        stall = f"{stalls[len(stalls) // 2]:.1f} / {stalls[-1]:.1f}" if stalls else "-"
        totals["trials"] += len(outcomes)
        totals["failed"] += len(failed)
        print(f"{key[0]:9} {key[1]:8} {key[2]:12} {len(outcomes):6} {sum(o.fired for o in outcomes):6} "
              f"{len(failed):6} {stall:>15}  " + "; ".join(f"{k} x{n}" for k, n in kinds.most_common()))
    print(f"\n{totals['failed']} of {totals['trials']} trials failed (stall/lease: median / longest time no "
          f"write of any writer returned, in leases)")


def table_of(paths, lease):
    """Prints the table of outcomes saved with --json."""
    results = collections.defaultdict(list)
    for path in paths:
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                o = tf.Outcome(r["store"], r["type"], r["fault"], r["detail"], r["fired"], r["failures"],
                               r["probe"], r.get("stall", 0.0))
                results[(o.store, o.type, o.fault)].append(o)
    print_table(results, lease)


if __name__ == "__main__":
    main()

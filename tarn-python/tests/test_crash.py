"""Acknowledged writes survive a writer killed with SIGKILL at any moment:
log appends, checkpoints and their pruning included, and an insert that
repeats an id comes back as the second document it made.

The soak runs many more rounds, each killing one writer:
    TARN_CRASH_SOAK=5000 TARN_CRASH_SEED=1 pytest tarn-python/tests/test_crash.py -k soak
(several processes with different seeds may run side by side)."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

import tarn_native as tn

# The writer: a deterministic sequence of writes from its seed, each
# acknowledged by printing its index once its call returned success. The
# parent runs the same generator to know what each index did. Every
# document's "n" is unique, and its vector repeats it, so the parent can
# tell every document apart, duplicates of an id included.
OPS = """
import random

def ops(seed):
    rng = random.Random(seed)
    used = []  # every id written so far

    def some_id():
        if used and rng.random() < 0.6:
            return rng.choice(used)
        used.append("%d-%d" % (seed, len(used)))
        return used[-1]

    for i in range(100000):
        r = rng.random()
        if used and r < 0.15:
            yield ("delete", rng.sample(used, min(len(used), rng.randint(1, 3))))
            continue
        batch = []
        for k in range(rng.randint(1, 4)):
            # Within one call too an id may come twice.
            id = batch[-1][0] if batch and rng.random() < 0.25 else some_id()
            batch.append((id, i * 10 + k))
        yield ("insert" if r < 0.6 else "upsert" if r < 0.85 else "update", batch)
"""

WRITER = OPS + """
import sys
import tarn_native as tn

path, seed, mode, interval, segments = sys.argv[1:6]
schema = tn.CollectionSchema("crash", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
                             vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])
c = tn.create_and_open(path, schema, tn.CollectionOption(segment_num=int(segments)),
                       durability_mode=mode, checkpoint_interval=int(interval),
                       max_wal_ops=9 if mode == "manual" else None)
for i, (op, arg) in enumerate(ops(int(seed))):
    if op == "delete":
        status = c.delete(arg)
    else:
        docs = [tn.Doc(id, fields={"n": n}, vectors={"v": [n, 0, 0, 1]}) for id, n in arg]
        status = getattr(c, op)(docs)
    assert status.ok(), status.message
    print(i, flush=True)
"""

namespace = {}
exec(OPS, namespace)
ops = namespace["ops"]


def apply(state, op):
    """The documents after `op`, as [id, n] in list order: an insert adds
    even an id present, an upsert replaces the first document of its id or
    adds one, an update changes the first one, a delete removes them all."""
    kind, arg = op
    state = [list(d) for d in state]
    if kind == "delete":
        return [d for d in state if d[0] not in arg]
    for id, n in arg:
        first = next((d for d in state if d[0] == id), None)
        if kind == "insert" or (kind == "upsert" and first is None):
            state.append([id, n])
        elif first is not None:
            first[1] = n
    return state


def same(loaded, state):
    """True when `loaded` holds the documents of `state`, each as many times,
    with the same first document for every id (the one get() returns and
    upsert or update change). The order across ids is not kept on disk."""
    all_docs, first = loaded
    firsts = {}
    for id, n in state:
        firsts.setdefault(id, n)
    return sorted(all_docs) == sorted(map(tuple, state)) and first == firsts


def load(path):
    c = tn.open(path, reload=True)
    found = c.query(tn.Query("v", vector=[0, 0, 0, 0]), topk=1 << 20, include_vector=True)
    assert len(found) == c.count()
    for d in found:
        assert d.vector("v") == [float(d.field("n")), 0.0, 0.0, 1.0]
    ids = {d.id for d in found}
    first = {id: c.get(id).field("n") for id in ids}
    return [(d.id, d.field("n")) for d in found], first


def crash_rounds(path, rounds, seed, modes):
    """Kills `rounds` writers in turn; returns what was checked."""
    rng = random.Random(seed)
    model = []
    seen = {"kills": 0, "acknowledged": 0, "in_flight_kept": 0, "with_repeated_ids": 0}
    for r in range(rounds):
        mode = rng.choice(modes)
        interval = rng.choice([1, 1, 2, 3, 5, 8])
        segments = rng.choice([0, 0, 2, 3, 4])
        round_seed = seed * 100000 + r
        child = subprocess.Popen([sys.executable, "-c", WRITER, path, str(round_seed), mode,
                                  str(interval), str(segments)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        acked = []
        for _ in range(rng.randint(0, 40)):
            line = child.stdout.readline()
            if not line:
                break
            acked.append(int(line))
        # Anywhere in the next call or two: its log append, its checkpoint
        # (every call's, at interval 1), the open and the load before them.
        time.sleep(rng.random() * (0.2 if not acked else 0.004))
        child.send_signal(signal.SIGKILL)
        # The rest through the same buffered reader: readline may have read
        # ahead, and communicate() would read the pipe past that buffer.
        acked += [int(x) for x in child.stdout.read().split()]
        err = child.stderr.read()
        child.wait(timeout=60)
        assert child.returncode == -signal.SIGKILL, err
        assert acked == list(range(len(acked))), "the writer failed: %r %s" % (acked, err)

        sequence = ops(round_seed)
        expected = model
        for _ in range(len(acked)):
            expected = apply(expected, next(sequence))
        in_flight = apply(expected, next(sequence))
        loaded = load(path)
        what = "round %d (%s, interval %d, %d segments): %d acknowledged writes" % (
            r, mode, interval, segments, len(acked))
        if same(loaded, expected):
            model = expected
        else:
            assert same(loaded, in_flight), what
            model = in_flight
            seen["in_flight_kept"] += 1
        seen["kills"] += 1
        seen["acknowledged"] += len(acked)
        seen["with_repeated_ids"] += len({id for id, _ in model}) < len(model)
    return seen


def test_killed_writer_loses_no_acknowledged_write(tmp_path):
    crash_rounds(str(tmp_path / "c"), rounds=12, seed=7, modes=["always", "interval", "manual"])


@pytest.mark.skipif(not os.environ.get("TARN_CRASH_SOAK"),
                    reason="soak: set TARN_CRASH_SOAK to a number of rounds (cmake --build "
                           "--preset release --target crash_soak runs 1000)")
def test_killed_writer_soak(tmp_path):
    seen = crash_rounds(str(tmp_path / "c"), rounds=int(os.environ["TARN_CRASH_SOAK"]),
                        seed=int(os.environ.get("TARN_CRASH_SEED", "11")), modes=["always"])
    print("\ncrash soak:", seen)

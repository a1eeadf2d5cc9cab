"""Acknowledged writes survive a writer killed with SIGKILL at any moment:
log appends, checkpoints and their pruning included."""

import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

import tarn_native as tn

# The writer: a deterministic sequence of writes from its seed, each
# acknowledged by printing its index once its call returned success. The
# parent runs the same generator to know what each index did.
OPS = """
import random

def ops(seed):
    rng = random.Random(seed)
    made = []
    for i in range(100000):
        if made and rng.random() < 0.2:
            gone = rng.sample(made, min(len(made), rng.randint(1, 3)))
            made = [m for m in made if m not in gone]
            yield ("delete", gone)
        else:
            batch = []
            for _ in range(rng.randint(1, 5)):
                if made and rng.random() < 0.3:
                    batch.append((rng.choice(made), rng.randint(0, 10**6)))  # replace
                else:
                    made.append("%d-%d" % (seed, i * 10 + len(batch)))
                    batch.append((made[-1], rng.randint(0, 10**6)))
            yield ("upsert", batch)
"""

WRITER = OPS + """
import sys
import tarn_native as tn

path, seed, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
schema = tn.CollectionSchema("crash", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
                             vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])
c = tn.create_and_open(path, schema, durability_mode=mode, checkpoint_interval=4,
                       max_wal_ops=9 if mode == "manual" else None)
for i, (op, arg) in enumerate(ops(seed)):
    if op == "delete":
        status = c.delete(arg)
    else:
        status = c.upsert([tn.Doc(id, fields={"n": n}, vectors={"v": [n, 0, 0, 1]})
                           for id, n in arg])
    assert status.ok(), status.message
    print(i, flush=True)
"""

namespace = {}
exec(OPS, namespace)
ops = namespace["ops"]


def apply(state, op):
    kind, arg = op
    state = dict(state)
    if kind == "delete":
        for id in arg:
            state.pop(id, None)
    else:
        state.update(arg)
    return state


def loaded_state(path, ids):
    c = tn.open(path, reload=True)
    found = c.fetch(sorted(ids), include_vector=True)
    for d in found.values():
        assert d.vector("v") == [float(d.field("n")), 0.0, 0.0, 1.0]
    state = {id: d.field("n") for id, d in found.items()}
    assert c.count() == len(state)  # nothing beyond the known ids, no duplicates
    return state


def crash_rounds(path, rounds, seed):
    rng = random.Random(seed)
    model = {}
    known = set()
    for r in range(rounds):
        mode = rng.choice(["always", "interval", "manual"])
        round_seed = seed * 100000 + r
        child = subprocess.Popen([sys.executable, "-c", WRITER, path, str(round_seed), mode],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        acked = []
        for _ in range(rng.randint(1, 40)):
            line = child.stdout.readline()
            if not line:
                break
            acked.append(int(line))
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
            op = next(sequence)
            known.update(id if isinstance(id, str) else id[0] for id in op[1])
            expected = apply(expected, op)
        in_flight = next(sequence)
        known.update(id if isinstance(id, str) else id[0] for id in in_flight[1])
        state = loaded_state(path, known)
        assert state in (expected, apply(expected, in_flight)), (
            "round %d (%s): %d acknowledged writes" % (r, mode, len(acked)))
        model = state


def test_killed_writer_loses_no_acknowledged_write(tmp_path):
    crash_rounds(str(tmp_path / "c"), rounds=12, seed=7)


@pytest.mark.skipif(not os.environ.get("TARN_CRASH_SOAK"),
                    reason="soak: set TARN_CRASH_SOAK=1 (cmake --build --preset release "
                           "--target crash_soak)")
def test_killed_writer_soak(tmp_path):
    crash_rounds(str(tmp_path / "c"), rounds=1000, seed=11)

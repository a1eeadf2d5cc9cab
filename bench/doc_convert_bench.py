#!/usr/bin/env python3
"""Dense rows into documents: tarn_native.Doc beside numpy's own copy.

Converts the rows of a 100k x 128 float32 array into Doc objects, one
document per row with the row as its dense vector (read through the buffer
protocol), and measures numpy's copy of the same array (arr.copy()) in the
same run. The ids and the per-row vector dicts are built before the clock
starts, so the Tarn figure is the constructor calls and their conversion;
a second Tarn figure includes building the dicts in the loop, and a third
converts the same rows given as Python lists of floats (the item path).
Reports the best wall time and the best CPU time of the measuring thread
(which leaves out waiting for a core on a shared machine) of the repeats,
Tarn's ratio to the numpy copy by each, and rows per CPU second.
Goal: Doc from arrays within 3x of the copy.

Then the JSON fields: the same number of documents whose fields hold a
list, a dict holding a list, an int and a str, converted into Doc objects
beside Python's json.dumps of the same dicts (the C encoder walks the same
containers), and read back through Doc.fields beside json.loads of those
texts, each with its ratio to the json figure.

Run: python3 bench/doc_convert_bench.py [--rows N] [--dim D] [--repeats R] [--module-dir DIR]
after building the module (`cmake --build --preset bench`, or the release preset).
"""

import argparse
import gc
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIRS = [os.path.join(ROOT, "build", p, "tarn-python") for p in ("bench", "release")]


def best_of(repeats, fn):
    """Best wall time and best CPU time of this thread for fn(); its result is
    dropped only after the clocks stop. On a shared machine the thread's CPU
    time leaves out the time the thread waited for a core."""
    best_wall = best_cpu = float("inf")
    for _ in range(repeats):
        result = None
        gc.collect()
        gc.disable()
        wall, cpu = time.perf_counter(), time.thread_time()
        result = fn()
        cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
        gc.enable()
        best_wall, best_cpu = min(best_wall, wall), min(best_cpu, cpu)
        del result
    return best_wall, best_cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--module-dir", default=None)
    args = ap.parse_args()

    dirs = [args.module_dir] if args.module_dir else MODULE_DIRS
    sys.path[:0] = [d for d in dirs if os.path.isdir(d)]
    import numpy as np
    import tarn_native as tn

    arr = np.random.default_rng(1).standard_normal((args.rows, args.dim), dtype=np.float32)
    ids = [str(i) for i in range(args.rows)]
    rows = list(arr)
    vectors = [{"v": r} for r in rows]
    lists = [{"v": r.tolist()} for r in rows]
    Doc = tn.Doc

    # The vectors read back are the rows, exactly.
    sample = [Doc(i, None, v) for i, v in zip(ids[:100], vectors[:100])]
    assert all(np.array_equal(np.array(d.vector("v"), dtype=np.float32), r)
               for d, r in zip(sample, rows))

    timings = {
        "numpy arr.copy()": best_of(args.repeats, lambda: arr.copy()),
        "Doc from array rows": best_of(
            args.repeats, lambda: [Doc(i, None, v) for i, v in zip(ids, vectors)]),
        "Doc from array rows, dict built in loop": best_of(
            args.repeats, lambda: [Doc(i, vectors={"v": r}) for i, r in zip(ids, rows)]),
        "Doc from float lists": best_of(
            args.repeats, lambda: [Doc(i, None, v) for i, v in zip(ids, lists)]),
    }
    peer_wall, peer_cpu = timings["numpy arr.copy()"]
    print(f"{args.rows} rows x {args.dim} float32 ({arr.nbytes / 1e6:.1f} MB), "
          f"best of {args.repeats}; wall clock and this thread's CPU time")
    print(f"{'case':42} {'wall ms':>8} {'x copy':>7} {'cpu ms':>8} {'x copy':>7} {'rows/s':>9}")
    for name, (wall, cpu) in timings.items():
        print(f"{name:42} {wall * 1e3:8.2f} {wall / peer_wall:7.2f} {cpu * 1e3:8.2f} "
              f"{cpu / peer_cpu:7.2f} {args.rows / cpu:9.3g}")

    fields = [{"tags": ["a", "b", ids[i]], "meta": {"n": i, "xy": [0.5, 1.5]}, "n": i, "s": "t"}
              for i in range(args.rows)]
    texts = [json.dumps(f) for f in fields]
    docs = [Doc(i, fields=f) for i, f in zip(ids, fields)]
    assert all(d.fields == f for d, f in zip(docs[:100], fields))
    pairs = [
        ("Doc from nested fields", lambda: [Doc(i, fields=f) for i, f in zip(ids, fields)],
         "json.dumps", lambda: [json.dumps(f) for f in fields]),
        ("Doc.fields read back", lambda: [d.fields for d in docs],
         "json.loads", lambda: [json.loads(t) for t in texts]),
    ]
    print(f"\n{args.rows} documents with nested JSON fields, best of {args.repeats}; "
          f"this thread's CPU time")
    print(f"{'case':42} {'cpu ms':>8} {'peer':>12} {'cpu ms':>8} {'x peer':>7}")
    for name, fn, peer, peer_fn in pairs:
        cpu = best_of(args.repeats, fn)[1]
        peer_cpu = best_of(args.repeats, peer_fn)[1]
        print(f"{name:42} {cpu * 1e3:8.2f} {peer:>12} {peer_cpu * 1e3:8.2f} "
              f"{cpu / peer_cpu:7.2f}")

if __name__ == "__main__":
    main()

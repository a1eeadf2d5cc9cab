#!/usr/bin/env python3
"""Documents file throughput: Tarn's JSON writer and reader beside Python's json.

Runs build/bench/bench/json_bench, which writes 100k documents (a 128-float
dense vector and three scalar fields each) as a pretty JSON array and reads
them back, then does the same with Python's own json module on the same file
in the same run: json.dumps(indent=2) plus the file write, and the file read
plus json.loads. Reports MB/s (10^6 bytes of the file per second, best of
the repeats) and Tarn's ratio to Python. Goals: read >= 5x, write >= 3x.

Run: python3 bench/json_bench.py [--docs N] [--dim D] [--repeats R] [--threads T]
after `cmake --preset bench && cmake --build --preset bench`.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "bench", "json_bench")


def best_of(repeats, fn):
    """Best time of fn(); what fn returns is kept until the clock stops, so
    freeing it is never timed (the C++ side does not time it either)."""
    best = float("inf")
    result = None
    for _ in range(repeats):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--binary", default=BINARY)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.json")
        out = subprocess.run(
            [args.binary, path, str(args.docs), str(args.dim), str(args.repeats), str(args.threads)],
            check=True, capture_output=True, text=True).stdout
        tarn = {}
        for line in out.splitlines():
            name, *pairs = line.split()
            fields = dict(p.split("=") for p in pairs)
            if "threads" in fields:
                name += f" ({fields['threads']} thread{'s' if fields['threads'] != '1' else ''})"
            tarn[name] = (int(fields["bytes"]), float(fields["seconds"]))
        size = os.path.getsize(path)

        def py_read():
            with open(path, "rb") as f:
                return json.loads(f.read())

        py_read_s, docs = best_of(args.repeats, py_read)
        assert len(docs) == args.docs

        def py_write():
            text = json.dumps(docs, indent=2)
            with open(path + ".py", "w") as f:
                f.write(text)

        py_write_s, _ = best_of(args.repeats, py_write)
        py_size = os.path.getsize(path + ".py")

    mb = lambda nbytes, s: nbytes / s / 1e6
    print(f"documents file: {args.docs} docs, dim {args.dim}, {size / 1e6:.1f} MB pretty "
          f"(Python's text: {py_size / 1e6:.1f} MB), best of {args.repeats}")
    print(f"{'case':<24}{'Tarn MB/s':>12}{'Python MB/s':>14}{'ratio':>8}")
    py = {"write": mb(py_size, py_write_s), "read": mb(size, py_read_s)}
    for name, (nbytes, s) in tarn.items():
        peer = py[name.split()[0]]
        rate = mb(nbytes, s)
        print(f"{name:<24}{rate:>12.1f}{peer:>14.1f}{rate / peer:>7.1f}x")


if __name__ == "__main__":
    sys.exit(main())

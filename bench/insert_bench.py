"""Logged inserts through the Python API: 128-float documents in batches of
1, 100 and 1,000, one write call per batch, in each durability mode with
the default checkpoint policy (checkpoint_interval 100; "manual" never
checkpoints), beside SQLite in the same run: one table (id TEXT PRIMARY
KEY, fields JSON text, vector BLOB), WAL journal, synchronous=FULL, one
commit per batch. Each run starts from an empty directory; runs of the
systems alternate, and each configuration is repeated. Reports rows/s
(median of the repetitions, with the range), the ratio to SQLite, and the
machine's load before and after (the machine is shared).

Equal durability: SQLite with synchronous=FULL syncs its WAL at every
commit (fdatasync on Linux), as Tarn syncs its log at every write call
(fdatasync in "interval" and "manual", fsync in "always").

Run: cmake --preset release -DPython3_EXECUTABLE=$(command -v python3)
     cmake --build --preset release --target tarn_native
     PYTHONPATH=build/release/tarn-python python3 bench/insert_bench.py \\
         [--docs 100000] [--docs-batch1 2000] [--reps 3] [--dir DIR]
With batches of 1 every row pays one synced write (a few hundred per second
on a shared disk), so that size inserts --docs-batch1 rows instead.
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

import numpy as np

import tarn_native as tn

DIM = 128


def make_rows(n, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIM), dtype=np.float32)
    fields = [{"n": i, "tag": "t%d" % (i % 10)} for i in range(n)]
    return vectors, fields


def run_tarn(directory, mode, vectors, fields, batch):
    schema = tn.CollectionSchema(
        "bench", fields=[tn.FieldSchema("n", tn.DataType.INT64),
                         tn.FieldSchema("tag", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM)])
    c = tn.create_and_open(directory, schema, durability_mode=mode)
    n = len(fields)
    t0 = time.perf_counter()
    for start in range(0, n, batch):
        docs = [tn.Doc(str(i), vectors={"v": vectors[i]}, fields=fields[i])
                for i in range(start, min(start + batch, n))]
        status = c.insert(docs)
        if not status.ok():
            raise RuntimeError(status.message)
    elapsed = time.perf_counter() - t0
    assert c.count() == n
    del c
    tn.destroy(directory)
    return n / elapsed


def run_sqlite(directory, vectors, fields, batch):
    os.makedirs(directory)
    db = sqlite3.connect(os.path.join(directory, "bench.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE docs (id TEXT PRIMARY KEY, fields TEXT, vector BLOB)")
    n = len(fields)
    t0 = time.perf_counter()
    for start in range(0, n, batch):
        rows = [(str(i), json.dumps(fields[i]), vectors[i].tobytes())
                for i in range(start, min(start + batch, n))]
        db.execute("BEGIN")
        db.executemany("INSERT INTO docs VALUES (?, ?, ?)", rows)
        db.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    assert db.execute("SELECT count(*) FROM docs").fetchone()[0] == n
    db.close()
    shutil.rmtree(directory)
    return n / elapsed


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--docs-batch1", type=int, default=2_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where runs write (default: a temporary dir)")
    ap.add_argument("--batches", default="1,100,1000")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tarn-insert-bench-", dir=args.dir)
    systems = ["sqlite", "always", "interval", "manual"]
    print("load before: %s (cores: %d)" % (load(), os.cpu_count()))
    results = {}
    for batch in [int(b) for b in args.batches.split(",")]:
        n = args.docs_batch1 if batch == 1 else args.docs
        vectors, fields = make_rows(n, batch)
        for rep in range(args.reps):
            order = systems[rep % len(systems):] + systems[:rep % len(systems)]
            for system in order:
                directory = os.path.join(root, "%s-%d-%d" % (system, batch, rep))
                if system == "sqlite":
                    rate = run_sqlite(directory, vectors, fields, batch)
                else:
                    rate = run_tarn(directory, system, vectors, fields, batch)
                results.setdefault((batch, system), []).append(rate)
        sqlite_rate = statistics.median(results[(batch, "sqlite")])
        print("\nbatch %d, %d rows, %d repetitions (load now %s)" % (batch, n, args.reps, load()))
        print("%-16s %12s %22s %8s" % ("system", "rows/s", "range", "vs SQLite"))
        for system in systems:
            rates = results[(batch, system)]
            name = "sqlite" if system == "sqlite" else "tarn " + system
            print("%-16s %12.0f %10.0f - %9.0f %7.2fx" % (
                name, statistics.median(rates), min(rates), max(rates),
                statistics.median(rates) / sqlite_rate))
    shutil.rmtree(root, ignore_errors=True)
    print("\nload after: %s" % load())


if __name__ == "__main__":
    main()

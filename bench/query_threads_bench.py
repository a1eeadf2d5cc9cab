#!/usr/bin/env python3
"""Queries through the Python API, on one and on several Python threads.

Data: 100,000 x 128 float32 vectors around 256 Gaussian clusters and 1,000
queries drawn the same way, seeded; one collection with the vector column
"v" scored by L2 (no index: the exact road).

Reported, in rounds that alternate the measured sides (the machine may be
shared: each round's figures and ratios are printed, and the load average
before and after):
1. Single-thread queries/s of the exact road at top 10: the engine's own
   figure (bench/query_bench linear: Collection::query in C++ on the same
   rows and queries, query records built in the loop) beside
   Collection.query from Python, with the Query objects built beforehand
   and built in the loop; the Python layer's cost is the ratio.
2. Queries/s with 1, 2, 4 and 8 Python threads sharing one handle, on the
   exact road and on a stored HNSW graph searched with ef 64, with the
   speed-up over one thread; recall@10 of the graph road against numpy's
   exact top 10. The graph comes from create_index with HnswIndexParam when the
   build has it; otherwise the engine's HNSW builder makes it (bench/
   ann_build_bench, m 16) and the bench stores it in the column's index
   parameters in schema.json, then reopens the collection with reload.

Needs the module and the C++ benches from the bench preset (the same
optimisation for both sides of the ratio):
    cmake --preset bench -DPython3_EXECUTABLE=$(command -v python3)
    cmake --build --preset bench --target tarn_native query_bench ann_build_bench
    PYTHONPATH=build/bench/tarn-python python3 bench/query_threads_bench.py
numpy is a benchmark-only package (python3 -m pip install numpy).
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import threading
import time

import numpy as np

import tarn_native as tn

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIM, K = 128, 10
THREADS = (1, 2, 4, 8)


def make_data(n, nq, seed=12):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, size=(256, DIM)).astype(np.float32)

    def draw(count):
        which = rng.integers(0, len(centres), size=count)
        return (centres[which] + rng.normal(0.0, 0.45, size=(count, DIM))).astype(np.float32)
    return draw(n), draw(nq)


def read_graph(out_path, n):
    """The graph ann_build_bench wrote (entry nodes, then each node's
    neighbours), as the "graph" index parameter over the ids "d{row}"."""
    raw = np.fromfile(out_path, dtype=np.uint32)
    at = 0

    def take():
        nonlocal at
        count = int(raw[at])
        values = raw[at + 1:at + 1 + count]
        at += 1 + count
        return [f"d{v}" for v in values]
    entries = take()
    adj = {f"d{node}": take() for node in range(n)}
    return {"entry_id": entries[0] if entries else "", "entry_ids": entries, "adj": adj}


def schema(index_param):
    return tn.CollectionSchema(
        "bench", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM, index_param)])


def fill(path, rows):
    c = tn.create_and_open(path, schema(tn.FlatIndexParam(metric_type=tn.MetricType.L2)),
                           durability_mode="manual", max_wal_ops=1 << 40,
                           max_wal_bytes=1 << 62)
    for start in range(0, len(rows), 10_000):
        docs = [tn.Doc(f"d{i}", vectors={"v": rows[i]})
                for i in range(start, min(start + 10_000, len(rows)))]
        s = c.insert(docs)
        assert s.ok(), s.message
    c.flush()
    return c


def store_graph(path, rows_path, n):
    """The collection at `path` reopened with a stored HNSW graph (m 16) over
    "v", and how it was built."""
    c = tn.open(path, durability_mode="manual")
    try:
        c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16,
                                               ef_construction=200))
        return c, "create_index(HnswIndexParam(m=16, ef_construction=200))"
    except NotImplementedError:
        del c
    out_path = rows_path + ".graph"
    subprocess.run([str(ROOT / "build/bench/bench/ann_build_bench"), rows_path, str(n), str(DIM),
                    str(os.cpu_count()), "hnsw:16:1", out_path], check=True,
                   capture_output=True)
    schema_path = os.path.join(path, "schema.json")
    with open(schema_path) as f:
        stored = json.load(f)
    for column in stored["vectors"]:
        if column["name"] == "v":
            column["index_param"] = {"type": 1, "metric_type": 1, "m": 16,
                                     "graph": read_graph(out_path, n)}
    with open(schema_path, "w") as f:
        json.dump(stored, f)
    return (tn.open(path, reload=True, durability_mode="manual"),
            "the engine's HNSW builder (m 16, through ann_build_bench) stored in schema.json, "
            "then open(reload=True)")


def engine_qps(rows_path, queries_path, repeat):
    out = subprocess.run(
        [str(ROOT / "build/bench/bench/query_bench"), "linear", rows_path, queries_path, str(K),
         str(repeat)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1])


def python_qps(c, queries, repeat, prebuilt):
    objects = [tn.Query("v", vector=q) for q in queries] if prebuilt else None
    t0 = time.perf_counter()
    for _ in range(repeat):
        if prebuilt:
            for q in objects:
                c.query(q, topk=K)
        else:
            for q in queries:
                c.query(tn.Query("v", vector=q), topk=K)
    return repeat * len(queries) / (time.perf_counter() - t0)


def threaded_qps(c, queries, threads, per_thread, param=None):
    """Queries/s of `threads` Python threads, each running `per_thread`
    queries (the query list from its own offset) on the shared handle."""
    objects = [tn.Query("v", vector=q, param=param) for q in queries]
    start = threading.Barrier(threads + 1)

    def work(t):
        start.wait()
        for i in range(per_thread):
            c.query(objects[(t * 131 + i) % len(objects)], topk=K)

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return threads * per_thread / (time.perf_counter() - t0)


def recall(c, rows, queries, param):
    """Recall@K of the queries through `param` against numpy's exact L2 top K."""
    norms = (rows * rows).sum(axis=1)
    hits = 0
    for q in queries:
        d = norms - 2.0 * (rows @ q)
        exact = {f"d{i}" for i in np.argpartition(d, K)[:K]}
        got = {d.id for d in c.query(tn.Query("v", vector=q, param=param), topk=K)}
        hits += len(exact & got)
    return hits / (K * len(queries))


def load():
    return "load average %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-thread", type=int, default=300,
                    help="exact-road queries per thread (graph road: ten times as many)")
    args = ap.parse_args()
    print(load())
    rows, queries = make_data(args.n, args.queries)
    with tempfile.TemporaryDirectory() as tmp:
        rows_path, queries_path = os.path.join(tmp, "rows.f32"), os.path.join(tmp, "q.f32")
        rows.tofile(rows_path)
        queries.tofile(queries_path)
        path = os.path.join(tmp, "c")
        c = fill(path, rows)

        print(f"\n1. Exact road, top {K}, one thread: queries/s (the order of the three "
              "measures turns each round)")
        print("round  engine (C++)  Python, Query prebuilt  ratio  Python, Query in loop  ratio")
        python_qps(c, queries[:50], 1, True)  # warms the query cache
        measures = [lambda: engine_qps(rows_path, queries_path, 1),
                    lambda: python_qps(c, queries, 1, True),
                    lambda: python_qps(c, queries, 1, False)]
        ratios = ([], [])
        for r in range(args.rounds):
            got = [None] * 3
            for j in range(3):
                which = (r + j) % 3
                got[which] = measures[which]()
            e, p, pl = got
            ratios[0].append(p / e)
            ratios[1].append(pl / e)
            print(f"{r:5}  {e:12.1f}  {p:22.1f}  {p / e:5.3f}  {pl:21.1f}  {pl / e:5.3f}")
        print(f"median ratios: Query prebuilt {statistics.median(ratios[0]):.3f}, "
              f"Query in loop {statistics.median(ratios[1]):.3f}")

        def scaling(name, handle, per_thread, param=None):
            print(f"\n2. {name}: queries/s by Python threads (speed-up over one thread)")
            print("round  " + "  ".join(f"{t:>2} threads      " for t in THREADS))
            runs = {t: [] for t in THREADS}
            for r in range(args.rounds):
                base = None
                cells = []
                for t in THREADS:
                    qps = threaded_qps(handle, queries, t, per_thread, param)
                    runs[t].append(qps)
                    base = base or qps
                    cells.append(f"{qps:9.1f} ({qps / base:4.2f}x)")
                print(f"{r:5}  " + "  ".join(cells))
            base = statistics.median(runs[1])
            print("median " + "  ".join(
                f"{statistics.median(runs[t]):9.1f} ({statistics.median(runs[t]) / base:4.2f}x)"
                for t in THREADS))

        scaling("Exact road", c, args.per_thread)
        del c
        t0 = time.perf_counter()
        g, how = store_graph(path, rows_path, args.n)
        print(f"\nGraph: {how}; {time.perf_counter() - t0:.1f} s")
        param = tn.HnswQueryParam(ef=64)
        print(f"recall@{K} of the graph road (ef 64) against exact L2: "
              f"{recall(g, rows, queries[:200], param):.3f}")
        threaded_qps(g, queries[:50], 1, 50, param)  # decodes the graph once
        scaling("Stored graph, ef 64", g, args.per_thread * 10, param)
    print("\n" + load())


if __name__ == "__main__":
    main()

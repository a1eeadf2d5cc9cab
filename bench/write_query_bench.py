#!/usr/bin/env python3
"""Queries right after one-document writes, on every road, beside hnswlib.

Data: N x 128 float32 vectors around 256 Gaussian clusters, seeded, ids
"d{row}"; one collection per road (exact, HNSW, IVF at N; Vamana and DiskANN
at --graph-n, their builds being slow), L2, top 10, one Python thread.

Per road, in rounds that alternate the two measures (the machine may be
shared; the load average is printed before and after):
- steady: a query with no write before it;
- after write: one upsert that moves an existing document's vector (or,
  every fourth time, an insert of a new id), then one query, of which only
  the query is timed.
Reported: the median and 90th percentile of each, and after/steady. The peer
is hnswlib (M 16, ef_construction 200, ef 64) on the same rows: a query
alone, and add_items of one row (a moved row under an existing label, or a
new label every fourth time) then a query.

With --filter G, every document holds a field "g" (its id's number mod 10)
and every query passes the filter text "g = G" (a tenth of the documents);
hnswlib gets the same filter as a callback on labels. A write then also
changes what the filter admits, so the after-write query measures how the
filtered documents are found again.

With --write field-index (needs --filter), the write between two queries
is no document write but an equality index on "g" built, then dropped: a
change that moves no document or vector (hnswlib has no such change; its
column then repeats its plain add-then-query).

The collections are built once into --store and copied for each run, so two
builds of the module (say main's and a branch's) measure the same files:
    PYTHONPATH=$PWD/build/release/tarn-python python3 bench/write_query_bench.py --store /tmp/wq
    PYTHONPATH=/path/to/main/build/release/tarn-python python3 bench/write_query_bench.py --store /tmp/wq
numpy and hnswlib are benchmark-only packages (bench/requirements.txt).
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
import tarn_native as tn  # noqa: E402

DIM, K, CLUSTERS = 128, 10, 256


def clustered(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 1, (CLUSTERS, DIM)).astype(np.float32)
    return (centres[rng.integers(0, CLUSTERS, n)]
            + rng.normal(0, 0.3, (n, DIM)).astype(np.float32)).astype(np.float32)


def index_param(road):
    l2 = tn.MetricType.L2
    return {
        "exact": lambda: tn.FlatIndexParam(metric_type=l2),
        "hnsw": lambda: tn.HnswIndexParam(metric_type=l2, m=16, ef_construction=200),
        "ivf": lambda: tn.IVFIndexParam(metric_type=l2, n_list=256),
        "vamana": lambda: tn.VamanaIndexParam(metric_type=l2),
        "diskann": lambda: tn.DiskAnnIndexParam(metric_type=l2),
    }[road]()


def make_doc(number, row, fields):
    if fields:
        return tn.Doc(f"d{number}", vectors={"v": row}, fields={"g": number % 10})
    return tn.Doc(f"d{number}", vectors={"v": row})


def build(path, road, rows, fields):
    schema = tn.CollectionSchema("bench", vectors=[
        tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM, tn.FlatIndexParam(
            metric_type=tn.MetricType.L2))],
        fields=[tn.FieldSchema("g", tn.DataType.INT64)] if fields else [])
    c = tn.create_and_open(path, schema, durability_mode="manual", max_wal_ops=1 << 40,
                           max_wal_bytes=1 << 62)
    for start in range(0, len(rows), 10_000):
        s = c.insert([make_doc(i, rows[i], fields)
                      for i in range(start, min(start + 10_000, len(rows)))])
        assert s.ok(), s.message
    if road != "exact":
        c.create_index("v", index_param(road))
    c.flush()
    del c


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[int(len(times) * 0.9)]


def measure(query, write, queries, rounds, per_round):
    """Seconds per query with no write before it, and right after a write."""
    steady, after = [], []
    at = 0
    for _ in range(rounds):
        for _ in range(per_round):
            q = queries[at % len(queries)]
            at += 1
            t = time.perf_counter()
            query(q)
            steady.append(time.perf_counter() - t)
        for i in range(per_round):
            q = queries[at % len(queries)]
            at += 1
            write(i)
            t = time.perf_counter()
            query(q)
            after.append(time.perf_counter() - t)
    return percentiles(steady), percentiles(after)


def tarn_road(store, road, rows, queries, rounds, per_round, filter_value, write_kind):
    fields = filter_value is not None
    src = os.path.join(store, f"{road}-{len(rows)}" + ("-g" if fields else ""))
    if not os.path.exists(src):
        t = time.perf_counter()
        build(src, road, rows, fields)
        print(f"  (built {road} over {len(rows)} rows in {time.perf_counter() - t:.1f} s)")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "c")
        shutil.copytree(src, path)
        c = tn.open(path, durability_mode="manual", max_wal_ops=1 << 40, max_wal_bytes=1 << 62)
        rng = np.random.default_rng(7)
        next_id = [len(rows)]

        def write_field_index(i):
            s = c.create_index("g", tn.InvertIndexParam()) if i % 2 == 0 else c.drop_index("g")
            assert s is None or s.ok(), s.message

        def write(i):
            if i % 4 == 3:
                doc = make_doc(next_id[0], rows[rng.integers(len(rows))], fields)
                next_id[0] += 1
            else:
                row = int(rng.integers(len(rows)))
                doc = make_doc(row, rows[int(rng.integers(len(rows)))], fields)
            s = c.upsert([doc])
            assert s.ok(), s.message

        kw = {"filter_expr": f"g = {filter_value}"} if fields else {}
        objects = [tn.Query("v", vector=q, **kw) for q in queries]
        first = c.query(objects[0], topk=K)
        assert len(first) == K
        if write_kind == "field-index":
            write = write_field_index
        return measure(lambda q: c.query(q, topk=K), write, objects, rounds, per_round)


def hnswlib_peer(rows, queries, rounds, per_round, filter_value):
    import hnswlib
    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=len(rows) + rounds * per_round, M=16, ef_construction=200)
    index.add_items(rows, np.arange(len(rows)), num_threads=os.cpu_count())
    index.set_ef(64)
    index.set_num_threads(1)
    rng = np.random.default_rng(7)
    next_id = [len(rows)]

    def write(i):
        if i % 4 == 3:
            label = next_id[0]
            next_id[0] += 1
        else:
            label = int(rng.integers(len(rows)))
        index.add_items(rows[int(rng.integers(len(rows)))][None, :], [label], num_threads=1)

    if filter_value is None:
        return measure(lambda q: index.knn_query(q, k=K), write, list(queries), rounds, per_round)

    def admitted(label):
        return label % 10 == filter_value

    return measure(lambda q: index.knn_query(q, k=K, filter=admitted), write, list(queries),
                   rounds, per_round)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--graph-n", type=int, default=20_000,
                    help="rows of the Vamana and DiskANN collections")
    ap.add_argument("--roads", default="exact,hnsw,ivf,vamana,diskann")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-round", type=int, default=20)
    ap.add_argument("--store", required=True, help="directory of the built collections")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--filter", type=int, default=None, metavar="G",
                    help='query with the filter text "g = G" (0-9) over documents with a field g')
    ap.add_argument("--write", choices=["doc", "field-index"], default="doc",
                    help="what comes between two queries: a document written, or (with --filter) "
                         "an equality index on g built or dropped")
    args = ap.parse_args()
    if args.write == "field-index" and args.filter is None:
        ap.error("--write field-index needs --filter")
    os.makedirs(args.store, exist_ok=True)
    print(f"module: {tn.__file__}")
    print(f"load before: {os.getloadavg()}")
    data = clustered(max(args.n, args.graph_n) + 1000, 1)
    queries = data[-1000:]
    print(f"{'road':10} {'rows':>8} {'steady ms':>10} {'p90':>7} {'after-write ms':>15} "
          f"{'p90':>7} {'after/steady':>13}")

    def row(name, n, result):
        (s50, s90), (a50, a90) = result
        print(f"{name:10} {n:8} {s50 * 1e3:10.3f} {s90 * 1e3:7.3f} {a50 * 1e3:15.3f} "
              f"{a90 * 1e3:7.3f} {a50 / s50:13.2f}", flush=True)

    for road in args.roads.split(","):
        n = args.graph_n if road in ("vamana", "diskann") else args.n
        try:
            row(road, n, tarn_road(args.store, road, data[:n], queries, args.rounds,
                                   args.per_round, args.filter, args.write))
        except Exception as e:  # a road this build lacks
            print(f"{road:10} {n:8} not run: {type(e).__name__}: {e}")
    if not args.no_peer:
        row("hnswlib", args.n, hnswlib_peer(data[:args.n], queries, args.rounds, args.per_round,
                                            args.filter))
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Filtered queries on every Tarn road beside faiss and hnswlib, in one run.

Data: 100,000 x 128 float32 in 100 Gaussian clusters (seeded, the generator
of e2e_bench.py) and 500 queries from the same clusters. Every document has
a field "tag", drawn at random apart from the clusters: "a" on 0.1% of the
rows, "b" on 1%, "c" on 10%, "d" on 50% (the rest "z"), with an inverted
index on it.

For each road (HNSW m 16 / efc 200 at each --hnsw-ef, Vamana R 64 / L 100 at
each --vamana-ef, IVF 256 lists at each --nprobe, DiskANN R 64 / L 100 / 64
PQ chunks at each --list-size, and the exact road of the column without an
index) the script prints recall@10 against the exact filtered answer and
single-thread queries/s (one query per call through `Collection.query`)
without a filter and at each selectivity, with the filter given three ways:
  map    the exact-match map {"tag": v}, through the inverted index
  text   the filter text "tag = 'v'" (the same text for every query)
  text*  a different text for each query, "tag = 'v' and id != 'q{i}'"
         (admits the same rows; no collection state has seen it before)
and beside them the peers on the same data in the same run: faiss
IndexIVFFlat (256 lists) with an id selector (SearchParametersIVF with
IDSelectorBatch) and hnswlib (M 16, ef_construction 200) with a filter
callback (knn_query(filter=...)). A filtered row is marked "<" when its
recall is below its road's unfiltered recall at the same width.

With --baseline DIR (a directory holding another build of tarn_native, for
example one copied from build/release/tarn-python before a change), the
unfiltered queries of every Tarn road also run through that build, in a
child process on the same collection opened read-only, alternating rounds
with this build: the before/after queries/s of the unfiltered roads.

Peers: `python3 -m pip install -r bench/requirements.txt`. Run after building
the module:
  PYTHONPATH=build/release/tarn-python python3 bench/filtered_query_bench.py \\
      [--rows 100000] [--queries 500] [--threads 3] [--baseline DIR]
The machine's load changes every figure: compare ratios from one run only.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from e2e_bench import K, clustered, exact_top, recall, run_queries

# (tag value, share of the rows)
SELECTIVITIES = [("a", 0.001), ("b", 0.01), ("c", 0.10), ("d", 0.50)]
FORMS = ["map", "text", "text*"]


def make_tags(n, seed=7):
    """The tag of every row: each selectivity's share of the rows, drawn at
    random (so apart from the clusters), the rest "z"."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(n)
    tags = np.full(n, "z", dtype=object)
    start = 0
    for value, share in SELECTIVITIES:
        count = int(round(n * share))
        tags[order[start:start + count]] = value
        start += count
    return tags


def tarn_roads(tn, args):
    """(label, index parameters or None, width name, widths, query parameter
    of a width)."""
    L2 = tn.MetricType.L2
    return [
        ("exact", None, "-", [0], lambda w: None),
        ("HNSW m=16 efc=200", tn.HnswIndexParam(L2, m=16, ef_construction=200), "ef",
         args.hnsw_ef, lambda w: tn.HnswQueryParam(ef=w)),
        ("Vamana R=64 L=100", tn.VamanaIndexParam(L2, max_degree=64, search_list_size=100), "ef",
         args.vamana_ef, lambda w: tn.VamanaQueryParam(ef_search=w)),
        ("IVF 256 lists", tn.IVFIndexParam(L2, n_list=256, n_iters=10), "nprobe", args.nprobe,
         lambda w: tn.IVFQueryParam(nprobe=w)),
        ("DiskANN R=64 L=100", tn.DiskAnnIndexParam(L2, max_degree=64, list_size=100,
                                                     pq_chunk_num=64),
         "L", args.list_size, lambda w: tn.DiskAnnQueryParam(list_size=w)),
    ]


def tarn_search(tn, coll, param, value=None, form=None):
    """One query per call; `form` says how the filter on `value` is given."""
    counter = [0]

    def search(q):
        kw = {}
        if form == "map":
            kw["filter"] = {"tag": value}
        elif form == "text":
            kw["filter_expr"] = f"tag = '{value}'"
        elif form == "text*":
            counter[0] += 1
            kw["filter_expr"] = f"tag = '{value}' and id != 'q{counter[0]}'"
        docs = coll.query(tn.Query("v", vector=q, param=param, **kw), topk=K)
        return [int(d.id) for d in docs]
    return search


# ---------------------------------------------------------------------------
# The baseline build: a child process answering unfiltered queries.

def worker(path, queries_file):
    """Reads {"param": [class name, kwargs]} lines; answers each with the
    queries/s and found ids of the unfiltered queries. {"release": true}
    drops the collection (and its lock), so the parent can write again."""
    import gc

    import tarn_native as tn
    queries = np.load(queries_file)
    coll = None
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd.get("release"):
            coll = None
            gc.collect()
            print("{}", flush=True)
            continue
        if coll is None:
            coll = tn.open(path, tn.CollectionOption(read_only=True), reload=True)
        name, kw = cmd["param"]
        param = getattr(tn, name)(**kw) if name else None
        qps, found = run_queries(tarn_search(tn, coll, param), queries)
        print(json.dumps({"qps": qps, "found": [list(map(int, f)) for f in found]}), flush=True)


class Baseline:
    def __init__(self, directory, path, queries_file):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", path, queries_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
            cwd=os.path.dirname(os.path.abspath(__file__)))

    def ask(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def run(self, param_spec):
        out = self.ask({"param": param_spec})
        return out["qps"], out["found"]

    def release(self):
        self.ask({"release": True})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def param_spec(param_fn, w):
    """The query parameter of width w as (class name, kwargs) for the child."""
    p = param_fn(w)
    if p is None:
        return [None, {}]
    name = type(p).__name__
    key = {"HnswQueryParam": "ef", "VamanaQueryParam": "ef_search", "IVFQueryParam": "nprobe",
           "DiskAnnQueryParam": "list_size"}[name]
    return [name, {key: w}]


# ---------------------------------------------------------------------------
# Peers

def peer_rows(data, queries, truth, tags, filtered_truth, args):
    import faiss
    import hnswlib

    dim = data.shape[1]
    faiss.omp_set_num_threads(args.threads)
    start = time.perf_counter()
    hl = hnswlib.Index(space="l2", dim=dim)
    hl.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=100)
    hl.add_items(data, np.arange(len(data)), num_threads=args.threads)
    hl.set_num_threads(1)
    hl_build = time.perf_counter() - start
    start = time.perf_counter()
    fi = faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, 256)
    fi.cp.niter = 10
    fi.train(data)
    fi.add(data)
    fi_build = time.perf_counter() - start
    faiss.omp_set_num_threads(1)
    print(f"peer builds ({args.threads} threads): hnswlib {hl_build:.1f} s, "
          f"faiss IVFFlat {fi_build:.1f} s", flush=True)

    def hl_search(ef, allowed=None):
        def search(q):
            hl.set_ef(max(ef, K))
            if allowed is None:
                return hl.knn_query(q, k=K)[0][0]
            try:
                return hl.knn_query(q, k=K, filter=lambda i: i in allowed)[0][0]
            except RuntimeError:  # found fewer than K: hnswlib raises
                search.raised += 1
                return []
        search.raised = 0
        return search

    def fi_search(nprobe, allowed_rows=None):
        params = faiss.SearchParametersIVF(nprobe=nprobe)
        if allowed_rows is not None:
            params.sel = faiss.IDSelectorBatch(allowed_rows.astype(np.int64))

        def search(q):
            found = fi.search(q[None, :], K, params=params)[1][0]
            return found[found >= 0]
        search.keep = params
        return search

    rows = []
    for label, make, widths in [("hnswlib M=16 efc=200 (filter callback)", hl_search,
                                 args.hnsw_ef),
                                ("faiss IVFFlat 256 lists (id selector)", fi_search, args.nprobe)]:
        for w in widths:
            qps, found = run_queries(make(w), queries)
            row = {"label": label, "width": w, "none": (recall(found, truth), qps)}
            for value, _ in SELECTIVITIES:
                allowed_rows = np.flatnonzero(tags == value)
                allowed = allowed_rows if make is fi_search else set(int(x) for x in allowed_rows)
                search = make(w, allowed)
                qps, found = run_queries(search, queries)
                row[value] = (recall(found, filtered_truth[value]), qps)
                if getattr(search, "raised", 0):
                    row.setdefault("notes", []).append(
                        f"{value}: {search.raised} of {len(queries) + 20} calls raised "
                        "(fewer than 10 found), counted as no answer")
            rows.append(row)
            print_row(row, peer=True)
    return rows


# ---------------------------------------------------------------------------

def header():
    cols = "".join(f"{f'{int(share * 1000) / 10:g}% ' + form:>22}" for _, share in SELECTIVITIES
                   for form in FORMS)
    print(f"\n{'road':<40}{'width':>7}{'no filter':>18}{cols}")
    print(f"{'':<40}{'':>7}{'recall    q/s':>18}" + f"{'recall    q/s':>22}" * 12)


def cell(recall_qps, floor=None):
    r, q = recall_qps
    mark = "<" if floor is not None and r < floor - 1e-9 else " "
    return f"{r:>8.3f}{mark}{q:>9.0f}"


def print_row(row, peer=False):
    base = row["none"][0]
    cells = [f"{cell(row['none']):>18}"]
    for value, _ in SELECTIVITIES:
        if peer:
            cells.append(f"{cell(row[value], base):>22}" + " " * 44)
        else:
            cells += [f"{cell(row[(value, form)], base):>22}" for form in FORMS]
    print(f"{row['label']:<40}{row['width']:>7}" + "".join(cells), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--threads", type=int, default=3, help="for the index builds")
    ap.add_argument("--hnsw-ef", type=lambda s: [int(x) for x in s.split(",")], default=[40, 160])
    ap.add_argument("--vamana-ef", type=lambda s: [int(x) for x in s.split(",")], default=[40])
    ap.add_argument("--nprobe", type=lambda s: [int(x) for x in s.split(",")], default=[4])
    ap.add_argument("--list-size", type=lambda s: [int(x) for x in s.split(",")], default=[80])
    ap.add_argument("--baseline", help="a directory holding another build of tarn_native")
    ap.add_argument("--rounds", type=int, default=3,
                    help="alternating rounds of the unfiltered queries with --baseline")
    ap.add_argument("--unfiltered-only", action="store_true",
                    help="only the unfiltered Tarn rows (with --baseline: before and after)")
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(*args.worker)

    import tarn_native as tn
    print(f"load average at start: {os.getloadavg()[0]:.1f}; {os.cpu_count()} cores")
    rows = clustered(args.rows + args.queries, 128)
    data, queries = np.ascontiguousarray(rows[:args.rows]), np.ascontiguousarray(rows[args.rows:])
    tags = make_tags(args.rows)
    truth = exact_top(data, queries)
    filtered_truth = {v: exact_top(data, queries, np.flatnonzero(tags == v))
                      for v, _ in SELECTIVITIES}
    print(f"{args.rows} x 128 clustered, {args.queries} queries, top {K}, one query per call on "
          f"one thread; selectivities " +
          ", ".join(f"{v}: {int((tags == v).sum())} rows" for v, _ in SELECTIVITIES), flush=True)

    header()
    peers = [] if args.unfiltered_only else peer_rows(data, queries, truth, tags, filtered_truth,
                                                      args)

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "tarn")
        schema = tn.CollectionSchema(
            "bench", fields=[tn.FieldSchema("tag", tn.DataType.STRING)],
            vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, data.shape[1],
                                     tn.FlatIndexParam(metric_type=tn.MetricType.L2))])
        coll = tn.create_and_open(path, schema, durability_mode="manual")
        for lo in range(0, len(data), 1000):
            coll.insert([tn.Doc(str(i), vectors={"v": data[i]}, fields={"tag": tags[i]})
                         for i in range(lo, min(lo + 1000, len(data)))])
        coll.create_index("tag", tn.InvertIndexParam(), tn.IndexOption(args.threads))
        coll.flush()
        queries_file = os.path.join(directory, "queries.npy")
        np.save(queries_file, queries)
        baseline = Baseline(args.baseline, path, queries_file) if args.baseline else None
        before_after = []
        for label, index, _, widths, make_param in tarn_roads(tn, args):
            if index is not None:
                start = time.perf_counter()
                coll.create_index("v", index, tn.IndexOption(args.threads))
                print(f"{label}: built in {time.perf_counter() - start:.1f} s "
                      f"({args.threads} threads)", flush=True)
            coll.flush()
            for w in widths:
                param = make_param(w)
                qps, found = run_queries(tarn_search(tn, coll, param), queries)
                row = {"label": "Tarn " + label, "width": w if index is not None else "-",
                       "none": (recall(found, truth), qps)}
                for value, _ in SELECTIVITIES:
                    for form in FORMS:
                        if args.unfiltered_only:
                            row[(value, form)] = (float("nan"), float("nan"))
                            continue
                        qps, found = run_queries(tarn_search(tn, coll, param, value, form),
                                                 queries)
                        row[(value, form)] = (recall(found, filtered_truth[value]), qps)
                print_row(row)
                if baseline:
                    # The index on disk is this build's; the child reads it
                    # read-only, so this process holds a read-only handle too.
                    del coll
                    gc.collect()
                    coll = tn.open(path, tn.CollectionOption(read_only=True))
                    mine, theirs = [], []
                    for _ in range(args.rounds):
                        q1, f1 = run_queries(tarn_search(tn, coll, param), queries)
                        q2, f2 = baseline.run(param_spec(make_param, w))
                        mine.append(q1)
                        theirs.append(q2)
                    before_after.append((label, row["width"], recall(f2, truth), max(theirs),
                                         recall(f1, truth), max(mine)))
                    baseline.release()
                    del coll
                    gc.collect()
                    coll = tn.open(path)
        if baseline:
            baseline.close()
        del coll

    if before_after:
        print(f"\nunfiltered roads, before ({args.baseline}) and after (this build): best of "
              f"{args.rounds} alternating rounds")
        print(f"{'road':<24}{'width':>7}{'recall':>9}{'q/s before':>12}{'recall':>9}"
              f"{'q/s after':>11}{'after/before':>14}")
        for label, w, r0, q0, r1, q1 in before_after:
            print(f"{label:<24}{w:>7}{r0:>9.3f}{q0:>12.0f}{r1:>9.3f}{q1:>11.0f}{q1 / q0:>14.2f}")
    if peers:
        print("\npeers, filtered (the callback and the selector admit exactly the tag's rows):")
    for row in peers:
        print_row(row, peer=True)
        for note in row.get("notes", []):
            print(f"    {row['label']} width {row['width']}: {note}")
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())

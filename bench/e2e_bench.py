#!/usr/bin/env python3
"""End to end through the Python API: Tarn's HNSW, Vamana, IVF and DiskANN
indexes built and queried through `tarn_native`, beside hnswlib, faiss and
usearch on the same data in the same run.

Data sets:
  clustered  100,000 x 128 float32, 100 Gaussian clusters (seeded, generated
             here); 1,000 queries drawn from the same clusters
  fashion    Fashion-MNIST, 60,000 x 784 float32 pixel values and the first
             1,000 test images as queries, from Debian's dataset-fashion-mnist
             package (apt-get install dataset-fashion-mnist; no PyPI package
             ships the set, and the set is skipped when it is missing)
Every document also carries a field "cat" = row % 100, so "cat = c" keeps 1%
of the rows.

For each set the script prints:
  build   seconds to build each index (Tarn: `Collection.create_index` on a
          collection already holding the documents, the column's vectors
          inserted beforehand in batches of 1,000; peers: construction plus
          adding the vectors), all with --threads threads.
  search  recall@10 against the exact answer and queries/s at several search
          widths (HNSW and Vamana ef, IVF nprobe, DiskANN list size), one
          query per call and one thread for every engine: Tarn through
          `Collection.query`, the peers through their single-query calls.
  filter  queries restricted to one value of "cat" (1% of the rows):
          Tarn with an inverted index on "cat" and the exact-match map
          {"cat": 7} on each of its indexes, and at the widest setting the
          filter expression "cat = 7" (not narrowed through the index); hnswlib with a filter callback; faiss HNSW
          and IVF with an id selector; exact recall against a brute-force
          scan of the admitted rows.
Each Tarn row prints the ratio of its queries/s to the best peer row at its
recall: the fastest peer row whose recall is at least Tarn's, else the
highest-recall peer row (its recall is printed beside it).

Peers: `python3 -m pip install -r bench/requirements.txt` (benchmarks only,
never the test path). Run after building the module
(`cmake --preset release ... && cmake --build --preset release`):
  PYTHONPATH=build/release/tarn-python python3 bench/e2e_bench.py \
      [--sets clustered,fashion] [--threads 3] [--queries 1000] [--rows 100000]
The machine's load changes every figure: compare ratios from one run only.
"""

import argparse
import gzip
import os
import shutil
import sys
import tempfile
import time

import numpy as np

FASHION = "/usr/share/datasets/fashion-mnist"
K = 10
CATS = 100
EFS = [10, 20, 40, 80, 160, 320]
NPROBES = [1, 2, 4, 8, 16, 32]
LIST_SIZES = [20, 40, 80, 160, 320]


def clustered(n, dim, seed=1, clusters=100):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 3, (clusters, dim)).astype(np.float32)
    return (centres[rng.integers(0, clusters, n)] + rng.normal(0, 1, (n, dim))).astype(np.float32)


def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    count, rows, cols = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    return np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(count, rows * cols).astype(np.float32)


def load_sets(names, nq, n):
    sets = {}
    if "clustered" in names:
        rows = clustered(n + nq, 128)
        sets[f"clustered {n // 1000}k x 128"] = (rows[:n], rows[n:])
    if "fashion" in names:
        train = os.path.join(FASHION, "train-images-idx3-ubyte.gz")
        if os.path.exists(train):
            test = read_idx_images(os.path.join(FASHION, "t10k-images-idx3-ubyte.gz"))
            sets[f"fashion-mnist {min(n, 60_000) // 1000}k x 784"] = (read_idx_images(train)[:n],
                                                                      test[:nq])
        else:
            print(f"skipping fashion: {train} missing (apt-get install dataset-fashion-mnist)")
    return sets


def exact_top(data, queries, allowed=None):
    """Row numbers of the exact top K by squared L2 (within `allowed` rows)."""
    rows = data if allowed is None else data[allowed]
    norms = (rows * rows).sum(axis=1)
    out = []
    for q in queries:
        d = norms - 2.0 * (rows @ q)
        top = np.argpartition(d, K)[:K] if len(d) > K else np.arange(len(d))
        top = top[np.argsort(d[top], kind="stable")]
        out.append(top if allowed is None else allowed[top])
    return out


def recall(found, truth):
    return float(np.mean([len(set(int(x) for x in f[:K]) & set(int(x) for x in t)) / K
                          for f, t in zip(found, truth)]))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def run_queries(search, queries, warm=20):
    """(queries/s, found lists) of search(q) for every query, one call each,
    after `warm` untimed calls (the first query after a build fills caches)."""
    for q in queries[:warm]:
        search(q)
    found = []
    start = time.perf_counter()
    for q in queries:
        found.append(search(q))
    return len(queries) / (time.perf_counter() - start), found


# ---------------------------------------------------------------------------
# Tarn through the Python API

class Tarn:
    def __init__(self, tn, directory, data, threads):
        self.tn = tn
        self.threads = threads
        schema = tn.CollectionSchema(
            "bench", fields=[tn.FieldSchema("cat", tn.DataType.INT64)],
            vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, data.shape[1])])
        self.path = os.path.join(directory, "tarn")
        self.coll = tn.create_and_open(self.path, schema, durability_mode="manual")
        start = time.perf_counter()
        for lo in range(0, len(data), 1000):
            docs = [tn.Doc(str(i), vectors={"v": data[i]}, fields={"cat": i % CATS})
                    for i in range(lo, min(lo + 1000, len(data)))]
            status = self.coll.insert(docs)
            assert status.ok(), status.message
        self.coll.flush()
        self.insert_seconds = time.perf_counter() - start
        self.coll.create_index("cat", tn.InvertIndexParam(), tn.IndexOption(threads))

    def build(self, param):
        seconds, _ = timed(lambda: self.coll.create_index("v", param,
                                                          self.tn.IndexOption(self.threads)))
        return seconds

    def searcher(self, make_param, width, filter_value=None, as_expression=False):
        """One query per call; a filter as the exact-match map {"cat": c}
        (narrowed through the inverted index) or as the expression "cat = c"."""
        tn, coll = self.tn, self.coll
        param = make_param(width)
        match = expr = None
        if filter_value is not None and as_expression:
            expr = f"cat = {filter_value}"
        elif filter_value is not None:
            match = {"cat": filter_value}

        def search(q):
            docs = coll.query(tn.Query("v", vector=q, param=param, filter=match, filter_expr=expr),
                              topk=K)
            return [int(d.id) for d in docs]
        return search


# ---------------------------------------------------------------------------
# Peers

def peer_builds(data, threads):
    import faiss
    import hnswlib
    from usearch.index import Index as UIndex

    dim = data.shape[1]
    built, seconds = {}, {}
    faiss.omp_set_num_threads(threads)

    def hl():
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=100)
        index.add_items(data, np.arange(len(data)), num_threads=threads)
        return index

    def fh():
        index = faiss.IndexHNSWFlat(dim, 16)
        index.hnsw.efConstruction = 200
        index.add(data)
        return index

    def fi():
        index = faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, 256)
        index.cp.niter = 10
        index.train(data)
        index.add(data)
        return index

    def fpq():
        index = faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, 256, dim // 2 if dim <= 128 else 98, 8)
        index.cp.niter = 10
        index.train(data)
        index.add(data)
        return index

    def us():
        index = UIndex(ndim=dim, metric="l2sq", dtype="f32", connectivity=16, expansion_add=200)
        index.add(np.arange(len(data)), data, threads=threads)
        return index

    for name, make in [("hnswlib HNSW M=16 efc=200", hl), ("faiss HNSWFlat M=16 efc=200", fh),
                       ("usearch HNSW M=16 efc=200", us), ("faiss IVFFlat 256 lists", fi),
                       ("faiss IVFPQ 256 lists", fpq)]:
        seconds[name], built[name] = timed(make)
    faiss.omp_set_num_threads(1)
    return built, seconds


def peer_searchers(built):
    import faiss

    hl = built["hnswlib HNSW M=16 efc=200"]
    hl.set_num_threads(1)
    fh = built["faiss HNSWFlat M=16 efc=200"]
    us = built["usearch HNSW M=16 efc=200"]
    fi = built["faiss IVFFlat 256 lists"]
    fpq = built["faiss IVFPQ 256 lists"]

    def hl_make(ef, allowed=None):
        def search(q):
            hl.set_ef(max(ef, K))
            if allowed is None:
                return hl.knn_query(q, k=K)[0][0]
            return hl.knn_query(q, k=K, filter=lambda i: i in allowed)[0][0]
        return search

    def faiss_params(cls, allowed, **kw):
        params = cls(**kw)
        if allowed is not None:
            params.sel = faiss.IDSelectorBatch(np.fromiter(allowed, dtype=np.int64))
        return params

    def fh_make(ef, allowed=None):
        params = faiss_params(faiss.SearchParametersHNSW, allowed, efSearch=ef)

        def search(q):
            return fh.search(q[None, :], K, params=params)[1][0]
        search.keep = params
        return search

    def ivf_make(index):
        def make(nprobe, allowed=None):
            params = faiss_params(faiss.SearchParametersIVF, allowed, nprobe=nprobe)

            def search(q):
                return index.search(q[None, :], K, params=params)[1][0]
            search.keep = params
            return search
        return make

    def us_make(ef, allowed=None):
        def search(q):
            us.expansion_search = ef
            return us.search(q, K, exact=False, threads=1).keys
        return search

    return [
        ("hnsw", "hnswlib HNSW M=16 efc=200", "ef", EFS, hl_make, True),
        ("hnsw", "faiss HNSWFlat M=16 efc=200", "ef", EFS, fh_make, True),
        ("hnsw", "usearch HNSW M=16 efc=200", "ef", EFS, us_make, False),
        ("ivf", "faiss IVFFlat 256 lists", "nprobe", NPROBES, ivf_make(fi), True),
        ("pq", "faiss IVFPQ 256 lists", "nprobe", NPROBES, ivf_make(fpq), True),
    ]


# ---------------------------------------------------------------------------

def tarn_indexes(tn, dim):
    L2 = tn.MetricType.L2
    pq_chunks = dim // 2 if dim <= 128 else 98
    return [
        ("hnsw", "Tarn HNSW m=16 efc=200", tn.HnswIndexParam(L2, m=16, ef_construction=200),
         "ef", EFS, lambda w: tn.HnswQueryParam(ef=w)),
        ("hnsw", "Tarn Vamana R=64 L=100", tn.VamanaIndexParam(L2, max_degree=64,
                                                               search_list_size=100),
         "ef", EFS, lambda w: tn.VamanaQueryParam(ef_search=w)),
        ("ivf", "Tarn IVF 256 lists", tn.IVFIndexParam(L2, n_list=256, n_iters=10),
         "nprobe", NPROBES, lambda w: tn.IVFQueryParam(nprobe=w)),
        ("pq", "Tarn DiskANN R=64 L=100", tn.DiskAnnIndexParam(L2, max_degree=64, list_size=100,
                                                              pq_chunk_num=pq_chunks),
         "L", LIST_SIZES, lambda w: tn.DiskAnnQueryParam(list_size=w)),
    ]


def comparable(peer_rows, r):
    """The peer row to set beside a Tarn row of recall r: the fastest row
    reaching r, else the peer's highest-recall row."""
    above = [row for row in peer_rows if row[1] >= r - 1e-9]
    if above:
        return max(above, key=lambda row: row[2])
    return max(peer_rows, key=lambda row: (row[1], row[2]))


def print_rows(title, tarn_rows, peer_rows):
    print(f"\n{title}")
    print(f"{'index':<44}{'width':>7}{'recall@10':>11}{'q/s':>10}   vs best peer at that recall")
    for label, rows in peer_rows:
        for w, r, q in rows:
            print(f"{label:<44}{w:>7}{r:>11.3f}{q:>10.0f}")
    for label, rows in tarn_rows:
        for w, r, q in rows:
            best = None
            for plabel, prows in peer_rows:
                pw, pr, pq = comparable(prows, r)
                if best is None or (pr >= r - 1e-9, pq) > (best[2] >= r - 1e-9, best[3]):
                    best = (plabel, pw, pr, pq)
            note = (f"   {q / best[3]:.2f}x {best[0]} w={best[1]} (recall {best[2]:.3f})"
                    if best else "")
            print(f"{label:<44}{w:>7}{r:>11.3f}{q:>10.0f}{note}", flush=True)


def run_set(tn, name, data, queries, threads, directory):
    print(f"\n=== {name}: {len(queries)} queries, top {K}; builds with {threads} threads, "
          f"queries on one thread, one query per call; load {os.getloadavg()[0]:.1f}")
    truth = exact_top(data, queries)
    cat = 7
    allowed_rows = np.arange(cat, len(data), CATS)
    filtered_truth = exact_top(data, queries, allowed_rows)
    allowed = set(int(x) for x in allowed_rows)

    tarn = Tarn(tn, directory, data, threads)
    print(f"Tarn insert of {len(data)} documents (batches of 1,000, manual durability, flush): "
          f"{tarn.insert_seconds:.2f} s")
    built, peer_seconds = peer_builds(data, threads)
    searchers = peer_searchers(built)

    print(f"\n{'build':<32}{'seconds':>9}")
    for label, s in peer_seconds.items():
        print(f"{label:<32}{s:>9.2f}")

    by_family = {}
    for family, label, _, widths, make, _ in searchers:
        rows = []
        for w in widths:
            qps, found = run_queries(make(w), queries)
            rows.append((w, recall(found, truth), qps))
        by_family.setdefault(family, []).append((label, rows))

    filtered_peers = []
    for family, label, _, widths, make, filters in searchers:
        if not filters:
            continue
        rows = []
        for w in widths[2:]:
            qps, found = run_queries(make(w, allowed), queries)
            rows.append((w, recall(found, filtered_truth), qps))
        filtered_peers.append((label, rows))

    filtered_tarn = []
    for family, label, param, _, widths, make_param in tarn_indexes(tn, data.shape[1]):
        s = tarn.build(param)
        best_peer = min((peer_seconds[p] for p, _ in by_family[family]), default=None)
        ratio = f"{s / best_peer:>7.2f}x the fastest peer of its kind" if best_peer else ""
        print(f"{label:<32}{s:>9.2f}  {ratio}", flush=True)
        rows = []
        for w in widths:
            qps, found = run_queries(tarn.searcher(make_param, w), queries)
            rows.append((w, recall(found, truth), qps))
        print_rows(f"search: {label} beside the peers of its kind", [(label, rows)],
                   by_family[family])
        frows = []
        for w in widths[2:]:
            qps, found = run_queries(tarn.searcher(make_param, w, cat), queries)
            frows.append((w, recall(found, filtered_truth), qps))
        filtered_tarn.append((label + " {cat: 7}", frows))
        w = widths[-1]
        qps, found = run_queries(tarn.searcher(make_param, w, cat, as_expression=True), queries)
        filtered_tarn.append((label + " 'cat = 7'", [(w, recall(found, filtered_truth), qps)]))
    print_rows("filtered at 1% (cat = 7)", filtered_tarn, filtered_peers)
    shutil.rmtree(tarn.path, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", default="clustered,fashion")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rows", type=int, default=100_000,
                    help="documents of the clustered set (and at most of Fashion-MNIST's 60k)")
    args = ap.parse_args()
    import tarn_native as tn
    sets = load_sets(args.sets.split(","), args.queries, args.rows)
    for name, (data, queries) in sets.items():
        with tempfile.TemporaryDirectory() as directory:
            run_set(tn, name, np.ascontiguousarray(data), np.ascontiguousarray(queries),
                    args.threads, directory)
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())

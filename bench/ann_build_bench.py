#!/usr/bin/env python3
"""Index build time: Tarn's HNSW, Vamana and IVF builders beside hnswlib and
faiss, built on the same data in the same run, with one thread and with all.

Data sets:
  clustered  100,000 x 128 float32, 100 Gaussian clusters (seeded, generated here)
  fashion    Fashion-MNIST training images, 60,000 x 784 float32 pixel values,
             from Debian's dataset-fashion-mnist package (apt-get install
             dataset-fashion-mnist; the set is skipped when it is missing)
Builds (all under L2):
  Tarn HNSW m=16 (beam max(m, 16), fixed by the builder)  | hnswlib M=16, ef_construction=200
                                                          | faiss IndexHNSWFlat(d, 32)
  Tarn Vamana R=64, L=100, alpha 1.2                      | (no peer; compared with hnswlib's time)
  Tarn IVF n_list=256, 10 Lloyd rounds on every vector    | faiss IndexIVFFlat nlist=256 (train + add)
Tarn's time is the builder call alone (documents already in memory); the
peers' is index construction plus adding the vectors. Each line prints the
seconds and Tarn's time over the peer's (below 1 means Tarn is faster).

With --queries, the indexes built with all threads then answer 1,000 queries
(clustered: new points from the same clusters; fashion: the first test
images) on one thread: recall@10 against the exact answer (faiss
IndexFlatL2) and queries per second, at several ef / nprobe values. Tarn's
graphs and lists are stored in the column's index parameters as the
service stores them and queried through the query pipeline with its cache
(bench/ann_query_bench.cpp), top 10 with {"ef": ef} or {"nprobe": nprobe}.

Peers: `python3 -m pip install hnswlib faiss-cpu` (bench only, not a test
dependency). Run after `cmake --preset bench && cmake --build --preset bench`:
  python3 bench/ann_build_bench.py [--sets clustered,fashion] [--threads N]
                                   [--skip-serial-vamana]
The machine's load changes every figure: compare ratios from one run only.
--builds hnsw,vamana,ivf picks the rows to run. --repeat N builds each Tarn row
(and faiss's IVF) N times and prints the fastest of each. --base (or --before) BINARY also times
another build of ann_build_bench (say, of the main branch, to show a change
before and after in one run) on every Tarn row, printing its seconds in a
column of its own and whether the two wrote the same index bytes.

With --scaling N1,N2,... the run times Vamana (R 64, L 100) and DiskANN
(R 64, L 100, alpha 1.2, the codebook's default chunks: the service's
file preparation without the write) at each size of the clustered set
(or of the first N Fashion-MNIST images) beside hnswlib's HNSW build and
faiss IndexIVFPQ (nlist 1024, 8-bit codes, the most chunks up to min(64, dim / 2)
that divide dim;
train + add), all with --threads threads, and prints each build's growth
exponent (slope of log time over log n). --before BINARY times the same
Tarn builds with another tree's ann_build_bench in the same run (up to
--before-max rows):
  python3 bench/ann_build_bench.py --sets clustered --scaling 25000,50000,100000,200000 \
      --before /tmp/base/build/bench/bench/ann_build_bench --before-max 100000

With --graphs BUILD,... (ann_build_bench's BUILD forms, e.g.
hnsw:16:1,vamana:64:50:1) the run is a reachability report instead: per set
and graph build, the builder's seconds, the seconds of the join the service
runs before it stores a graph (every id joined to what a walk from the entry
ids reaches), the edges it added, the ids no walk from the entry ids
reaches as built and as stored, beside hnswlib's build (M 16,
ef_construction 200) on the same data; with --queries, recall@10 and
queries/s of the graph as built and as stored at each ef (and hnswlib's).
Two more sets serve it:
  clustered20k  20,000 x 32 float32, 200 clusters (centres N(0, 3), points
                N(centre, 1)), 1,000 queries from the same clusters
  gaussian20k   20,000 x 32 float32 from N(0, 1), no clusters, 1,000 queries
  gaussian      100,000 x 128 float32 from N(0, 1), 1,000 queries
  python3 bench/ann_build_bench.py --sets clustered20k,gaussian20k \
      --graphs hnsw:16:1,hnsw:8:1,vamana:64:100:1,vamana:64:50:1 --queries
"""

import argparse
import gzip
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("ANN_BUILD_BENCH", os.path.join(ROOT, "build", "bench", "bench", "ann_build_bench"))
FASHION = "/usr/share/datasets/fashion-mnist"


def clustered(n, dim, seed=1, clusters=100):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 3, (clusters, dim)).astype(np.float32)
    return (centres[rng.integers(0, clusters, n)] + rng.normal(0, 1, (n, dim))).astype(np.float32)


def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    count, rows, cols = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    return np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(count, rows * cols).astype(np.float32)


def load_sets(names):
    sets = {}
    if "clustered20k" in names:
        rows = clustered(21_000, 32, clusters=200)
        sets["clustered 20k x 32, 200 clusters"] = (rows[:20_000], rows[20_000:])
    if "gaussian" in names:
        rows = np.random.default_rng(2).normal(0, 1, (101_000, 128)).astype(np.float32)
        sets["gaussian 100k x 128"] = (rows[:100_000], rows[100_000:])
    if "gaussian20k" in names:
        rows = np.random.default_rng(2).normal(0, 1, (21_000, 32)).astype(np.float32)
        sets["gaussian 20k x 32"] = (rows[:20_000], rows[20_000:])
    if "clustered" in names:
        rows = clustered(101_000, 128)
        sets["clustered 100k x 128"] = (rows[:100_000], rows[100_000:])
    if "fashion" in names:
        path = os.path.join(FASHION, "train-images-idx3-ubyte.gz")
        if os.path.exists(path):
            test = read_idx_images(os.path.join(FASHION, "t10k-images-idx3-ubyte.gz"))
            sets["fashion-mnist 60k x 784"] = (read_idx_images(path), test[:1000])
        else:
            print(f"skipping fashion: {path} missing (apt-get install dataset-fashion-mnist)")
    return sets


def tarn_build_fields(data_path, n, dim, threads, build, out_path=None, as_built_path=None,
                      binary=BINARY):
    """ann_build_bench's printed fields ("seconds", and for graphs
    "link_seconds", "links", "unreached_before", "unreached_after")."""
    out = subprocess.run([binary, data_path, str(n), str(dim), str(threads), build]
                         + ([out_path] if out_path else [])
                         + ([as_built_path] if as_built_path else []),
                         check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (part.split("=") for part in out.split())}


def tarn_build(data_path, n, dim, threads, build, out_path=None, binary=BINARY):
    return tarn_build_fields(data_path, n, dim, threads, build, out_path, binary=binary)["seconds"]


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed_build(make):
    """(seconds, index) of make()."""
    start = time.perf_counter()
    index = make()
    return time.perf_counter() - start, index


def hnswlib_build(data, threads):
    import hnswlib

    def make():
        index = hnswlib.Index(space="l2", dim=data.shape[1])
        index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=100)
        index.add_items(data, np.arange(len(data)), num_threads=threads)
        return index
    return timed_build(make)


def faiss_hnsw_build(data, threads):
    import faiss
    faiss.omp_set_num_threads(threads)

    def make():
        index = faiss.IndexHNSWFlat(data.shape[1], 32)
        index.add(data)
        return index
    return timed_build(make)


def faiss_ivf_build(data, threads, nlist):
    import faiss
    faiss.omp_set_num_threads(threads)

    def make():
        quantizer = faiss.IndexFlatL2(data.shape[1])
        index = faiss.IndexIVFFlat(quantizer, data.shape[1], nlist)
        index.train(data)
        index.add(data)
        return index
    return timed_build(make)


QUERY_BINARY = os.environ.get("ANN_QUERY_BENCH",
                              os.path.join(ROOT, "build", "bench", "bench", "ann_query_bench"))
EFS = [10, 20, 40, 80, 160, 320]
NPROBES = [1, 2, 4, 8, 16, 32]


def recall(found, truth):
    return float(np.mean([len(set(f[:10]) & set(t)) / 10 for f, t in zip(found, truth)]))


def tarn_queries(tmp, data, queries, truth, kind, index_path, params):
    qpath, tpath = os.path.join(tmp, "q.f32"), os.path.join(tmp, "truth.i32")
    queries.tofile(qpath)
    truth.astype(np.int32).tofile(tpath)
    out = subprocess.run([QUERY_BINARY, os.path.join(tmp, "data.f32"), str(len(data)),
                          str(data.shape[1]), qpath, str(len(queries)), tpath, kind, index_path]
                         + [str(p) for p in params], check=True, capture_output=True,
                         text=True).stdout
    rows = []
    for line in out.splitlines():
        f = dict(part.split("=") for part in line.split())
        rows.append((int(f["param"]), float(f["recall"]), float(f["qps"])))
    return rows


def peer_queries(search, queries, truth, params):
    rows = []
    for p in params:
        start = time.perf_counter()
        found = search(p)
        s = time.perf_counter() - start
        rows.append((p, recall(found, truth), len(queries) / s))
    return rows


def run_queries(name, tmp, data, queries, built):
    import faiss
    faiss.omp_set_num_threads(os.cpu_count() or 1)
    exact = faiss.IndexFlatL2(data.shape[1])
    exact.add(data)
    truth = exact.search(queries, 10)[1]
    faiss.omp_set_num_threads(1)
    hl, fh, fi = built["hnswlib"], built["faiss hnsw"], built["faiss ivf"]
    hl.set_num_threads(1)

    def hl_search(ef):
        hl.set_ef(ef)
        return hl.knn_query(queries, k=10)[0]

    def fh_search(ef):
        fh.hnsw.efSearch = ef
        return fh.search(queries, 10)[1]

    def fi_search(nprobe):
        fi.nprobe = nprobe
        return fi.search(queries, 10)[1]

    curves = [
        ("Tarn HNSW m=16 (ef)", tarn_queries(tmp, data, queries, truth, "hnsw", built["hnsw"], EFS)),
        ("Tarn Vamana R=64 (ef)",
         tarn_queries(tmp, data, queries, truth, "vamana", built["vamana"], EFS)),
        ("hnswlib M16 (ef)", peer_queries(hl_search, queries, truth, EFS)),
        ("faiss HNSW32 (efSearch)", peer_queries(fh_search, queries, truth, EFS)),
        ("Tarn IVF 256 (nprobe)",
         tarn_queries(tmp, data, queries, truth, "ivf", built["ivf"], NPROBES)),
        ("faiss IVFFlat 256 (nprobe)", peer_queries(fi_search, queries, truth, NPROBES)),
    ]
    print(f"\nqueries on {name}: 1,000 queries, top 10, one thread")
    print(f"{'index':<30}{'param':>7}{'recall@10':>11}{'q/s':>11}")
    for label, rows in curves:
        for p, r, q in rows:
            print(f"{label:<30}{p:>7}{r:>11.3f}{q:>11.0f}")


REACH_EFS = [10, 20, 40, 80, 160, 320, 1000, 2000]


def reach_report(name, data, queries, threads, builds, with_queries):
    n, dim = data.shape
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.f32")
        data.tofile(path)
        hl_s, hl = hnswlib_build(data, threads)
        print(f"\n{name}, {threads} threads; hnswlib M16 efc200 build {hl_s:.2f} s")
        print(f"{'build':<18}{'build s':>9}{'join s':>8}{'total s':>9}{'/hnswlib':>9}"
              f"{'links':>7}{'unreached as built':>20}{'as stored':>11}")
        curves = []
        if with_queries:
            import faiss
            exact = faiss.IndexFlatL2(dim)
            exact.add(data)
            truth = exact.search(queries, 10)[1]
        for build in builds:
            stored, as_built = os.path.join(tmp, "stored.idx"), os.path.join(tmp, "built.idx")
            f = tarn_build_fields(path, n, dim, threads, build, stored, as_built)
            total = f["seconds"] + f["link_seconds"]
            print(f"{build:<18}{f['seconds']:>9.2f}{f['link_seconds']:>8.2f}{total:>9.2f}"
                  f"{total / hl_s:>9.2f}{int(f['links']):>7}{int(f['unreached_before']):>20}"
                  f"{int(f['unreached_after']):>11}", flush=True)
            if with_queries:
                kind = build.split(":")[0]
                curves.append((build + " as built",
                               tarn_queries(tmp, data, queries, truth, kind, as_built, REACH_EFS)))
                curves.append((build + " stored",
                               tarn_queries(tmp, data, queries, truth, kind, stored, REACH_EFS)))
        if with_queries:
            hl.set_num_threads(1)

            def hl_search(ef):
                hl.set_ef(ef)
                return hl.knn_query(queries, k=10)[0]
            curves.append(("hnswlib M16", peer_queries(hl_search, queries, truth, REACH_EFS)))
            print(f"\nqueries on {name}: 1,000 queries, top 10, one thread")
            print(f"{'index':<34}{'ef':>6}{'recall@10':>11}{'q/s':>10}")
            for label, rows in curves:
                for p, r, q in rows:
                    print(f"{label:<34}{p:>6}{r:>11.3f}{q:>10.0f}")


def faiss_ivfpq_build(data, threads, nlist=1024, chunks=64):
    import faiss
    faiss.omp_set_num_threads(threads)

    def make():
        quantizer = faiss.IndexFlatL2(data.shape[1])
        index = faiss.IndexIVFPQ(quantizer, data.shape[1], nlist, chunks, 8)
        index.train(data)
        index.add(data)
        return index
    return timed_build(make)


def exponent(sizes, seconds):
    """Least-squares slope of log(seconds) over log(size)."""
    x, y = np.log(np.array(sizes, float)), np.log(np.array(seconds, float))
    return float(np.polyfit(x, y, 1)[0])


def scaling_report(sizes, threads, sets, before, before_max):
    """Vamana and DiskANN builds at each size beside hnswlib's HNSW build and
    faiss IVFPQ (train + add), all with `threads` threads; with `before` (an
    ann_build_bench binary of another tree) the same Tarn builds by it too,
    up to `before_max` rows."""
    binaries = [("after", BINARY)] + ([("before", before)] if before else [])
    builds = [("Vamana R=64 L=100", "vamana:64:100:1", "hnswlib"),
              ("DiskANN R=64 L=100", "diskann:64:100:1", "faiss IVFPQ")]
    print(f"load average at start: {os.getloadavg()[0]:.1f}; threads {threads}")
    print(f"{'set':<12}{'n':>8}  {'build':<20}{'tree':>7}{'Tarn s':>9}{'peer':>13}{'peer s':>8}"
          f"{'ratio':>7}")
    for set_name in sets:
        times = {}
        for n in sizes:
            if set_name == "clustered":
                data = clustered(n, 128)
            else:
                path = os.path.join(FASHION, "train-images-idx3-ubyte.gz")
                if not os.path.exists(path):
                    print(f"skipping fashion: {path} missing")
                    break
                data = read_idx_images(path)
                if n > len(data):
                    break
                data = data[:n]
            dim = data.shape[1]
            peers = {"hnswlib": hnswlib_build(data, threads)[0],
                     "faiss IVFPQ": faiss_ivfpq_build(data, threads, chunks=max(
                         c for c in range(1, 65) if dim % c == 0 and c <= dim // 2))[0]}
            for peer, t in peers.items():
                times.setdefault(peer, []).append((n, t))
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "data.f32")
                data.tofile(path)
                for label, build, peer in builds:
                    for tree, binary in binaries:
                        if tree == "before" and n > before_max:
                            continue
                        out = subprocess.run([binary, path, str(n), str(dim), str(threads), build],
                                             check=True, capture_output=True, text=True).stdout
                        t = float(dict(p.split("=") for p in out.split())["seconds"])
                        times.setdefault((label, tree), []).append((n, t))
                        print(f"{set_name:<12}{n:>8}  {label:<20}{tree:>7}{t:>9.2f}{peer:>13}"
                              f"{peers[peer]:>8.2f}{t / peers[peer]:>7.2f}", flush=True)
        print(f"growth exponents on {set_name} (slope of log time over log n):")
        for key, points in times.items():
            if len(points) >= 2:
                label = key if isinstance(key, str) else f"{key[0]} ({key[1]})"
                ns, ts = zip(*points)
                print(f"  {label:<34} {ns[0]}..{ns[-1]}: n^{exponent(ns, ts):.2f}")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", default="clustered,fashion")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--queries", action="store_true",
                    help="also measure recall and queries per second on the built indexes")
    ap.add_argument("--skip-serial-vamana", action="store_true",
                    help="build Vamana with all threads only (its serial run is the longest)")
    ap.add_argument("--builds", default="hnsw,vamana,ivf",
                    help="comma-separated rows to run: hnsw, vamana, ivf")
    ap.add_argument("--base", "--before", default="",
                    help="another ann_build_bench binary (say, of the main branch) to time beside "
                         "this one on every Tarn row, and with --scaling")
    ap.add_argument("--repeat", type=int, default=1,
                    help="build each Tarn and faiss IVF row this many times and print the "
                         "fastest (a loaded machine slows single runs unevenly)")
    ap.add_argument("--graphs", default="",
                    help="comma-separated graph builds for the reachability report")
    ap.add_argument("--scaling", default="",
                    help="comma-separated sizes: Vamana and DiskANN build time at each size "
                         "beside hnswlib and faiss IVFPQ, with the growth exponent")
    ap.add_argument("--before-max", type=int, default=10**9,
                    help="with --before: the largest size it builds")
    args = ap.parse_args()
    if args.scaling:
        scaling_report([int(n) for n in args.scaling.split(",")], args.threads,
                       args.sets.split(","), args.base, args.before_max)
        return 0
    sets = load_sets(args.sets.split(","))
    if args.graphs:
        print(f"load average at start: {os.getloadavg()[0]:.1f}")
        for name, (data, queries) in sets.items():
            reach_report(name, data, queries, args.threads, args.graphs.split(","), args.queries)
        print(f"load average at end: {os.getloadavg()[0]:.1f}")
        return 0
    thread_counts = sorted({1, args.threads})
    print(f"threads: {thread_counts}; load average at start: {os.getloadavg()[0]:.1f}")
    base_cols = f"{'base s':>9}{'base/peer':>10}{'same':>6}" if args.base else ""
    print(f"{'set':<26}{'build':<30}{'thr':>4}{'Tarn s':>10}{'peer':>24}{'peer s':>10}{'ratio':>8}"
          + base_cols)
    builds = set(args.builds.split(","))
    for name, (data, queries) in sets.items():
        n, dim = data.shape
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.f32")
            data.tofile(path)
            built = {}
            for threads in thread_counts:
                last = threads == thread_counts[-1]
                # Peers of rows left out are not built (their time shows as 0).
                hl = fh = fi = 0.0
                if builds & {"hnsw", "vamana"} or args.queries:
                    hl, built["hnswlib"] = hnswlib_build(data, threads)
                if "hnsw" in builds or args.queries:
                    fh, built["faiss hnsw"] = faiss_hnsw_build(data, threads)
                if "ivf" in builds or args.queries:
                    fi, built["faiss ivf"] = faiss_ivf_build(data, threads, 256)
                    for _ in range(args.repeat - 1):
                        fi = min(fi, faiss_ivf_build(data, threads, 256)[0])
                rows = [("HNSW m=16", "hnsw", "hnsw:16:1", [("hnswlib M16 efc200", hl),
                                                             ("faiss HNSW32", fh)]),
                        ("IVF n_list=256, 10 rounds", "ivf", "ivf:256:10",
                         [("faiss IVFFlat 256", fi)])]
                if threads > 1 or not args.skip_serial_vamana:
                    rows.insert(1, ("Vamana R=64 L=100", "vamana", "vamana:64:100:1",
                                    [("hnswlib M16 efc200", hl)]))
                for label, key, build, peers in rows:
                    if key not in builds:
                        continue
                    out_path = os.path.join(tmp, key + ".idx") if last or args.base else None
                    t = min(tarn_build(path, n, dim, threads, build, out_path)
                            for _ in range(args.repeat))
                    if out_path:
                        built[key] = out_path
                    extra = ""
                    if args.base:
                        base_path = os.path.join(tmp, key + ".base.idx")
                        b = min(tarn_build(path, n, dim, threads, build, base_path,
                                           binary=args.base) for _ in range(args.repeat))
                        same = "yes" if same_bytes(out_path, base_path) else "NO"
                    for peer, p in peers:
                        if args.base:
                            extra = f"{b:>9.2f}{b / p:>10.2f}{same:>6}"
                        print(f"{name:<26}{label:<30}{threads:>4}{t:>10.2f}{peer:>24}{p:>10.2f}"
                              f"{t / p:>8.2f}" + extra, flush=True)
            if args.queries:
                run_queries(name, tmp, data, queries, built)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())

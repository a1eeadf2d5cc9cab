#!/usr/bin/env python3
"""DiskANN index files: product-quantisation training, writing, and PQ-guided
beam search with exact re-ranking, beside faiss's IndexIVFPQ and
IndexHNSWFlat measured in the same run on the same data.

Data: 100,000 x 128 float32 vectors around 256 Gaussian clusters (centres
N(0, 1), points N(centre, 0.45); --clusters, --scale and --noise change
them) and 1,000 queries drawn the same way (not in the base), seeded. Exact top 10 of every
query by faiss's IndexFlatL2. The graph written into the DiskANN file is
each vector's 32 exact nearest neighbours plus 16 random long edges (R = 48):
an exact k-NN graph with a few long links standing in for a Vamana graph.

Reported:
- PQ training (64 chunks of 2 values, 256 centroids each): Tarn's
  PqCodebook::train on one thread and on every core, beside faiss's
  ProductQuantizer (64 x 8 bits) trained on the same vectors;
- encoding, file write time and file size; index open time;
- recall@10 and single-thread queries/s: Tarn's search_raw (topk 10,
  beam width 2) per list size; faiss IVFPQ (nlist 1024, 64 x 8-bit codes)
  per nprobe; faiss HNSWFlat (M 32) per efSearch. faiss searches all
  queries in one batched call on one thread; Tarn runs one call per query
  in C++ on one thread;
- the whole DiskANN road of a query (Collection::diskann_query: the search
  with 4 x topk candidates, each re-scored with its document's vector in
  memory, and the 1% of documents written after the build scored beside
  them) at list sizes 40 and 160: recall@10 and queries/s.

Benchmark-only packages (CI does not install them):
    python3 -m pip install faiss-cpu numpy

Build and run:
    cmake --preset bench -DPython3_EXECUTABLE=$(command -v python3)
    cmake --build --preset bench
    python3 bench/diskann_bench.py [--bin build/bench/bench/diskann_bench] [--n 100000] \
        [--vamana 64,100] [--before OTHER/diskann_bench]
--before also times the training of another build (an earlier commit's) on
the same data in the same run.
"""

import argparse
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_data(n, dim, nq, clusters=256, scale=1.0, noise=0.45, seed=12):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, scale, size=(clusters, dim)).astype(np.float32)
    def draw(count):
        which = rng.integers(0, len(centres), size=count)
        return (centres[which] + rng.normal(0.0, noise, size=(count, dim))).astype(np.float32)
    return draw(n), draw(nq)


def parse(line):
    return dict(kv.split("=", 1) for kv in line.split())


def before_training(binary, data_dir):
    """{threads: seconds} of the training lines of another diskann_bench on
    the same files; the rest of its run is not needed, so it is stopped."""
    times = {}
    with subprocess.Popen([binary, str(data_dir)], stdout=subprocess.PIPE, text=True) as proc:
        for line in proc.stdout:
            r = parse(line)
            if r.get("case") == "train":
                times[int(r["threads"])] = float(r["seconds"])
            elif times:
                break
        proc.kill()
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build/bench/bench/diskann_bench"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--keep", help="write the data files into this directory and keep them")
    ap.add_argument("--vamana", help="R,L: also search files holding the Vamana graph")
    ap.add_argument("--clusters", type=int, default=256)
    ap.add_argument("--scale", type=float, default=1.0, help="spread of the cluster centres")
    ap.add_argument("--noise", type=float, default=0.45, help="spread around each centre")
    ap.add_argument("--before", metavar="BINARY",
                    help="another diskann_bench (say, built from an earlier commit): its "
                         "training times on the same data, in the same run")
    args = ap.parse_args()
    import faiss

    cores = os.cpu_count() or 1
    base, queries = make_data(args.n, args.dim, args.queries, args.clusters, args.scale,
                              args.noise)
    faiss.omp_set_num_threads(cores)
    flat = faiss.IndexFlatL2(args.dim)
    flat.add(base)
    _, truth = flat.search(queries, 10)
    t = time.perf_counter()
    _, knn = flat.search(base, 33)
    knn_s = time.perf_counter() - t
    rng = np.random.default_rng(5)
    graph = np.empty((args.n, 48), dtype=np.int32)
    for i in range(args.n):
        row = [x for x in knn[i] if x != i][:32]
        graph[i, : len(row)] = row
        graph[i, len(row) :] = rng.integers(0, args.n, size=48 - len(row))

    results = {"train": {}, "search": [], "reach": []}
    with tempfile.TemporaryDirectory(prefix="tarn-diskann-bench-") as tmp:
        d = pathlib.Path(args.keep or tmp)
        d.mkdir(parents=True, exist_ok=True)
        base.tofile(d / "base.f32")
        queries.tofile(d / "queries.f32")
        truth.astype(np.int32).tofile(d / "truth.i32")
        graph.tofile(d / "graph.i32")
        (d / "meta.txt").write_text(f"{args.n} {args.dim} {args.queries} 48\n")
        cmd = [args.bin, str(d)]
        if args.vamana:
            cmd += ["vamana", *args.vamana.split(",")]
        proc = subprocess.run(cmd, check=True, capture_output=True, text=True)
        for line in proc.stdout.splitlines():
            r = parse(line)
            case = r.pop("case")
            if case == "train":
                results["train"][int(r["threads"])] = float(r["seconds"])
            elif case in ("search", "reach", "road"):
                results.setdefault(case, []).append(r)
            else:
                results[case] = r

        if args.before:
            results["before"] = before_training(args.before, d)

        # faiss peers, same data.
        m = args.dim // 2
        pq_times = {}
        for threads in (1, cores):
            faiss.omp_set_num_threads(threads)
            pq = faiss.ProductQuantizer(args.dim, m, 8)
            t = time.perf_counter()
            pq.train(base)
            pq_times[threads] = time.perf_counter() - t

        faiss.omp_set_num_threads(cores)
        quantizer = faiss.IndexFlatL2(args.dim)
        ivfpq = faiss.IndexIVFPQ(quantizer, args.dim, 1024, m, 8)
        t = time.perf_counter()
        ivfpq.train(base)
        ivfpq.add(base)
        ivfpq_build = time.perf_counter() - t
        faiss.write_index(ivfpq, str(d / "ivfpq.faiss"))
        ivfpq_bytes = (d / "ivfpq.faiss").stat().st_size

        hnsw = faiss.IndexHNSWFlat(args.dim, 32)
        t = time.perf_counter()
        hnsw.add(base)
        hnsw_build = time.perf_counter() - t
        faiss.write_index(hnsw, str(d / "hnsw.faiss"))
        hnsw_bytes = (d / "hnsw.faiss").stat().st_size

    faiss.omp_set_num_threads(1)

    def measure(index):
        index.search(queries[:50], 10)  # warm-up
        t = time.perf_counter()
        _, found = index.search(queries, 10)
        s = time.perf_counter() - t
        hits = sum(len(set(found[i]) & set(truth[i])) for i in range(len(queries)))
        return hits / (10.0 * len(queries)), len(queries) / s

    peers = []
    for nprobe in (1, 4, 16, 64):
        ivfpq.nprobe = nprobe
        peers.append(("faiss IVFPQ", f"nprobe {nprobe}", *measure(ivfpq)))
    for ef in (16, 32, 64, 128, 256):
        hnsw.hnsw.efSearch = ef
        peers.append(("faiss HNSWFlat", f"efSearch {ef}", *measure(hnsw)))

    print(f"data: {args.n} x {args.dim} float32, {args.clusters} clusters (centres N(0, "
          f"{args.scale}), points N(centre, {args.noise})), {args.queries} queries; "
          f"{cores} cores; exact 33-NN for the graph {knn_s:.1f} s (faiss, not counted)")
    print()
    print("| PQ training (64 chunks x 256) | 1 thread | all cores | speed-up |")
    print("|---|---|---|---|")
    tt = results["train"]
    print(f"| Tarn PqCodebook::train (12 Lloyd rounds) | {tt[1]:.2f} s | {tt[cores]:.2f} s | "
          f"{tt[1] / tt[cores]:.1f}x |")
    print(f"| faiss ProductQuantizer.train | {pq_times[1]:.2f} s | {pq_times[cores]:.2f} s | "
          f"{pq_times[1] / pq_times[cores]:.1f}x |")
    if args.before:
        bt = results["before"]
        print(f"| Tarn before ({args.before}) | {bt[1]:.2f} s | {bt[cores]:.2f} s | "
              f"{bt[1] / bt[cores]:.1f}x |")
    print(f"| Tarn / faiss | {tt[1] / pq_times[1]:.2f} | {tt[cores] / pq_times[cores]:.2f} | |")
    print()
    w = results["write"]
    print("| index | build (all cores) | file | size |")
    print("|---|---|---|---|")
    print(f"| Tarn DiskANN (encode {float(results['encode']['seconds']):.2f} s; graph given) | "
          f"train {tt[cores]:.2f} s + encode | write {float(w['seconds']):.2f} s, "
          f"open {float(results['open']['seconds']):.3f} s | {int(w['bytes']) / 2**20:.1f} MiB |")
    print(f"| faiss IVFPQ | {ivfpq_build:.2f} s | write_index | {ivfpq_bytes / 2**20:.1f} MiB |")
    print(f"| faiss HNSWFlat | {hnsw_build:.2f} s | write_index | {hnsw_bytes / 2**20:.1f} MiB |")
    graph_name = {"file": "k-NN + random graph", "raw": "Vamana lists as built",
                  "linked": "Vamana lists linked"}
    if args.vamana:
        print()
        print(f"Vamana graph (R,L = {args.vamana}, all cores): "
              f"{float(results['vamana']['seconds']):.1f} s; connect_lists "
              f"{float(results['connect']['seconds']):.2f} s ({results['connect']['hub_links']} hub "
              f"links, {results['connect']['repair_links']} repair links)")
        for r in results["reach"]:
            print(f"- {graph_name[r['graph']]}: {r['reached']} of {r['nodes']} nodes reached "
                  f"from the entry point")
    print()
    print("| index | setting | recall@10 | queries/s (1 thread) | nodes visited |")
    print("|---|---|---|---|---|")
    for r in results["search"]:
        print(f"| Tarn DiskANN, {graph_name[r['graph']]} | list {r['list']} | "
              f"{float(r['recall']):.3f} | {float(r['qps']):.0f} | {float(r['visited']):.0f} |")
    for r in results.get("road", []):
        print(f"| Tarn DiskANN road (search + exact re-score, +1% docs beyond the file) | "
              f"list {r['list']} | {float(r['recall']):.3f} | {float(r['qps']):.0f} | |")
    for name, setting, recall, qps in peers:
        print(f"| {name} | {setting} | {recall:.3f} | {qps:.0f} | |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Graph-road (or IVF-road) queries: one or more builds of ann_query_bench
beside hnswlib (faiss IVFFlat) on the same data in the same run.

Builds, once per data set and with --threads threads, Tarn's HNSW graph
(m 16, through ann_build_bench) and hnswlib's index (M 16,
ef_construction 200), then answers the set's 1,000 queries on one thread,
top 10 under L2, at each ef: every ann_query_bench binary given (the
pipeline with its query cache, as bench/ann_query_bench.cpp describes) and
hnswlib, alternating in --rounds rounds. Prints each round, then per ef the
best queries/s of each, recall@10 against the exact answer (faiss
IndexFlatL2), each binary's ratio to hnswlib at the same ef and at equal
recall (hnswlib's queries/s interpolated on its recall curve at the binary's
recall; the walks' pop and visit limits differ, so equal ef is not equal
work), and each binary's ratio to the first.

Data sets as in ann_build_bench.py (clustered 100k x 128; Fashion-MNIST
60k x 784 from Debian's dataset-fashion-mnist). Peers: `python3 -m pip
install hnswlib faiss-cpu`. Run after `cmake --preset bench && cmake
--build --preset bench`:
  python3 bench/ann_query_bench.py [--sets clustered,fashion] [--threads N]
      [--rounds R] [LABEL=PATH ...]
With no LABEL=PATH the bench preset's ann_query_bench is measured alone. To
compare two versions, build ann_query_bench at each, copy the binaries
aside and name both (the first is the base of the ratio).
--road ivf measures the IVF road instead: Tarn's IVF lists (n_list 256,
10 rounds, through ann_build_bench) beside faiss IndexIVFFlat (nlist 256)
at each nprobe, the peer searching on one thread; "equal recall" then reads
faiss's curve. --road vamana walks Tarn's Vamana graph (R 64, L 100) instead,
still beside hnswlib's HNSW.
The machine's load changes every figure: compare ratios from one run only.
"""

import argparse
import collections
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ann_build_bench as abb  # noqa: E402

EFS = [10, 20, 40, 80, 160, 320]


def at_recall(curve, r):
    """The peer's queries/s at recall r, linear between its measured points
    (its fastest point below its curve, its first point reaching r above)."""
    points = sorted(curve)
    if r <= points[0][0]:
        return points[0][1]
    for (r1, q1), (r2, q2) in zip(points, points[1:]):
        if r1 <= r <= r2 and r2 > r1:
            return q1 + (q2 - q1) * (r - r1) / (r2 - r1)
    return points[-1][1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", default="clustered,fashion")
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                    help="threads for building the indexes (queries run on one)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--road", choices=["hnsw", "vamana", "ivf"], default="hnsw")
    ap.add_argument("binaries", nargs="*", metavar="LABEL=PATH")
    args = ap.parse_args()
    binaries = [b.split("=", 1) for b in args.binaries] or [["tarn", abb.QUERY_BINARY]]
    import faiss
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    for name, (data, queries) in abb.load_sets(args.sets.split(",")).items():
        n, dim = data.shape
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.f32")
            data.tofile(path)
            index = os.path.join(tmp, args.road + ".idx")
            if args.road == "ivf":
                params, peer, width = abb.NPROBES, "faiss IVF", "nprobe"
                _, fi = abb.faiss_ivf_build(data, args.threads, 256)
                abb.tarn_build(path, n, dim, args.threads, "ivf:256:10", index)
            else:
                params, peer, width = EFS, "hnswlib", "ef"
                _, hl = abb.hnswlib_build(data, args.threads)
                build = "hnsw:16:1" if args.road == "hnsw" else "vamana:64:100:1"
                abb.tarn_build(path, n, dim, args.threads, build, index)
            faiss.omp_set_num_threads(args.threads)
            exact = faiss.IndexFlatL2(dim)
            exact.add(data)
            truth = exact.search(queries, 10)[1]
            faiss.omp_set_num_threads(1)

            def peer_search(p):
                if args.road == "ivf":
                    fi.nprobe = p
                    return fi.search(queries, 10)[1]
                hl.set_num_threads(1)
                hl.set_ef(p)
                return hl.knn_query(queries, k=10)[0]

            best = collections.defaultdict(float)
            recall = {}
            labels = [label for label, _ in binaries] + [peer]
            for r in range(args.rounds):
                curves = []
                for label, binary in binaries:
                    abb.QUERY_BINARY = binary
                    curves.append((label, abb.tarn_queries(tmp, data, queries, truth, args.road,
                                                           index, params)))
                curves.append((peer, abb.peer_queries(peer_search, queries, truth, params)))
                print(f"\n{name}, round {r + 1}")
                for label, rows in curves:
                    for p, rec, qps in rows:
                        print(f"  {label:<12}{width} {p:>4}  recall {rec:.3f}  q/s {qps:>8.0f}",
                              flush=True)
                        best[label, p] = max(best[label, p], qps)
                        recall[label, p] = rec
            peer_curve = [(recall[peer, p], best[peer, p]) for p in params]
            base = binaries[0][0]
            print(f"\n{name}: best of {args.rounds} rounds, 1,000 queries, top 10, one thread")
            print(f"{'index':<12}{width:>7}{'recall':>8}{'q/s':>9}"
                  f"{'/' + peer + ' same ' + width:>24}"
                  f"{'/' + peer + ' equal recall':>24}{'/' + base:>12}")
            for label in labels:
                for p in params:
                    rec, qps = recall[label, p], best[label, p]
                    line = f"{label:<12}{p:>7}{rec:>8.3f}{qps:>9.0f}"
                    if label != peer:
                        line += (f"{qps / best[peer, p]:>24.2f}"
                                 f"{qps / at_recall(peer_curve, rec):>24.2f}"
                                 f"{qps / best[base, p]:>12.2f}")
                    print(line)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())

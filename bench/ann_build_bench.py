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

Peers: `python3 -m pip install hnswlib faiss-cpu` (bench only, not a test
dependency). Run after `cmake --preset bench && cmake --build --preset bench`:
  python3 bench/ann_build_bench.py [--sets clustered,fashion] [--threads N]
                                   [--skip-serial-vamana]
The machine's load changes every figure: compare ratios from one run only.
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
BINARY = os.path.join(ROOT, "build", "bench", "bench", "ann_build_bench")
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
    if "clustered" in names:
        sets["clustered 100k x 128"] = clustered(100_000, 128)
    if "fashion" in names:
        path = os.path.join(FASHION, "train-images-idx3-ubyte.gz")
        if os.path.exists(path):
            sets["fashion-mnist 60k x 784"] = read_idx_images(path)
        else:
            print(f"skipping fashion: {path} missing (apt-get install dataset-fashion-mnist)")
    return sets


def tarn_build(data_path, n, dim, threads, build):
    out = subprocess.run([BINARY, data_path, str(n), str(dim), str(threads), build],
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip().split("=")[1])


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def hnswlib_build(data, threads):
    import hnswlib
    index = hnswlib.Index(space="l2", dim=data.shape[1])

    def run():
        index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=100)
        index.add_items(data, np.arange(len(data)), num_threads=threads)
    return timed(run)


def faiss_hnsw_build(data, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    return timed(lambda: faiss.IndexHNSWFlat(data.shape[1], 32).add(data))


def faiss_ivf_build(data, threads, nlist):
    import faiss
    faiss.omp_set_num_threads(threads)

    def run():
        quantizer = faiss.IndexFlatL2(data.shape[1])
        index = faiss.IndexIVFFlat(quantizer, data.shape[1], nlist)
        index.train(data)
        index.add(data)
    return timed(run)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", default="clustered,fashion")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--skip-serial-vamana", action="store_true",
                    help="build Vamana with all threads only (its serial run is the longest)")
    args = ap.parse_args()
    sets = load_sets(args.sets.split(","))
    thread_counts = sorted({1, args.threads})
    print(f"threads: {thread_counts}; load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'set':<26}{'build':<30}{'thr':>4}{'Tarn s':>10}{'peer':>24}{'peer s':>10}{'ratio':>8}")
    for name, data in sets.items():
        n, dim = data.shape
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.f32")
            data.tofile(path)
            for threads in thread_counts:
                hl = hnswlib_build(data, threads)
                fh = faiss_hnsw_build(data, threads)
                fi = faiss_ivf_build(data, threads, 256)
                rows = [("HNSW m=16", "hnsw:16:1", [("hnswlib M16 efc200", hl),
                                                     ("faiss HNSW32", fh)]),
                        ("IVF n_list=256, 10 rounds", "ivf:256:10", [("faiss IVFFlat 256", fi)])]
                if threads > 1 or not args.skip_serial_vamana:
                    rows.insert(1, ("Vamana R=64 L=100", "vamana:64:100:1",
                                    [("hnswlib M16 efc200", hl)]))
                for label, build, peers in rows:
                    t = tarn_build(path, n, dim, threads, build)
                    for peer, p in peers:
                        print(f"{name:<26}{label:<30}{threads:>4}{t:>10.2f}{peer:>24}{p:>10.2f}"
                              f"{t / p:>8.2f}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())

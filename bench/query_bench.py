"""Exact top-10 queries over 100k x 128 float32 rows on one thread: Tarn's
linear road beside numpy (float32 matrix-vector product plus argpartition)
and faiss IndexFlatL2, alternating in three rounds on the same data; then
Tarn's filtered exact-match queries and the scan kernel's bytes/s beside a
plain read of a buffer ten times the last-level cache.

Setup (peers only, not test dependencies): python3 -m pip install numpy faiss-cpu
Run: cmake --preset bench -DPython3_EXECUTABLE=$(command -v python3)
     cmake --build --preset bench --target query_bench
     python3 bench/query_bench.py [--llc-mib 480]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

# One thread for every peer; the OpenBLAS core overrides slow a current numpy.
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

N, DIM, NQ, K = 100_000, 128, 200, 10
HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "..", "build", "bench", "bench", "query_bench")


def numpy_qps(rows, queries):
    norms = np.einsum("ij,ij->i", rows, rows)
    t0 = time.perf_counter()
    for q in queries:
        d = norms - 2.0 * (rows @ q)
        top = np.argpartition(d, K)[:K]
        top = top[np.argsort(d[top])]
    return len(queries) / (time.perf_counter() - t0)


def faiss_qps(index, queries):
    t0 = time.perf_counter()
    for q in queries:
        index.search(q[None, :], K)
    return len(queries) / (time.perf_counter() - t0)


def tarn_qps(rows_path, queries_path):
    out = subprocess.run([BIN, "linear", rows_path, queries_path, str(K), "1"], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[1]), out[3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--llc-mib", type=int, default=480)
    args = ap.parse_args()
    import faiss
    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((N, DIM), dtype=np.float32)
    queries = rng.standard_normal((NQ, DIM), dtype=np.float32)
    index = faiss.IndexFlatL2(DIM)
    index.add(rows)
    with tempfile.TemporaryDirectory() as tmp:
        rows_path = os.path.join(tmp, "rows.f32")
        queries_path = os.path.join(tmp, "queries.f32")
        rows.tofile(rows_path)
        queries.tofile(queries_path)
        results = {"tarn": [], "numpy": [], "faiss": []}
        kernel = "?"
        for _ in range(3):
            results["numpy"].append(numpy_qps(rows, queries))
            results["faiss"].append(faiss_qps(index, queries))
            qps, kernel = tarn_qps(rows_path, queries_path)
            results["tarn"].append(qps)
    best = {k: max(v) for k, v in results.items()}
    print(f"exact top-{K}, {N} x {DIM} float32, one thread, best of 3 alternating rounds")
    print(f"  tarn  {best['tarn']:8.1f} q/s  (batch kernel {kernel}; rounds "
          + ", ".join(f"{x:.0f}" for x in results["tarn"]) + ")")
    for peer in ("numpy", "faiss"):
        print(f"  {peer:5s} {best[peer]:8.1f} q/s  tarn/{peer} = {best['tarn'] / best[peer]:.2f}"
              " (rounds " + ", ".join(f"{x:.0f}" for x in results[peer]) + ")")
    sys.stdout.flush()
    subprocess.run([BIN, "filtered", str(N)], check=True)
    subprocess.run([BIN, "scan", str(10 * args.llc_mib)], check=True)


if __name__ == "__main__":
    main()

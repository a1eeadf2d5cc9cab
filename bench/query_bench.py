"""Exact top-10 queries over 100k x 128 float32 rows on one thread: Tarn's
linear road beside numpy (float32 matrix-vector product plus argpartition)
and faiss IndexFlatL2, alternating in five rounds on the same data (each
round's ratio is printed, since the machine may be shared); then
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

# One thread for every peer, set before numpy loads its BLAS (the CPU/wall
# figure printed per peer checks it); the OpenBLAS core overrides slow a
# current numpy.
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

N, DIM, NQ, K = 100_000, 128, 200, 10
ROUNDS = 5
HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "..", "build", "bench", "bench", "query_bench")


def timed(fn, queries):
    """Queries/s of fn over the queries, and process CPU seconds per wall
    second (about 1.0 when the peer really runs on one thread)."""
    c0, t0 = time.process_time(), time.perf_counter()
    for q in queries:
        fn(q)
    wall = time.perf_counter() - t0
    return len(queries) / wall, (time.process_time() - c0) / wall


def numpy_search(rows, norms):
    def search(q):
        d = norms - 2.0 * (rows @ q)
        top = np.argpartition(d, K)[:K]
        return top[np.argsort(d[top])]
    return search


def faiss_search(index):
    return lambda q: index.search(q[None, :], K)


def tarn_qps(rows_path, queries_path):
    out = subprocess.run([BIN, "linear", rows_path, queries_path, str(K), "2"], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[1]), out[3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--llc-mib", type=int, default=480)
    args = ap.parse_args()
    load = os.getloadavg()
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
        cpu = {"numpy": [], "faiss": []}
        norms = np.einsum("ij,ij->i", rows, rows)
        peers = {"numpy": numpy_search(rows, norms), "faiss": faiss_search(index)}
        kernel = "?"
        for _ in range(ROUNDS):
            for name, fn in peers.items():
                qps, busy = timed(fn, queries)
                results[name].append(qps)
                cpu[name].append(busy)
            qps, kernel = tarn_qps(rows_path, queries_path)
            results["tarn"].append(qps)
    print(f"load average before: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"after: " + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    print(f"exact top-{K}, {N} x {DIM} float32, one thread, {ROUNDS} alternating rounds")
    print(f"  tarn  best {max(results['tarn']):8.1f} q/s  (batch kernel {kernel}; rounds "
          + ", ".join(f"{x:.0f}" for x in results["tarn"]) + ")")
    for peer in ("numpy", "faiss"):
        ratios = sorted(t / p for t, p in zip(results["tarn"], results[peer]))
        print(f"  {peer:5s} best {max(results[peer]):8.1f} q/s  (rounds "
              + ", ".join(f"{x:.0f}" for x in results[peer])
              + f"; CPU/wall {max(cpu[peer]):.2f}); tarn/{peer} per round: median "
              f"{ratios[len(ratios) // 2]:.2f}, range {ratios[0]:.2f}-{ratios[-1]:.2f}")
    sys.stdout.flush()
    subprocess.run([BIN, "filtered", str(N)], check=True)
    subprocess.run([BIN, "scan", str(10 * args.llc_mib)], check=True)


if __name__ == "__main__":
    main()

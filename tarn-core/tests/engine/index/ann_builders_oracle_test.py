"""The HNSW, Vamana and IVF builders must give exactly what the plain
reference of ann_reference.py gives (same lists in the same order, same
centroid bits), on one worker thread and on several.

Run by ctest with ANN_BUILD_TOOL naming the built ann_build_tool. Inputs are
small and seeded; they carry the awkward cases: lengths that are not a
multiple of four, rows of another length (also first in the list), fp16
rows, sparse and missing vectors, repeated ids, near-duplicate rows, a zero
row under cosine."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ann_reference as ref  # noqa: E402

TOOL = os.environ.get("ANN_BUILD_TOOL")
F = np.float32


def run_tool(request):
    out = subprocess.run([TOOL], input=json.dumps(request), capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def make_docs(seed, n, dim, *, stray=0, stray_first=False, fp16=0, sparse=0, missing=0,
              dup_ids=0, near_dups=0, zero=False):
    """Documents for the tool and the reference's (ids, vectors) of the rows
    a build sees (dense and fp16 forms, decoded)."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 2, (4, dim)).astype(F)
    rows = (centres[rng.integers(0, 4, n)] + rng.normal(0, 1, (n, dim))).astype(F)
    for k in range(near_dups):
        rows[k + 1] = rows[k + 1 - 1] + F(0.001)  # squared distance about dim * 1e-6
    if zero:
        rows[n // 2] = 0
    docs, ids, vecs = [], [], []
    for i in range(n):
        doc_id = f"d{i}" if i >= dup_ids else "dup"
        vec = [F(x) for x in rows[i]]
        if i < fp16:
            half = np.array(vec, dtype=np.float16)
            docs.append({"id": doc_id, "fp16": [int(h) for h in half.view(np.uint16)]})
            vec = [F(h) for h in half]
        else:
            if stray and (i % 7 == 3 or (stray_first and i == 0)):
                vec = vec[: dim - 1] if i % 2 else vec + [F(0.5)]
            docs.append({"id": doc_id, "bits": [int(x) for x in np.array(vec, F).view(np.uint32)]})
        ids.append(doc_id)
        vecs.append(vec)
    for k in range(sparse):
        docs.insert(3 * k + 1, {"id": f"s{k}", "sparse": True})
    for k in range(missing):
        docs.insert(5 * k + 2, {"id": f"m{k}"})
    return docs, ids, vecs


def reference_length(vecs, dim):
    if not vecs:
        return 0
    return dim if any(len(v) == dim for v in vecs) else len(vecs[0])


GRAPH_INPUTS = {
    "plain": dict(seed=1, n=70, dim=8),
    "odd length, stray rows first": dict(seed=2, n=60, dim=5, stray=1, stray_first=True),
    "fp16, sparse, missing, repeated ids": dict(seed=3, n=60, dim=6, fp16=10, sparse=2,
                                                missing=2, dup_ids=3),
    "near duplicates and a zero row": dict(seed=4, n=60, dim=4, near_dups=12, zero=True),
}

HNSW_CASES = [
    ("plain", 4, 1), ("plain", 2, 2), ("plain", 3, 3), ("plain", 5, 4), ("plain", 16, 0),
    ("odd length, stray rows first", 3, 1),
    ("fp16, sparse, missing, repeated ids", 2, 3),
    ("near duplicates and a zero row", 2, 1), ("near duplicates and a zero row", 3, 3),
    ("plain", 1, 1),  # level multiplier 1e10: every level capped
]


@pytest.mark.parametrize("name,m,metric", HNSW_CASES)
def test_hnsw_matches_reference(name, m, metric):
    shape = GRAPH_INPUTS[name]
    docs, ids, vecs = make_docs(**shape)
    if m == 1:  # 49 levels per node in the reference: keep it short
        docs, ids, vecs = docs[:25], ids[:25], vecs[:25]
    want_entries, want_adj = ref.build_hnsw(ids, vecs, m, metric,
                                            reference_length(vecs, shape["dim"]))
    for threads in (1, 3):
        got = run_tool({"build": "hnsw", "threads": threads, "dim": shape["dim"], "docs": docs,
                        "m": m, "metric": metric})
        assert got["entry_ids"] == want_entries
        assert got["adj"] == want_adj


VAMANA_CASES = [
    # name, r, l, maxc, saturate, metric, alpha
    ("plain", 6, 10, 0, False, 1, 1.2),
    ("plain", 4, 12, 0, True, 2, 1.5),
    ("plain", 5, 8, 3, True, 3, 1.2),
    ("plain", 8, 4, 0, False, 4, 1.0),
    ("plain", 3, 6, 0, True, 1, -1.0),
    ("odd length, stray rows first", 4, 8, 0, True, 1, 1.2),
    ("fp16, sparse, missing, repeated ids", 4, 8, 0, False, 3, 1.2),
    ("near duplicates and a zero row", 4, 8, 0, True, 1, 1.2),
    ("near duplicates and a zero row", 4, 8, 0, False, 3, 2.0),
]


@pytest.mark.parametrize("name,r,l,maxc,saturate,metric,alpha", VAMANA_CASES)
def test_vamana_matches_reference(name, r, l, maxc, saturate, metric, alpha):
    shape = GRAPH_INPUTS[name]
    docs, ids, vecs = make_docs(**shape)
    want_entries, want_adj = ref.build_vamana(ids, vecs, r, l, maxc, saturate, metric, alpha,
                                              reference_length(vecs, shape["dim"]))
    for threads in (1, 3):
        got = run_tool({"build": "vamana", "threads": threads, "dim": shape["dim"], "docs": docs,
                        "r": r, "l": l, "maxc": maxc, "saturate": saturate, "metric": metric,
                        "alpha": alpha})
        assert got["entry_ids"] == want_entries
        assert got["adj"] == want_adj


IVF_CASES = [
    ("plain", 4, 0), ("plain", 7, 1), ("plain", 1, 2), ("plain", 500, 1),
    ("odd length, stray rows first", 5, 4),
    ("fp16, sparse, missing, repeated ids", 6, 3),
    ("near duplicates and a zero row", 9, 5),
]


@pytest.mark.parametrize("name,n_list,n_iters", IVF_CASES)
def test_ivf_matches_reference(name, n_list, n_iters):
    shape = GRAPH_INPUTS[name]
    docs, ids, vecs = make_docs(**shape)
    ref_len = reference_length(vecs, shape["dim"])
    first = next(i for i, v in enumerate(vecs) if len(v) == ref_len)
    cents = ref.train_ivf(vecs, n_list, n_iters, first)
    want_bits = [[int(x) for x in np.array(c, F).view(np.uint32)] for c in cents]
    want_postings = ref.ivf_postings(ids, vecs, cents)
    for threads in (1, 3):
        got = run_tool({"build": "ivf", "threads": threads, "dim": shape["dim"], "docs": docs,
                        "n_list": n_list, "n_iters": n_iters})
        assert got["centroids"] == want_bits
        assert got["postings"] == want_postings

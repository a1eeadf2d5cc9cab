#!/usr/bin/env python3
"""Full-text search: Tarn's FtsIndex beside SQLite FTS5 and tantivy, measured
in the same run on the same texts and queries.

Corpus: the glosses of WordNet (Debian's wordnet-base, about 117k short
English texts). Queries: 2,000 queries of one to three terms, each term drawn
from one gloss so every query has at least one all-terms hit; each query runs
once as any-term (OR) and once as all-terms (AND), top 10 by BM25, one thread.

Reported per engine: build time (seconds, texts already in memory; for FTS5
inserts, commit and 'optimize'; for tantivy one writer thread, commit and
reload) and queries per second for each mode; for Tarn also the time to
write its index in the pretty JSON form of a checkpoint and to read it back. Tarn runs in C++
(fts_index_bench: candidates, BM25 of each, top 10); the peers run through
their Python bindings, so each of their queries also pays a few microseconds
of Python call overhead.

Benchmark-only packages (CI does not install them):
    apt-get install wordnet-base
    python3 -m pip install tantivy
Python's own sqlite3 module provides FTS5.

Build and run:
    cmake --preset bench -DPython3_EXECUTABLE=$(command -v python3)
    cmake --build --preset bench
    python3 bench/fts_bench.py [--bin build/bench/bench/fts_index_bench] [--queries 2000]
"""

import argparse
import json
import pathlib
import random
import re
import sqlite3
import subprocess
import tempfile
import time

WORDNET = pathlib.Path("/usr/share/wordnet")
ROOT = pathlib.Path(__file__).resolve().parent.parent


def glosses():
    texts = []
    for part in ("noun", "verb", "adj", "adv"):
        with open(WORDNET / f"data.{part}", encoding="latin-1") as f:
            for line in f:
                if line.startswith("  ") or "| " not in line:
                    continue  # licence header
                texts.append(line.split("| ", 1)[1].strip().replace("\t", " "))
    return texts


def make_queries(texts, count, seed=7):
    rng = random.Random(seed)
    queries = []
    while len(queries) < count:
        words = sorted(set(re.findall(r"[^\W_]+", rng.choice(texts).lower())))
        if not words:
            continue
        queries.append(rng.sample(words, min(len(words), rng.randint(1, 3))))
    return queries


def run_tarn(binary, texts, queries):
    with tempfile.TemporaryDirectory() as tmp:
        texts_file = pathlib.Path(tmp, "texts.txt")
        queries_file = pathlib.Path(tmp, "queries.txt")
        texts_file.write_text("\n".join(texts) + "\n", encoding="utf-8")
        lines = [f"{mode}\t{' '.join(q)}" for mode in ("any", "all") for q in queries]
        queries_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
        out = subprocess.run([binary, texts_file, queries_file], check=True,
                             capture_output=True, text=True).stdout
    r = json.loads(out)
    print(f"tarn index as pretty JSON: {r['json_bytes'] / 1e6:.1f} MB, "
          f"written in {r['json_write_s']:.3f} s, read back in {r['json_read_s']:.3f} s")
    return {"build_s": r["build_s"], "any_qps": r["any"]["qps"], "all_qps": r["all"]["qps"]}


def run_fts5(texts, queries):
    db = sqlite3.connect(":memory:")
    t0 = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE g USING fts5(body, tokenize='unicode61 remove_diacritics 0')")
    with db:
        db.executemany("INSERT INTO g(body) VALUES (?)", ((t,) for t in texts))
    db.execute("INSERT INTO g(g) VALUES ('optimize')")
    db.commit()
    build_s = time.perf_counter() - t0
    sql = "SELECT rowid FROM g WHERE g MATCH ? ORDER BY bm25(g) LIMIT 10"
    result = {"build_s": build_s}
    for mode, joiner in (("any", " OR "), ("all", " AND ")):
        matches = [joiner.join(f'"{t}"' for t in q) for q in queries]
        t0 = time.perf_counter()
        for m in matches:
            db.execute(sql, (m,)).fetchall()
        result[f"{mode}_qps"] = len(matches) / (time.perf_counter() - t0)
    return result


def run_tantivy(texts, queries):
    try:
        import tantivy
    except ImportError:
        return None
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    t0 = time.perf_counter()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for t in texts:
        writer.add_document(tantivy.Document(body=t))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build_s = time.perf_counter() - t0
    searcher = index.searcher()
    result = {"build_s": build_s}
    for mode, occur in (("any", tantivy.Occur.Should), ("all", tantivy.Occur.Must)):
        built = [tantivy.Query.boolean_query(
            [(occur, tantivy.Query.term_query(schema, "body", t)) for t in q]) for q in queries]
        t0 = time.perf_counter()
        for q in built:
            searcher.search(q, 10).hits
        result[f"{mode}_qps"] = len(built) / (time.perf_counter() - t0)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=str(ROOT / "build/bench/bench/fts_index_bench"))
    ap.add_argument("--queries", type=int, default=2000)
    args = ap.parse_args()

    texts = glosses()
    queries = make_queries(texts, args.queries)
    print(f"{len(texts)} glosses, {len(queries)} queries x (any, all), top 10, one thread")
    rows = {"tarn": run_tarn(args.bin, texts, queries), "sqlite fts5": run_fts5(texts, queries),
            "tantivy": run_tantivy(texts, queries)}
    print(f"{'engine':<12} {'build s':>9} {'any q/s':>10} {'all q/s':>10}")
    for name, r in rows.items():
        if r is None:
            print(f"{name:<12} (not installed: python3 -m pip install tantivy)")
            continue
        print(f"{name:<12} {r['build_s']:>9.3f} {r['any_qps']:>10.0f} {r['all_qps']:>10.0f}")
    tarn = rows["tarn"]
    for name in ("sqlite fts5", "tantivy"):
        r = rows[name]
        if r:
            print(f"tarn vs {name}: build {r['build_s'] / tarn['build_s']:.2f}x faster, "
                  f"any {tarn['any_qps'] / r['any_qps']:.2f}x, all {tarn['all_qps'] / r['all_qps']:.2f}x")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Full-text search: Tarn beside Xapian, SQLite FTS5 and tantivy, measured in
the same run on the same texts and queries.

Corpus: the glosses of WordNet (Debian's wordnet-base, about 117k short
English texts). Queries: 2,000 queries of one to three terms, each term drawn
from one gloss so every query has at least one all-terms hit; each query runs
once as any-term (OR) and once as all-terms (AND), top 10 by BM25, one thread.

The engines take turns: each round runs every engine's any-term and then its
all-terms batch, the engines in a rotated order, and the table reports each
engine's median over the rounds, so a machine that gets busier or quieter
during the run weighs on all of them alike.

Tarn runs in C++ (fts_query_bench): through Collection::query with a match
string (the whole query road: parsing, the index's top-k road, the documents
found and copied out), and for reference through FtsIndex::top_k alone and
by scoring every candidate as the pipeline did before it had a top-k road.
The peers run through their Python bindings (Xapian in a child process under
/usr/bin/python3, whose python3-xapian it needs; FTS5 and tantivy in this
process), so each of their queries also pays a few microseconds of Python
call overhead. Reported per engine: build time (seconds, texts already in
memory; FTS5: inserts, commit and 'optimize'; tantivy: one writer thread,
commit and reload; Xapian: an on-disk database written and committed) and
queries per second per mode. Before the rounds, fts_index_bench checks that
FtsIndex::top_k answers every query exactly as scoring every candidate does,
and times the index's pretty JSON form.

Setup (peers and corpus only, not test dependencies):
    apt-get install wordnet-base python3-xapian
    python3 -m pip install tantivy
Python's own sqlite3 module provides FTS5.

Build and run:
    cmake --preset bench -DPython3_EXECUTABLE=$(command -v python3)
    cmake --build --preset bench
    python3 bench/fts_bench.py [--rounds 5] [--queries 2000]
"""

import argparse
import json
import pathlib
import random
import re
import sqlite3
import statistics
import subprocess
import tempfile
import time

WORDNET = pathlib.Path("/usr/share/wordnet")
ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = ROOT / "build/bench/bench"
SYSTEM_PYTHON = "/usr/bin/python3"
MODES = ("any", "all")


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


class Child:
    """An engine in a child process: it prints {"build_s": s} when ready and
    answers each command line with {"seconds": s, "hits": h}."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.build_s = json.loads(self.proc.stdout.readline())["build_s"]

    def run(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["seconds"]

    def close(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.close()
        self.proc.wait()


class TarnRoad:
    """One road of the shared fts_query_bench child."""

    def __init__(self, child, road):
        self.child, self.road, self.build_s = child, road, child.build_s

    def run(self, mode):
        return self.child.run(f"{self.road} {mode}")


class Xapian:
    def __init__(self, texts_file, queries_file):
        self.child = Child([SYSTEM_PYTHON, str(ROOT / "bench/fts_xapian_peer.py"),
                            str(texts_file), str(queries_file)])
        self.build_s = self.child.build_s

    def run(self, mode):
        return self.child.run(mode)


class Fts5:
    def __init__(self, texts, queries):
        self.db = sqlite3.connect(":memory:")
        t0 = time.perf_counter()
        self.db.execute(
            "CREATE VIRTUAL TABLE g USING fts5(body, tokenize='unicode61 remove_diacritics 0')")
        with self.db:
            self.db.executemany("INSERT INTO g(body) VALUES (?)", ((t,) for t in texts))
        self.db.execute("INSERT INTO g(g) VALUES ('optimize')")
        self.db.commit()
        self.build_s = time.perf_counter() - t0
        self.matches = {mode: [joiner.join(f'"{t}"' for t in q) for q in queries]
                        for mode, joiner in (("any", " OR "), ("all", " AND "))}

    def run(self, mode):
        sql = "SELECT rowid FROM g WHERE g MATCH ? ORDER BY bm25(g) LIMIT 10"
        t0 = time.perf_counter()
        for m in self.matches[mode]:
            self.db.execute(sql, (m,)).fetchall()
        return time.perf_counter() - t0


class Tantivy:
    def __init__(self, tantivy, texts, queries):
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
        self.build_s = time.perf_counter() - t0
        self.searcher = index.searcher()
        self.built = {
            mode: [tantivy.Query.boolean_query(
                [(occur, tantivy.Query.term_query(schema, "body", t)) for t in q])
                for q in queries]
            for mode, occur in (("any", tantivy.Occur.Should), ("all", tantivy.Occur.Must))}

    def run(self, mode):
        t0 = time.perf_counter()
        for q in self.built[mode]:
            self.searcher.search(q, 10).hits
        return time.perf_counter() - t0


def check_index(texts_file, queries_file):
    """fts_index_bench: top_k equals scoring every candidate; JSON figures."""
    out = subprocess.run([str(BIN / "fts_index_bench"), texts_file, queries_file], check=True,
                         capture_output=True, text=True).stdout
    r = json.loads(out)
    print(f"FtsIndex::top_k answers all {r['any']['queries'] + r['all']['queries']} queries "
          f"as scoring every candidate does")
    print(f"tarn index as pretty JSON: {r['json_bytes'] / 1e6:.1f} MB, "
          f"written in {r['json_write_s']:.3f} s, read back in {r['json_read_s']:.3f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    texts = glosses()
    queries = make_queries(texts, args.queries)
    print(f"{len(texts)} glosses, {len(queries)} queries x (any, all), top 10, one thread, "
          f"{args.rounds} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        texts_file = pathlib.Path(tmp, "texts.txt")
        queries_file = pathlib.Path(tmp, "queries.txt")
        texts_file.write_text("\n".join(texts) + "\n", encoding="utf-8")
        lines = [f"{mode}\t{' '.join(q)}" for mode in MODES for q in queries]
        queries_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
        check_index(texts_file, queries_file)

        tarn = Child([str(BIN / "fts_query_bench"), str(texts_file), str(queries_file)])
        engines = {
            "tarn query": TarnRoad(tarn, "query"),
            "tarn top_k": TarnRoad(tarn, "top_k"),
            "tarn all": TarnRoad(tarn, "score_all"),
        }
        missing = []
        if pathlib.Path(SYSTEM_PYTHON).exists() and subprocess.run(
                [SYSTEM_PYTHON, "-c", "import xapian"], capture_output=True).returncode == 0:
            engines["xapian"] = Xapian(texts_file, queries_file)
        else:
            missing.append("xapian (apt-get install python3-xapian)")
        engines["sqlite fts5"] = Fts5(texts, queries)
        try:
            import tantivy
            engines["tantivy"] = Tantivy(tantivy, texts, queries)
        except ImportError:
            missing.append("tantivy (python3 -m pip install tantivy)")

        names = list(engines)
        qps = {name: {mode: [] for mode in MODES} for name in names}
        for r in range(args.rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                for mode in MODES:
                    qps[name][mode].append(len(queries) / engines[name].run(mode))
        tarn.close()
        if "xapian" in engines:
            engines["xapian"].child.close()

    labels = {"tarn query": "tarn, Collection::query", "tarn top_k": "tarn, FtsIndex::top_k",
              "tarn all": "tarn, score every candidate"}
    med = {name: {mode: statistics.median(qps[name][mode]) for mode in MODES} for name in names}
    print(f"{'engine':<30} {'build s':>8} {'any q/s':>9} {'all q/s':>9}")
    for name in names:
        print(f"{labels.get(name, name):<30} {engines[name].build_s:>8.3f} "
              f"{med[name]['any']:>9.0f} {med[name]['all']:>9.0f}")
    for name in missing:
        print(f"not measured: {name}")
    ours = med["tarn query"]
    for name in names:
        if name == "tarn query":
            continue
        print(f"tarn Collection::query vs {labels.get(name, name)}: "
              f"any {ours['any'] / med[name]['any']:.2f}x, all {ours['all'] / med[name]['all']:.2f}x")


if __name__ == "__main__":
    main()

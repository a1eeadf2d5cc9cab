#!/usr/bin/python3
"""Xapian peer of bench/fts_bench.py, run as a child process.

Debian's python3-xapian is built for the system interpreter, so the driver
starts this file with /usr/bin/python3 whatever interpreter runs the driver.

    /usr/bin/python3 bench/fts_xapian_peer.py TEXTS QUERIES

TEXTS holds one document text per line; QUERIES one query per line, "all" or
"any", a tab, and the space-separated terms. Each text is indexed as the
lower-cased runs of letters and digits (the standard tokenizer's pieces), in
an on-disk database in a temporary directory; ranking is BM25 with k1 = 1.2
and b = 0.75. Prints {"build_s": s} once built, then answers each line read
from standard input, "any" or "all", by running every query of that mode
(OR or AND of its terms, top 10) and printing {"seconds": s, "hits": h}. An
empty line or end of input ends the program.
"""

import json
import re
import sys
import tempfile
import time

import xapian

WORD = re.compile(r"[^\W_]+")


def main():
    texts_path, queries_path = sys.argv[1:3]
    with open(texts_path, encoding="utf-8") as f:
        texts = f.read().split("\n")[:-1]
    queries = {"any": [], "all": []}
    with open(queries_path, encoding="utf-8") as f:
        for line in f:
            mode, terms = line.rstrip("\n").split("\t")
            queries[mode].append(terms.split())

    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        db = xapian.WritableDatabase(tmp + "/db", xapian.DB_CREATE_OR_OVERWRITE)
        for text in texts:
            doc = xapian.Document()
            for word in WORD.findall(text.lower()):
                doc.add_term(word)
            db.add_document(doc)
        db.commit()
        build_s = time.perf_counter() - t0
        print(json.dumps({"build_s": build_s}), flush=True)

        enquire = xapian.Enquire(db)
        enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0.5))
        for line in sys.stdin:
            mode = line.strip()
            if not mode:
                break
            op = xapian.Query.OP_AND if mode == "all" else xapian.Query.OP_OR
            built = [xapian.Query(op, terms) for terms in queries[mode]]
            hits = 0
            t0 = time.perf_counter()
            for query in built:
                enquire.set_query(query)
                hits += enquire.get_mset(0, 10).size()
            print(json.dumps({"seconds": time.perf_counter() - t0, "hits": hits}), flush=True)
        db.close()


if __name__ == "__main__":
    main()

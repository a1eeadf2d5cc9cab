"""Tarn quickstart: a small catalogue of articles walked through the main
steps: a schema, logged writes, filtered vector queries, an HNSW index, full
text, a grouped and a fused query, reopening from disk, and reading from a
second process. Everything lives in a temporary directory that is removed at
the end. Run it with ./scripts/quickstart.sh (or with tarn_native on
PYTHONPATH)."""

import math
import os
import random
import subprocess
import sys
import tempfile

import tarn_native as tn

DIM = 16
TOPICS = ["ocean", "desert", "forest", "city"]


def embed(topic, rng):
    """A made-up embedding: a direction per topic plus a little noise."""
    base = [1.0 if i % len(TOPICS) == TOPICS.index(topic) else 0.0 for i in range(DIM)]
    v = [x + rng.gauss(0, 0.15) for x in base]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def show(title, docs):
    print(f"{title}:")
    for d in docs:
        score = "" if d.score is None else f"  score {d.score:.3f}"
        print(f"  {d.id:<6} {d.field('topic'):<7} {d.field('year')}{score}")


def main():
    rng = random.Random(3)
    root = tempfile.mkdtemp(prefix="tarn-quickstart-")
    path = os.path.join(root, "articles")
    print(tn.hello())

    # 1. A schema: three scalar fields and one 16-dimensional vector column
    # scored by cosine.
    schema = tn.CollectionSchema(
        "articles",
        fields=[tn.FieldSchema("topic", tn.DataType.STRING),
                tn.FieldSchema("year", tn.DataType.INT64),
                tn.FieldSchema("title", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("embedding", tn.DataType.VECTOR_FP32, DIM,
                                 tn.FlatIndexParam(metric_type=tn.MetricType.COSINE))])
    articles = tn.create_and_open(path, schema, durability_mode="interval",
                                  checkpoint_interval=10)

    # 2. Writes: each call is logged and synced before it returns; the
    # returned Status says whether it was applied.
    docs = []
    for i in range(200):
        topic = TOPICS[i % len(TOPICS)]
        docs.append(tn.Doc(f"a{i:03}", vectors={"embedding": embed(topic, rng)},
                           fields={"topic": topic, "year": 2000 + i % 25,
                                   "title": f"notes on the {topic}, part {i}"}))
    for start in range(0, len(docs), 50):
        status = articles.insert(docs[start:start + 50])
        assert status.ok(), status.message
    print("documents:", articles.count())

    # 3. A vector query, then the same one restricted by a filter expression.
    probe = embed("forest", rng)
    show("nearest to a forest-like vector",
         articles.query(tn.Query("embedding", vector=probe), topk=3))
    recent = articles.query(tn.Query("embedding", vector=probe), topk=3,
                            filter="year >= 2020 and topic = 'forest'")
    show("the same, only forest articles from 2020 on", recent)
    assert all(d.field("year") >= 2020 for d in recent)

    # 4. An HNSW index on the vector column and an inverted index on topic;
    # the exact-match map {"topic": ...} is narrowed through the latter.
    articles.create_index("embedding", tn.HnswIndexParam(tn.MetricType.COSINE, m=16,
                                                         ef_construction=100))
    articles.create_index("topic", tn.InvertIndexParam())
    hits = articles.query(tn.Query("embedding", vector=probe, param=tn.HnswQueryParam(ef=50),
                                   filter={"topic": "ocean"}), topk=3)
    show("through the index, ocean articles only", hits)
    assert [d.field("topic") for d in hits] == ["ocean"] * 3

    # 5. Full text over the titles, scored by BM25 through a full-text index.
    articles.create_index("title", tn.FtsIndexParam())
    text_hits = articles.query(tn.Query("title", fts=tn.Fts(query_string="+desert +9")), topk=5)
    print("titles with 'desert' and '9':", [d.field("title") for d in text_hits])
    assert [d.id for d in text_hits] == ["a009"]

    # 6. The best article per topic, and two queries fused by reciprocal rank.
    groups = articles.GroupByQuery(tn.Query("embedding", vector=probe), group_field="topic",
                                   group_topk=1)
    print("best per topic:", {k: v[0].id for k, v in sorted(groups.items())})
    fused = articles.query([tn.Query("embedding", vector=embed("city", rng)),
                            tn.Query("embedding", vector=embed("ocean", rng))],
                           topk=4, reranker=tn.RrfReRanker())
    print("city or ocean, fused:", sorted({d.field("topic") for d in fused}))

    # 7. Updates patch, deletes remove; a checkpoint writes everything out.
    assert articles.update([tn.Doc("a000", fields={"year": 1999})]).ok()
    assert articles.delete(["a001", "a002"]).ok()
    articles.flush()
    stats = articles.stats
    print(f"after flush: {stats.doc_count} documents, {stats.wal_ops_since_checkpoint} "
          f"writes since the checkpoint, {stats.hnsw_index_count} HNSW index")

    # 8. Reopen: drop the handle (which releases the directory's lock) and open
    # the directory again, here from a second process, read-only.
    del articles
    reader = (
        "import sys, tarn_native as tn\n"
        "c = tn.open(sys.argv[1], tn.CollectionOption(read_only=True))\n"
        "print(c.count(), c.get('a000').field('year'), c.get('a001'))\n")
    out = subprocess.run([sys.executable, "-c", reader, path], capture_output=True, text=True,
                         check=True).stdout.split()
    print("another process reads:", " ".join(out))
    assert out == ["198", "1999", "None"]

    tn.destroy(path)
    os.rmdir(root)
    print("quickstart done")


if __name__ == "__main__":
    main()

"""The two callers of the built-in fusions on the same lists: a multi-query
fused by the engine (Collection.query with an RrfReRanker or a
WeightedReRanker) and the reranker's own rerank given the lists that each
sub-query returns alone. Where their rules differ (the order of equal fused
scores, a list whose scores span no range, the sign of a zero sum), each
keeps its own answer; everywhere else they agree."""

import math
import struct

import pytest

import tarn_native as tn


def f32(x):
    """The 32-bit float nearest to x, as the column stores it."""
    return struct.unpack("f", struct.pack("f", x))[0]


BIG = 3e38  # its square overflows a 32-bit float
NAN = float("nan")
INF = float("inf")

# (id, vector on "v" (inner product), n). Listed in insertion order: where
# scores tie, a query lists documents in this order.
DOCS = [
    ("z", [1.0, 0.0], 1),
    ("a", [0.0, 1.0], 2),
    ("y", [1.0, 1.0], 4),  # y and b: the same vector, so every score ties
    ("b", [1.0, 1.0], 4),
    ("m1", [1e-6, 0.0], 5),  # m0 scores one 32-bit step above m1 on [1, 0]
    ("m0", [1.0000001e-6, 0.0], 5),
    ("h2", [BIG, BIG], 6),  # NaN on [BIG, -BIG] (an infinity minus an infinity)
    ("h1", [BIG, BIG], 6),
    ("w", [BIG, 0.0], 7),  # infinite on [BIG, 0]
    ("d", [2.0, 0.0], 8),  # one id, two documents
    ("d", [0.5, 0.0], 9),
]

# What an RRF over two lists gives the first of one and the second of the other.
RRF_CROSS = 1 / 61 + 1 / 62
# The min-max step of a list holding m0 and m1 only, under the engine's
# floor of 1e-12 on the range.
M_STEP = (f32(1.0000001e-6) - f32(1e-6)) / 1e-12

SAME = object()  # the reranker answers as the engine

# (name, sub-queries as (vector, filter), reranker, topk,
#  engine's (id, score) list, the reranker's own)
CASES = [
    # Equal fused scores: the engine keeps the order in which it first met
    # the documents, the reranker orders them by id.
    ("rrf tie", [([1, 0], "n <= 2"), ([0, 1], "n <= 2")], tn.RrfReRanker(), 10,
     [("z", RRF_CROSS), ("a", RRF_CROSS)], [("a", RRF_CROSS), ("z", RRF_CROSS)]),
    ("weighted tie", [([1, 0], "n <= 2"), ([0, 1], "n <= 2")], tn.WeightedReRanker([1.0, 1.0]),
     10, [("z", 1.0), ("a", 1.0)], [("a", 1.0), ("z", 1.0)]),
    ("tie cut by topk", [([1, 0], "n <= 2"), ([0, 1], "n <= 2")], tn.RrfReRanker(), 1,
     [("z", RRF_CROSS)], [("a", RRF_CROSS)]),
    # A list whose scores are all equal: the engine scores each 0, the
    # reranker 1.
    ("flat lists", [([1, 0], "n = 4"), ([0, 1], "n = 4")], tn.WeightedReRanker([1.0, 1.0]), 10,
     [("y", 0.0), ("b", 0.0)], [("b", 2.0), ("y", 2.0)]),
    ("one-entry list", [([1, 0], "n = 1"), ([1, 0], "n <= 2")], tn.WeightedReRanker([1.0, 1.0]),
     10, [("z", 1.0), ("a", 0.0)], [("z", 2.0), ("a", 0.0)]),
    # A range below 1e-12: the engine divides by 1e-12, the reranker by the
    # range itself.
    ("narrow range", [([1, 0], "n = 5"), ([1, 0], "n = 5")], tn.WeightedReRanker([1.0, 1.0]), 10,
     [("m0", M_STEP + M_STEP), ("m1", 0.0)], [("m0", 2.0), ("m1", 0.0)]),
    # NaN scores: NaN stays NaN and ranks last in both; among NaNs the
    # order of first sight, or of ids.
    ("nan scores", [([BIG, -BIG], "n = 6 or n <= 2"), ([1, 0], "n <= 2")],
     tn.WeightedReRanker([1.0, 1.0]), 10,
     [("z", 2.0), ("a", 0.0), ("h2", NAN), ("h1", NAN)],
     [("z", 2.0), ("a", 0.0), ("h1", NAN), ("h2", NAN)]),
    ("nan scores by rank", [([BIG, -BIG], "n = 6 or n <= 2"), ([1, 0], "n <= 2")],
     tn.RrfReRanker(), 10,
     [("z", 1 / 61 + 1 / 61), ("a", 1 / 62 + 1 / 62), ("h2", 1 / 63), ("h1", 1 / 64)], SAME),
    # Every score of a list NaN: the engine's fused scores are NaN, the
    # reranker counts the list as flat.
    ("all-nan list", [([BIG, -BIG], "n = 6"), ([1, 0], "n = 6 or n = 1")],
     tn.WeightedReRanker([1.0, 1.0]), 10,
     [("z", 0.0), ("h2", NAN), ("h1", NAN)], [("h1", 2.0), ("h2", 2.0), ("z", 0.0)]),
    # An infinite score makes the range infinite: the same in both.
    ("infinite score", [([BIG, 0], "n = 7 or n = 1"), ([1, 0], "n = 7 or n = 1")],
     tn.WeightedReRanker([1.0, 1.0]), 10, [("z", 0.0), ("w", NAN)], SAME),
    # A negative weight on a score normalised to 0: the engine keeps the
    # product, -0.0; the reranker's sum starts at 0.0 and gives 0.0.
    ("zero sign", [([1, 0], "n <= 2"), ([0, 1], "n = 1")], tn.WeightedReRanker([-1.0, 1.0]), 10,
     [("a", -0.0), ("z", -1.0)], [("a", 0.0), ("z", 0.0)]),
    # Every occurrence of a repeated id counts; the first copy met is kept.
    ("repeated id by rank", [([1, 0], "n >= 8 or n = 1"), ([0, 1], "n = 2")],
     tn.RrfReRanker(), 10, [("d", 1 / 61 + 1 / 63), ("a", 1 / 61), ("z", 1 / 62)], SAME),
    ("repeated id by score", [([1, 0], "n >= 8 or n = 1"), ([0, 1], "n <= 2")],
     tn.WeightedReRanker([1.0, 0.5]), 10, [("d", 1.0), ("a", 0.5), ("z", 1 / 3)], SAME),
    # Weights past the end count 1.0; weights beyond the lists are unused.
    ("fewer weights", [([1, 0], "n <= 2"), ([0, 1], "n <= 2")], tn.WeightedReRanker([2.0]), 10,
     [("z", 2.0), ("a", 1.0)], SAME),
    ("more weights", [([1, 0], "n <= 2"), ([0, 1], "n <= 2")],
     tn.WeightedReRanker([1.0, 3.0, 5.0]), 10, [("a", 3.0), ("z", 1.0)], SAME),
    ("rank constant", [([1, 0], "n <= 2"), ([0, 1], "n = 2")], tn.RrfReRanker(0), 10,
     [("a", 1 / 2 + 1), ("z", 1.0)], SAME),
]


@pytest.fixture(scope="module")
def coll(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("fusion") / "c")
    schema = tn.CollectionSchema(
        "f", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2,
                                 tn.FlatIndexParam(metric_type=tn.MetricType.IP))])
    c = tn.create_and_open(path, schema)
    assert c.insert([tn.Doc(i, vectors={"v": v}, fields={"n": n}) for i, v, n in DOCS]).ok()
    yield c
    tn.destroy(path)


def same_score(got, expected):
    """Equal as numbers and in the sign of a zero; NaN equals NaN."""
    if math.isnan(expected):
        return math.isnan(got)
    return got == expected and math.copysign(1.0, got) == math.copysign(1.0, expected)


def check(docs, expected):
    assert [d.id for d in docs] == [i for i, _ in expected]
    for d, (_, score) in zip(docs, expected):
        assert same_score(d.score, score), (d.id, d.score, score)


@pytest.mark.parametrize("name,subs,reranker,topk,engine,own", CASES, ids=[c[0] for c in CASES])
def test_engine_and_reranker_on_the_same_lists(coll, name, subs, reranker, topk, engine, own):
    queries = [tn.Query("v", vector=v, filter_expr=f) for v, f in subs]
    # The lists the engine fuses: each sub-query alone, at the per-sub-query topk.
    lists = [coll.query(q, topk=2 * max(topk, 10), output_fields=["n"]) for q in queries]
    check(coll.query(queries, topk=topk, reranker=reranker, output_fields=["n"]), engine)
    check(reranker.rerank(lists, topk), engine if own is SAME else own)


def test_both_keep_the_first_copy_of_a_repeated_id(coll):
    queries = [tn.Query("v", vector=[1, 0], filter_expr="n >= 8"),
               tn.Query("v", vector=[-1, 0], filter_expr="n >= 8")]
    lists = [coll.query(q, topk=20, output_fields=["n"]) for q in queries]
    for reranker in (tn.RrfReRanker(), tn.WeightedReRanker([1.0, 1.0])):
        [by_engine] = coll.query(queries, reranker=reranker, output_fields=["n"])
        [by_reranker] = reranker.rerank(lists)
        assert by_engine.field("n") == by_reranker.field("n") == 8

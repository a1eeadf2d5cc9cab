"""Collection.query, query_status and GroupByQuery: the roads a query takes,
argument conversion, the errors of bad input, rerankers of the caller's own,
index files named by a tampered schema.json, and queries from several
threads while others write."""

import json
import os
import threading
import warnings

import pytest

import tarn_native as tn
from conftest import run_python

U64_MAX = 2**64 - 1

# Ten documents on a line: doc i has vector (i, 0, 0, 0) under "v" (L2) and
# (1, i, 0, 0) under "w" (inner product); n = i, tag by parity.
N = 10


def schema():
    return tn.CollectionSchema(
        "q",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
                tn.FieldSchema("tag", tn.DataType.STRING, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4,
                                 tn.FlatIndexParam(metric_type=tn.MetricType.L2)),
                 tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 4,
                                 tn.FlatIndexParam(metric_type=tn.MetricType.IP))])


def doc(i):
    return tn.Doc(f"d{i}", vectors={"v": [float(i), 0, 0, 0], "w": [1.0, float(i), 0, 0]},
                  fields={"n": i, "tag": "even" if i % 2 == 0 else "odd"})


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "c")


@pytest.fixture
def coll(path):
    c = tn.create_and_open(path, schema())
    assert c.insert([doc(i) for i in range(N)]).ok()
    yield c
    tn.destroy(path)


def near(x, **kw):
    """A query on "v" for the point (x, 0, 0, 0)."""
    return tn.Query("v", vector=[float(x), 0, 0, 0], **kw)


def ids(docs):
    return [d.id for d in docs]


def still_writable(c):
    """The collection's lock is free: a write and a read go through."""
    assert c.upsert([doc(0)]).ok()
    assert c.count() == N


# ---------------------------------------------------------------------------
# One query.


# (query kwargs, expected ids in rank order)
ONE_QUERY = [
    ({"queries": near(3), "topk": 3}, ["d3", "d2", "d4"]),
    ({"queries": [near(3)], "topk": 1}, ["d3"]),
    ({"queries": (near(9),), "topk": 2}, ["d9", "d8"]),
    ({"queries": tn.Query("v", id="d5"), "topk": 1}, ["d5"]),
    ({"queries": near(3, filter_expr="n > 6"), "topk": 2}, ["d7", "d8"]),
    ({"queries": near(3, filter={"tag": "odd"}), "topk": 2}, ["d3", "d1"]),
    # A call filter replaces the query's own.
    ({"queries": near(3, filter_expr="n > 6"), "topk": 2, "filter": "n < 2"}, ["d1", "d0"]),
    # A blank call filter is no filter: the query keeps its own.
    ({"queries": near(3, filter_expr="n > 6"), "topk": 2, "filter": "   "}, ["d7", "d8"]),
    ({"queries": tn.Query("w", vector=[0, 1, 0, 0]), "topk": 3}, ["d9", "d8", "d7"]),
    ({"queries": near(3), "topk": 0}, []),
    ({"queries": near(3), "topk": U64_MAX}, ["d3", "d2", "d4", "d1", "d5", "d0", "d6", "d7",
                                               "d8", "d9"]),
]


@pytest.mark.parametrize("kwargs,expected", ONE_QUERY)
def test_one_query_in_both_forms(coll, kwargs, expected):
    got = coll.query(**kwargs)
    assert isinstance(got, list) and ids(got) == expected
    st = coll.query_status(**kwargs)
    assert (st.status.code, st.status.message) == (0, "")
    assert [(d.id, d.score) for d in st.docs] == [(d.id, d.score) for d in got]


def test_scores_follow_the_columns_metric(coll):
    l2 = coll.query(near(3.5), topk=2)
    assert set(ids(l2)) == {"d3", "d4"}
    assert [d.score for d in l2] == [pytest.approx(-0.25)] * 2
    ip = coll.query(tn.Query("w", vector=[2, 1, 0, 0]), topk=1)
    assert (ip[0].id, ip[0].score) == ("d9", pytest.approx(11.0))


def test_projection(coll):
    full = coll.query(near(1), topk=1, include_vector=True)[0]
    assert full.vectors["v"] == [1.0, 0, 0, 0] and full.fields == {"n": 1, "tag": "odd"}
    bare = coll.query(near(1), topk=1)[0]
    assert bare.vectors == {} and bare.fields == {"n": 1, "tag": "odd"}
    assert coll.query(near(1), topk=1, output_fields=["tag", "nope"])[0].fields == {"tag": "odd"}
    assert coll.query(near(1), topk=1, output_fields=[])[0].fields == {}


def test_a_reranker_is_ignored_with_one_query(coll):
    def boom(results, fields, topk):
        raise AssertionError("not called for one query")
    for r in (tn.CallbackReRanker(boom), tn.RrfReRanker(), tn.WeightedReRanker([0.0])):
        assert ids(coll.query(near(2), topk=3, reranker=r)) == ["d2", "d1", "d3"]


def test_vectors_is_the_old_name_of_queries(coll):
    with pytest.warns(DeprecationWarning, match="The 'vectors' parameter is deprecated"):
        assert ids(coll.query(vectors=near(4), topk=1)) == ["d4"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the warning cannot be given; the query still runs
        assert ids(coll.query(vectors=[near(4)], topk=1)) == ["d4"]


def test_full_text_queries(path):
    s = tn.CollectionSchema(
        "f", fields=[tn.FieldSchema("text", tn.DataType.STRING, nullable=True,
                                    index_param=tn.FtsIndexParam())],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
    c = tn.create_and_open(path, s)
    assert c.insert([tn.Doc("a", fields={"text": "the quick brown fox"}, vectors={"v": [1, 0]}),
                     tn.Doc("b", fields={"text": "lazy dog sleeps"}, vectors={"v": [0, 1]}),
                     tn.Doc("c", fields={"text": "quick dog"}, vectors={"v": [1, 1]})]).ok()
    assert sorted(ids(c.query(tn.Query("text", fts=tn.Fts(query_string="quick"))))) == ["a", "c"]
    st = c.query_status(tn.Query("text", fts=tn.Fts(match_string="dog")),
                        filter="text != 'quick dog'")
    assert st.status.ok() and ids(st.docs) == ["b"]
    # Fused with a vector query (inner product, the default): ranks a 0 and
    # 2, c 1 and 1, b only in the vector list at 0.
    fused = c.query([tn.Query("text", fts=tn.Fts(query_string="quick")),
                     tn.Query("v", vector=[0, 1])], reranker=tn.RrfReRanker())
    assert [(d.id, d.score) for d in fused] == [
        ("a", pytest.approx(1 / 61 + 1 / 63)), ("c", pytest.approx(2 / 62)),
        ("b", pytest.approx(1 / 61))]
    tn.destroy(path)


def test_full_text_window_from_ef_scans_every_document(coll):
    # "tag" has no full-text index: the term-count road scores every
    # document, whatever "ef" the query's parameters carry.
    def odd(param):
        return tn.Query("tag", fts=tn.Fts(query_string="odd"), param=param)
    want = ["d1", "d3", "d5", "d7", "d9"]
    assert ids(coll.query(odd(None), topk=N)) == want
    for ef in (1, 2, 4):
        assert ids(coll.query(odd(tn.HnswQueryParam(ef=ef)), topk=N)) == want, ef


# A second document under an id: the full-text query answers with the id's
# last document and tests its own text, before and after a reopen.
@pytest.mark.parametrize("fts,expected", [
    (tn.Fts(query_string="+crabs"), []),
    (tn.Fts(query_string="dawn -night"), ["dawn"]),
    (tn.Fts(query_string="crabs"), []),
    (tn.Fts(match_string="dawn night"), ["dawn"]),
], ids=str)
def test_full_text_on_a_repeated_id(path, fts, expected):
    s = tn.CollectionSchema(
        "f", fields=[tn.FieldSchema("a", tn.DataType.STRING, nullable=True,
                                    index_param=tn.FtsIndexParam())],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
    c = tn.create_and_open(path, s)
    c.create_index("a", tn.FtsIndexParam())
    assert c.insert([tn.Doc("x", fields={"a": "crabs night"}, vectors={"v": [1, 0]})]).ok()
    assert c.insert([tn.Doc("x", fields={"a": "dawn"}, vectors={"v": [0, 1]})]).ok()
    assert c.insert([tn.Doc("y", fields={"a": "tide"}, vectors={"v": [0, 1]})]).ok()
    for handle in (c, tn.open(path, reload=True)):
        assert [d.fields["a"] for d in handle.query(tn.Query("a", fts=fts), topk=10)] == expected
    tn.destroy(path)


# ---------------------------------------------------------------------------
# Several queries.


def test_native_fusions_match_the_rerankers_own(coll):
    queries = [near(2), tn.Query("w", vector=[0, 1, 0, 0]), near(7)]
    per_query = [coll.query(q, topk=20, include_vector=True) for q in queries]
    for r in (tn.RrfReRanker(), tn.RrfReRanker(3), tn.WeightedReRanker([1.0, 0.5, 2.0])):
        fused = coll.query(queries, topk=5, reranker=r)
        own = r.rerank(per_query, 5)
        assert [(d.id, pytest.approx(d.score)) for d in fused] == \
            [(d.id, d.score) for d in own], r
        st = coll.query_status(queries, topk=5, reranker=r)
        assert st.status.ok() and [(d.id, d.score) for d in st.docs] == \
            [(d.id, d.score) for d in fused]
    # No reranker fuses by the plain sum of scores.
    plain = coll.query(queries, topk=3)
    assert len(plain) == 3 and len(set(ids(plain))) == 3


def test_weights_missing_from_a_weighted_reranker_count_one(coll):
    queries = [near(0), near(9)]
    short = coll.query(queries, topk=N, reranker=tn.WeightedReRanker([1.0]))
    full = coll.query(queries, topk=N, reranker=tn.WeightedReRanker([1.0, 1.0]))
    assert [(d.id, d.score) for d in short] == [(d.id, d.score) for d in full]
    second_only = coll.query(queries, topk=3, reranker=tn.WeightedReRanker([0.0, 1.0]))
    assert ids(second_only) == ["d9", "d8", "d7"]


def test_call_filter_on_the_native_and_the_custom_road(coll):
    queries = [near(0, filter_expr="n > 7"), near(0)]
    native = coll.query(queries, topk=N, filter="n < 3")
    # The first sub-query keeps its own filter; the second takes the call's.
    assert set(ids(native)) == {"d8", "d9", "d0", "d1", "d2"}
    seen = []

    def keep(results, fields, topk):
        seen.append([ids(r) for r in results])
        return results[0]
    custom = coll.query(queries, topk=N, filter="n < 3", reranker=tn.CallbackReRanker(keep))
    assert seen == [[["d0", "d1", "d2"], ["d0", "d1", "d2"]]]
    assert ids(custom) == ["d0", "d1", "d2"]


def test_custom_reranker_gets_complete_lists_and_its_answer_is_projected(coll):
    calls = []

    class Mine(tn.ReRanker):
        def rerank(self, results, topk):
            calls.append((len(results), [len(r) for r in results], topk,
                          results[0][0].vectors.keys(), results[0][0].fields))
            return list(reversed(results[1]))[:3]
    got = coll.query([near(0), near(9)], topk=4, reranker=Mine(), output_fields=["n"])
    # Each sub-query fetches 2 x max(topk, 10) documents: all ten here.
    assert calls == [(2, [N, N], 4, {"v", "w"}, {"n": 0, "tag": "even"})]
    assert ids(got) == ["d0", "d1", "d2"]
    assert all(d.fields.keys() == {"n"} and d.vectors == {} for d in got)


def test_custom_reranker_may_use_the_collection(coll):
    """rerank runs with no collection lock held: it may write and query."""
    def rerank(results, fields, topk):
        assert coll.upsert([tn.Doc("extra", vectors={"v": [0.0] * 4})]).ok()
        return coll.query(near(0), topk=1)
    got = coll.query([near(5), near(6)], reranker=tn.CallbackReRanker(rerank))
    assert ids(got) == ["d0"] or ids(got) == ["extra"]
    assert coll.get("extra") is not None


class Raises(Exception):
    pass


def raising(results, fields, topk):
    raise Raises("inside rerank")


class NotReRanker:
    pass


# (reranker, exception, text in its message, status code)
BAD_RERANKERS = [
    (tn.CallbackReRanker(raising), Raises, "inside rerank", 8),
    (tn.CallbackReRanker(lambda r, f, k: "d1 d2"), TypeError, "not str", 8),
    (tn.CallbackReRanker(lambda r, f, k: 42), TypeError, "not int", 8),
    (tn.CallbackReRanker(lambda r, f, k: None), TypeError, "not NoneType", 8),
    (tn.CallbackReRanker(lambda r, f, k: iter(r[0])), TypeError, "sequence of Doc", 8),
    (tn.CallbackReRanker(lambda r, f, k: [*r[0], "d1"]), TypeError, "item of type str", 8),
    (tn.CallbackReRanker(lambda r, f, k: r), TypeError, "item of type list", 8),
    (tn.CallbackReRanker(lambda r, k: r[0]), TypeError, None, 8),  # wrong arity
    (tn.CallbackReRanker(None), TypeError, None, 8),
    (tn.ReRanker(), AttributeError, "rerank", 8),  # the base has no rerank
    (NotReRanker(), AttributeError, "rerank", 8),
    (5, AttributeError, "rerank", 8),
]


@pytest.mark.parametrize("reranker,exc,text,code", BAD_RERANKERS)
def test_bad_rerankers(coll, reranker, exc, text, code):
    queries = [near(1), near(2)]
    with pytest.raises(exc) as info:
        coll.query(queries, reranker=reranker)
    if text is not None:
        assert text in str(info.value)
    st = coll.query_status(queries, reranker=reranker)
    assert st.status.code == code and st.docs == []
    assert st.status.message.startswith(exc.__name__ + ": ")
    still_writable(coll)


def test_reranker_answer_may_be_any_sequence_of_docs(coll):
    got = coll.query([near(1), near(2)], topk=1,
                     reranker=tn.CallbackReRanker(lambda r, f, k: tuple(r[1][:2]) * 2))
    assert ids(got) == ["d2", "d1", "d2", "d1"]  # not cut to topk, not deduplicated


def test_huge_topk_on_every_road(coll):
    assert len(coll.query([near(1), near(2)], topk=U64_MAX)) == N
    assert len(coll.query([near(1), near(2)], topk=U64_MAX, reranker=tn.RrfReRanker())) == N
    seen = []
    coll.query([near(1), near(2)], topk=U64_MAX,
               reranker=tn.CallbackReRanker(lambda r, f, k: seen.append(k) or r[0]))
    assert seen == [U64_MAX]
    groups = coll.GroupByQuery(near(0), group_field="tag", group_topk=U64_MAX,
                               max_groups=U64_MAX)
    assert {k: len(v) for k, v in groups.items()} == {"even": 5, "odd": 5}


# ---------------------------------------------------------------------------
# Bad arguments.


class BadSeq:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise RuntimeError("broken sequence")


# Conversion failures: raised by both forms.
# (kwargs, exception, text in its message)
CONVERSION_ERRORS = [
    ({"queries": near(1), "topk": None}, TypeError, "argument 'topk'"),
    ({"queries": near(1), "topk": -1}, OverflowError, None),
    ({"queries": near(1), "topk": 2**64}, OverflowError, None),
    ({"queries": near(1), "topk": 1.5}, TypeError, "argument 'topk'"),
    ({"queries": near(1), "filter": 5}, TypeError, "argument 'filter'"),
    ({"queries": near(1), "include_vector": None}, TypeError, "argument 'include_vector'"),
    ({"queries": near(1), "output_fields": "n"}, TypeError,
     "argument 'output_fields': a str is not taken as a sequence"),
    ({"queries": near(1), "output_fields": [1]}, TypeError, "argument 'output_fields'"),
    ({"queries": near(1), "nope": 1}, TypeError, "nope"),
]


@pytest.mark.parametrize("kwargs,exc,text", CONVERSION_ERRORS)
def test_conversion_errors_raise_in_both_forms(coll, kwargs, exc, text):
    for method in (coll.query, coll.query_status):
        with pytest.raises(exc) as info:
            method(**kwargs)
        if text is not None:
            assert text in str(info.value)


def test_only_queries_is_positional(coll):
    with pytest.raises(TypeError, match=r"query\(\) takes at most 1 positional argument"):
        coll.query(near(1), None)


# Errors of the call itself: raised by query, a status from query_status.
# (kwargs, exception, exact message, status code)
CALL_ERRORS = [
    ({"queries": "abc"}, ValueError, "queries must be a Query or a list of Query objects", 3),
    ({"queries": 5}, ValueError, "queries must be a Query or a list of Query objects", 3),
    ({"queries": [near(1), None]}, ValueError,
     "queries must be a Query or a list of Query objects", 3),
    ({"queries": {"v": [1, 2]}}, ValueError,
     "queries must be a Query or a list of Query objects", 3),
    ({"queries": BadSeq()}, ValueError, "queries must be a Query or a list of Query objects", 3),
    ({"queries": near(1), "vectors": near(1)}, ValueError,
     "Cannot specify both 'queries' and 'vectors'.", 3),
    ({}, ValueError, "No query to execute", 3),
    ({"queries": []}, ValueError, "No query to execute", 3),
    ({"queries": near(1), "filter": "n = "}, ValueError, None, 3),
    ({"queries": near(1), "filter": "(" * 100_000}, ValueError, None, 3),
]


@pytest.mark.parametrize("kwargs,exc,message,code", CALL_ERRORS)
def test_call_errors(coll, kwargs, exc, message, code):
    with pytest.raises(exc) as info:
        coll.query(**kwargs)
    if message is not None:
        assert str(info.value) == message
    st = coll.query_status(**kwargs)
    assert st.status.code == code and st.docs == []
    assert st.status.message == f"{exc.__name__}: {info.value}"


def test_odd_query_vectors_end_in_a_result_or_an_error(coll):
    """Vectors of the wrong length or holding NaN are the caller's; the query
    answers or raises ValueError, and the collection stays usable."""
    for q in (tn.Query("v", vector=[1.0]), tn.Query("v", vector=[float("nan")] * 4),
              tn.Query("v", vector=[1.0] * 4000), tn.Query("v", id="missing"),
              tn.Query("nope", vector=[1.0] * 4), tn.Query("v")):
        try:
            got = coll.query(q, topk=3)
        except ValueError:
            continue
        assert isinstance(got, list) and len(got) <= 3
        assert all(isinstance(d, tn.Doc) for d in got)
    still_writable(coll)


# ---------------------------------------------------------------------------
# Grouped queries.


def test_group_by_query(coll):
    groups = coll.GroupByQuery(near(0), group_field="tag", group_topk=2)
    assert {k: ids(v) for k, v in groups.items()} == {"even": ["d0", "d2"], "odd": ["d1", "d3"]}
    one = coll.GroupByQuery(near(9), group_field="tag", max_groups=1, group_topk=1)
    assert {k: ids(v) for k, v in one.items()} == {"odd": ["d9"]}
    # Only the first query is grouped, and a group holds one document at least.
    first = coll.GroupByQuery([near(0), near(9)], group_field="tag", group_topk=0)
    assert {k: ids(v) for k, v in first.items()} == {"even": ["d0"], "odd": ["d1"]}
    filtered = coll.GroupByQuery(near(0, filter_expr="n > 100"), group_field="tag",
                                 filter="n > 5", output_fields=["n"], include_vector=True)
    assert {k: ids(v) for k, v in filtered.items()} == {"even": ["d6", "d8"], "odd": ["d7", "d9"]}
    d = filtered["even"][0]
    assert d.fields == {"n": 6} and d.vectors["v"] == [6.0, 0, 0, 0]
    with pytest.warns(DeprecationWarning):
        assert set(coll.GroupByQuery(vectors=near(0), group_field="tag")) == {"even", "odd"}


# (kwargs, exception, text in its message)
GROUP_ERRORS = [
    ({"queries": near(0), "group_field": ""}, ValueError, "group_field must not be empty"),
    ({"group_field": "tag"}, ValueError, "No query to execute for GroupByQuery"),
    ({"queries": [], "group_field": "tag"}, ValueError, "No query to execute for GroupByQuery"),
    ({"queries": "abc", "group_field": "tag"}, ValueError,
     "queries must be a Query or a list of Query objects"),
    ({"queries": near(0), "group_field": "tag", "filter": "tag = "}, ValueError, "invalid filter"),
    ({"queries": near(0)}, TypeError, "missing required keyword argument 'group_field'"),
    ({"queries": near(0), "group_field": None}, TypeError, "argument 'group_field'"),
    ({"queries": near(0), "group_field": "tag", "group_topk": None}, TypeError,
     "argument 'group_topk'"),
    ({"queries": near(0), "group_field": "tag", "max_groups": -1}, OverflowError, None),
    ({"queries": near(0), "group_field": "tag", "reranker": tn.RrfReRanker()}, TypeError,
     "reranker"),
]


@pytest.mark.parametrize("kwargs,exc,text", GROUP_ERRORS)
def test_group_by_query_errors(coll, kwargs, exc, text):
    with pytest.raises(exc) as info:
        coll.GroupByQuery(**kwargs)
    if text is not None:
        assert text in str(info.value)


# ---------------------------------------------------------------------------
# Index parameters read back from a tampered schema.json.


def reopen_with_index_param(path, column, param):
    """Rewrites `column`'s index parameters in schema.json and reloads."""
    schema_path = os.path.join(path, "schema.json")
    with open(schema_path) as f:
        stored = json.load(f)
    for v in stored["vectors"]:
        if v["name"] == column:
            v["index_param"] = param
    with open(schema_path, "w") as f:
        json.dump(stored, f)
    return tn.open(path, reload=True)


def test_metric_outside_the_table(coll, path):
    c = reopen_with_index_param(path, "v", {"type": 1, "metric_type": 7})
    with pytest.raises(ValueError) as one:
        c.query(near(1))
    assert str(one.value) == "unsupported MetricType value: 7"
    with pytest.raises(ValueError) as fused:
        c.query([tn.Query("w", vector=[1, 0, 0, 0]), near(1)])
    assert str(fused.value) == "invalid argument: unsupported MetricType value: 7"
    with pytest.raises(ValueError) as custom:
        c.query([near(1), near(2)], reranker=tn.CallbackReRanker(lambda r, f, k: r[0]))
    assert str(custom.value) == "invalid argument: unsupported MetricType value: 7"
    with pytest.raises(ValueError, match="^unsupported MetricType value: 7$"):
        c.GroupByQuery(near(1), group_field="tag")
    assert c.query_status(near(1)).status.code == 3
    # The other column answers, each fused sub-query by its own metric.
    assert ids(c.query(tn.Query("w", vector=[0, 1, 0, 0]), topk=1)) == ["d9"]
    still_writable(c)


def hostile_files(path):
    """"file" entries that must not be opened, each with a note."""
    os.makedirs(os.path.join(path, "index", "sub"), exist_ok=True)
    fifo = os.path.join(path, "index", "pipe")
    os.mkfifo(fifo)  # opening it blocking would hang the query
    outside = os.path.join(os.path.dirname(path), "outside.diskann")
    with open(outside, "wb") as f:
        f.write(b"\0" * 4096)
    os.symlink(outside, os.path.join(path, "index", "link.diskann"))
    return [
        outside,                       # absolute
        "../outside.diskann",          # climbs out
        "index/sub/../../../outside.diskann",
        "index/sub",                   # a directory
        ".",                           # the collection directory itself
        "index/pipe",                  # a FIFO
        "index/missing.diskann",       # absent
        "index/link.diskann",          # a link to garbage: opened, refused by the reader
        "",
    ]


def test_hostile_diskann_files(coll, path):
    for file in hostile_files(path):
        c = reopen_with_index_param(path, "v", {"type": "diskann", "metric_type": 1,
                                                "file": file})
        with pytest.raises(RuntimeError) as info:
            c.query(near(1))
        assert str(info.value).startswith("diskann open "), (file, str(info.value))
        st = c.query_status(near(1))
        assert st.status.code == 8 and st.status.message.startswith("RuntimeError: diskann open ")
        # Only a query with a dense vector takes the file's road.
        assert ids(c.query(tn.Query("v", id="d4"), topk=1)) == ["d4"]
        # Grouped and fused queries take the engine's road.
        assert c.GroupByQuery(near(1), group_field="tag", group_topk=1)["odd"][0].id == "d1"
        assert ids(c.query([near(1), near(1)], topk=1)) == ["d1"]
        still_writable(c)


# ---------------------------------------------------------------------------
# The DiskANN road.


def diskann_queries(c):
    return c.stats.ann_diskann_query_count


def test_diskann_road(coll, path):
    coll.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    before = diskann_queries(coll)
    assert ids(coll.query(near(3.2), topk=3)) == ["d3", "d4", "d2"]
    assert diskann_queries(coll) == before + 1
    # topk 0 still searches.
    assert coll.query(near(3), topk=0) == [] and diskann_queries(coll) == before + 2
    # Scored by the negated squared distance, as on the engine road.
    assert [d.score for d in coll.query(near(3.5), topk=2)] == [pytest.approx(-0.25)] * 2
    # The query's own filters apply without a call filter; a call filter
    # replaces its filter expression.
    assert ids(coll.query(near(3, filter_expr="n > 6"), topk=2)) == ["d7", "d8"]
    assert ids(coll.query(near(2.9, filter={"tag": "odd"}), topk=2)) == ["d3", "d1"]
    assert ids(coll.query(near(3, filter_expr="n > 6"), topk=2, filter="n < 2")) == ["d1", "d0"]
    # Written after the build: new documents are found, updated ones ranked
    # by their current vector, deleted ones never return.
    assert coll.insert([tn.Doc("new", vectors={"v": [3.1, 0, 0, 0], "w": [0.0] * 4})]).ok()
    assert coll.upsert([tn.Doc("d9", vectors={"v": [2.9, 0, 0, 0], "w": [1.0, 9.0, 0, 0]},
                               fields={"n": 9, "tag": "odd"})]).ok()
    assert coll.delete(["d3"]).ok()
    got = coll.query(near(3.05), topk=3, output_fields=["n"])
    assert ids(got) == ["new", "d9", "d4"]
    assert [d.fields for d in got if d.id == "d9"] == [{"n": 9}]
    assert diskann_queries(coll) == before + 7
    # Grouped and fused queries take the engine's road.
    coll.GroupByQuery(near(3), group_field="tag")
    coll.query([near(3), near(4)])
    assert diskann_queries(coll) == before + 7
    # A rebuild drops this handle's opened file; the next query opens the new one.
    coll.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    assert ids(coll.query(near(3.05), topk=2)) == ["new", "d9"]


# ---------------------------------------------------------------------------
# Indexes built before a write.

L2 = tn.MetricType.L2

# (index parameters, query parameters of a narrow search), one per road.
BUILT_ROADS = [
    pytest.param(lambda: tn.HnswIndexParam(L2, m=4, ef_construction=20), tn.HnswQueryParam(ef=1),
                 id="hnsw"),
    pytest.param(lambda: tn.VamanaIndexParam(L2, max_degree=4, search_list_size=10),
                 tn.VamanaQueryParam(ef_search=1), id="vamana"),
    pytest.param(lambda: tn.IVFIndexParam(L2, n_list=4), tn.IVFQueryParam(nprobe=1), id="ivf"),
    pytest.param(lambda: tn.DiskAnnIndexParam(L2, max_degree=4, list_size=10),
                 tn.DiskAnnQueryParam(list_size=1), id="diskann"),
]


def clusters(n=200):
    """n documents in four tight clusters, at 0, 100, 200 and 300 along the
    first axis (c{i} in cluster i % 4); "tag" = t{i % 7}, drawn apart from
    the clusters."""
    return [tn.Doc(f"c{i}", vectors={"v": [100.0 * (i % 4) + 0.01 * i, 0.01 * (i % 7), 0, 0]},
                   fields={"n": i, "tag": f"t{i % 7}"}) for i in range(n)]


@pytest.mark.parametrize("index, param", BUILT_ROADS)
def test_a_vector_changed_after_the_build_is_found_at_once(path, index, param):
    c = tn.create_and_open(path, schema())
    assert c.insert(clusters()).ok()
    c.create_index("v", index())
    # c8 moves from the first cluster to beyond the last: a narrow search
    # near its new place walks or probes the last cluster only.
    moved = [1000.0, 0, 0, 0]
    for write in (lambda: c.upsert([tn.Doc("c8", vectors={"v": moved}, fields={"n": 8})]),
                  lambda: c.update([tn.Doc("c8", vectors={"v": [0.0, 5, 0, 0]})]),
                  lambda: c.update([tn.Doc("c8", vectors={"v": moved})])):
        assert write().ok()
        here = c.fetch(["c8"])["c8"].vectors["v"]
        got = c.query(tn.Query("v", vector=here, param=param), topk=1)
        assert ids(got) == ["c8"] and got[0].score == 0.0, here
    tn.destroy(path)


# (query filters, which c{i} pass them)
FILTERS = [
    ({"filter": {"tag": "t3"}}, lambda i: i % 7 == 3),
    ({"filter_expr": "tag = 't3'"}, lambda i: i % 7 == 3),
    ({"filter_expr": "n = 17"}, lambda i: i == 17),
    ({"filter_expr": "n < 150 and tag != 't0'"}, lambda i: i < 150 and i % 7 != 0),
    ({"filter": {"tag": "t5"}, "filter_expr": "n > 100"}, lambda i: i % 7 == 5 and i > 100),
]


@pytest.mark.parametrize("index, param", BUILT_ROADS)
def test_a_filtered_query_returns_topk_admitted_documents(path, index, param):
    """However narrow the filter and the search, every road answers with
    topk documents the filter admits while the collection holds that many."""
    c = tn.create_and_open(path, schema())
    assert c.insert(clusters()).ok()
    c.create_index("tag", tn.InvertIndexParam())
    c.create_index("v", index())
    for filters, passes in FILTERS:
        admitted = sum(1 for i in range(200) if passes(i))
        for at in ([0.0, 0, 0, 0], [150.0, 0, 0, 0], [300.0, 0.05, 0, 0]):
            got = c.query(tn.Query("v", vector=at, param=param, **filters), topk=8)
            assert len(got) == min(8, admitted), (filters, at)
            assert all(passes(int(d.id[1:])) for d in got), (filters, at, ids(got))
    tn.destroy(path)


# Another process opens the collection and prints the best document near
# the moved one's new place, on the road named by its second argument.
FIND_MOVED = """
    import sys, tarn_native as tn
    sys.path.insert(0, sys.argv[3])
    from test_collection_query import BUILT_ROADS
    param = {road.id: road.values[1] for road in BUILT_ROADS}[sys.argv[2]]
    c = tn.open(sys.argv[1], tn.CollectionOption(read_only=True))
    got = c.query(tn.Query("v", vector=[1000.0, 0, 0, 0], param=param), topk=1)
    print(got[0].id, got[0].score)
"""


@pytest.mark.parametrize("reopen", ["reload", "another process"])
@pytest.mark.parametrize("road", [road.id for road in BUILT_ROADS])
def test_a_vector_changed_after_the_build_is_found_after_a_reopen(path, road, reopen):
    index, param = {r.id: r.values for r in BUILT_ROADS}[road]
    c = tn.create_and_open(path, schema())
    assert c.insert(clusters()).ok()
    c.create_index("v", index())
    # c8 moves from the first cluster to beyond the last; the checkpoint
    # saves it and prunes the log that recorded the move.
    moved = [1000.0, 0, 0, 0]
    assert c.upsert([tn.Doc("c8", vectors={"v": moved}, fields={"n": 8})]).ok()
    c.flush()
    if reopen == "reload":
        again = tn.open(path, reload=True)
        got = again.query(tn.Query("v", vector=moved, param=param), topk=1)
        assert ids(got) == ["c8"] and got[0].score == 0.0
    else:
        del c  # lets go of the lock
        out = run_python(FIND_MOVED, path, road, os.path.dirname(__file__))
        assert out.returncode == 0, out.stderr
        found, score = out.stdout.split()
        assert found == "c8" and float(score) == 0.0
    tn.destroy(path)


# ---------------------------------------------------------------------------
# Threads.


def test_queries_from_several_threads_during_writes(coll):
    """Readers on four threads see whole documents in rank order while two
    writers insert and delete; nothing fails or deadlocks."""
    errors = []
    stop = threading.Event()
    extra = 200

    def write(first):
        try:
            for i in range(first, extra, 2):
                d = tn.Doc(f"x{i}", vectors={"v": [100.0 + i, 0, 0, 0], "w": [0.0] * 4},
                           fields={"n": 1000 + i, "tag": "x"})
                assert coll.insert([d]).ok()
                if i % 10 == 0:
                    assert coll.delete([f"x{i}"]).ok()
        except BaseException as e:  # noqa: B902 - reported by the main thread
            errors.append(e)

    def read(t):
        # At most 300 rounds: the collection's lock prefers readers, and
        # readers that never pause could hold the writers off.
        try:
            for _ in range(300):
                if stop.is_set():
                    break
                got = coll.query(near(t), topk=3, include_vector=True)
                assert ids(got)[0] == f"d{t}"
                assert all(d.vectors["v"][0] == float(d.fields["n"]) for d in got)
                scores = [d.score for d in got]
                assert scores == sorted(scores, reverse=True)
                fused = coll.query([near(t), near(150)], topk=5, reranker=tn.RrfReRanker())
                assert len(fused) == 5
                groups = coll.GroupByQuery(near(t), group_field="tag", group_topk=1)
                assert groups["even" if t % 2 == 0 else "odd"][0].id == f"d{t}"
                custom = coll.query_status([near(t), near(t)], topk=2,
                                           reranker=tn.CallbackReRanker(lambda r, f, k: r[0][:k]))
                assert custom.status.ok() and ids(custom.docs) == ids(got)[:2]
        except BaseException as e:  # noqa: B902
            errors.append(e)

    readers = [threading.Thread(target=read, args=(t,)) for t in (1, 3, 6, 8)]
    writers = [threading.Thread(target=write, args=(s,)) for s in (0, 1)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join(timeout=120)
    stop.set()
    for t in readers:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in readers + writers)
    assert errors == []
    assert coll.count() == N + extra - extra // 10
    assert ids(coll.query(near(111), topk=1)) == ["x11"]

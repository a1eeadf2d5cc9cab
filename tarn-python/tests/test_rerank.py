"""Rerankers on their own: construction, the built-in fusions called
directly on lists of Doc, the callback form, and user subclasses."""

import gc
import math
import weakref

import pytest

import tarn_native as tn


def doc(i, score=None, **fields):
    return tn.Doc(i, score=score, vectors={"v": [float(len(i))]}, fields=fields or None)


def fused(docs):
    return [(d.id, d.score) for d in docs]


# ---------------------------------------------------------------------------
# Construction.


def test_defaults_and_properties():
    assert tn.RrfReRanker().rank_constant == 60
    assert tn.RrfReRanker(7).rank_constant == 7
    assert tn.RrfReRanker(rank_constant=2**32 - 1).rank_constant == 2**32 - 1
    w = tn.WeightedReRanker((1, 0.5))
    assert w.weights == [1.0, 0.5]
    w.weights.append(3.0)  # a new list on every read
    assert w.weights == [1.0, 0.5]
    assert isinstance(tn.CallbackReRanker(None), tn.ReRanker)
    assert isinstance(tn.ReRanker(), tn.ReRanker)


@pytest.mark.parametrize("make, exc, text", [
    (lambda: tn.RrfReRanker(-1), OverflowError, None),
    (lambda: tn.RrfReRanker(2**32), OverflowError, None),
    (lambda: tn.RrfReRanker(None), TypeError, "argument 'rank_constant'"),
    (lambda: tn.RrfReRanker("60"), TypeError, "argument 'rank_constant'"),
    (lambda: tn.RrfReRanker(1, 2), TypeError, None),
    (lambda: tn.WeightedReRanker(), TypeError, None),
    (lambda: tn.WeightedReRanker("12"), TypeError,
     "argument 'weights': a str is not taken as a sequence"),
    (lambda: tn.WeightedReRanker([1.0, "x"]), TypeError, "argument 'weights'"),
    (lambda: tn.WeightedReRanker(3), TypeError, "argument 'weights'"),
    (lambda: tn.WeightedReRanker(None), TypeError, "argument 'weights'"),
    (lambda: tn.CallbackReRanker(), TypeError, None),
    (lambda: tn.ReRanker(1), TypeError, None),
    (lambda: tn.ReRanker(x=1), TypeError, None),
])
def test_constructor_refusals(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    if text:
        assert str(info.value).startswith(text)


def test_signatures_and_docs():
    assert tn.ReRanker.__text_signature__ == "()"
    assert tn.RrfReRanker.__text_signature__ == "(rank_constant=60)"
    assert tn.WeightedReRanker.__text_signature__ == "(weights)"
    assert tn.CallbackReRanker.__text_signature__ == "(callback)"
    assert tn.ReRanker.__doc__ == (
        "Abstract base so user code can `isinstance`-check and subclass rerankers.")
    assert tn.CallbackReRanker.__doc__ == (
        "Reranker that delegates fusion to a user-supplied Python callable\n"
        "`(query_results, fields, topn) -> list[Doc]`.")
    for cls in (tn.RrfReRanker, tn.WeightedReRanker, tn.CallbackReRanker):
        assert cls.rerank.__text_signature__ == "(query_results, topn=10, *, fields=None)"
    assert not hasattr(tn.ReRanker, "rerank")


# ---------------------------------------------------------------------------
# The built-in fusions.


def test_rrf_sums_reciprocal_ranks_and_breaks_ties_by_id():
    a, b = doc("a", 0.9), doc("b", 0.1)
    out = tn.RrfReRanker().rerank([[b, a], [a, b]])
    assert fused(out) == [("a", 1 / 61 + 1 / 62), ("b", 1 / 61 + 1 / 62)]
    # Input scores are not used; every occurrence counts.
    out = tn.RrfReRanker(0).rerank([[a, b, a]])
    assert fused(out) == [("a", 1 / 1 + 1 / 3), ("b", 1 / 2)]


def test_fused_documents_are_the_first_copies_met():
    first = tn.Doc("x", score=5.0, vectors={"v": [1.0]}, fields={"from": "first"})
    later = tn.Doc("x", score=9.0, vectors={"v": [2.0]}, fields={"from": "later"})
    for reranker in (tn.RrfReRanker(), tn.WeightedReRanker([1.0])):
        [out] = reranker.rerank([[first], [later]])
        assert out.field("from") == "first" and out.vector("v") == [1.0]
        assert out.score != 5.0


def test_ids_compare_by_bytes_with_prefixes_first():
    # Equal fused scores: "B" (0x42) < "a" < "ab" < "é" (0xC3 0xA9).
    lists = [[doc("é")], [doc("ab")], [doc("a")], [doc("B")]]
    assert [d.id for d in tn.RrfReRanker().rerank(lists)] == ["B", "a", "ab", "é"]


def test_weighted_normalises_each_list():
    lists = [
        [doc("a", 3.0), doc("b", 1.0), doc("c", 2.0)],
        [doc("c", 10.0), doc("d", 0.0)],
    ]
    # The first list weighs 2, the second (no weight given) 1.
    out = tn.WeightedReRanker([2.0]).rerank(lists)
    assert fused(out) == [("a", 2.0), ("c", 2.0), ("b", 0.0), ("d", 0.0)]
    # Equal scores in a list give every entry 1.0; a document without a
    # score counts 0.0; an empty list is skipped.
    out = tn.WeightedReRanker([0.5, 3.0, 1.0]).rerank(
        [[doc("p", 4.0), doc("q", 4.0)], [], [doc("r"), doc("s", 1.0)]])
    assert fused(out) == [("s", 1.0), ("p", 0.5), ("q", 0.5), ("r", 0.0)]


def test_nan_fused_scores_rank_below_every_number():
    nan = float("nan")
    lists = [[doc("n2", nan), doc("hi", 5.0), doc("n1", nan), doc("lo", -5.0)]]
    out = tn.WeightedReRanker([1.0]).rerank(lists)
    assert [d.id for d in out][:2] == ["hi", "lo"]
    assert [d.id for d in out][2:] == ["n1", "n2"]
    assert all(math.isnan(d.score) for d in out[2:])
    # The order does not depend on the order of the input.
    again = tn.WeightedReRanker([1.0]).rerank([list(reversed(lists[0]))])
    assert [d.id for d in again] == [d.id for d in out]


@pytest.mark.parametrize("reranker", [tn.RrfReRanker(), tn.WeightedReRanker([1.0, 1.0])])
def test_topn_and_fields(reranker):
    lists = [[doc(f"d{i:02}", float(i)) for i in range(15)], [doc("d03", 1.0)]]
    assert len(reranker.rerank(lists)) == 10
    assert len(reranker.rerank(lists, 3)) == 3
    assert reranker.rerank(lists, topn=0) == []
    assert len(reranker.rerank(lists, topn=2**64 - 1)) == 15
    assert reranker.rerank([]) == []
    assert reranker.rerank([[], []]) == []
    plain = fused(reranker.rerank(lists, 5))
    assert fused(reranker.rerank(lists, 5, fields=["x"])) == plain
    assert fused(reranker.rerank(query_results=lists, topn=5, fields=object())) == plain


@pytest.mark.parametrize("call, exc, text", [
    (lambda r: r.rerank("ab"), TypeError, "a str is not taken as a sequence"),
    (lambda r: r.rerank(["ab"]), TypeError, "a str is not taken as a sequence"),
    (lambda r: r.rerank(5), TypeError, "argument 'query_results'"),
    (lambda r: r.rerank([5]), TypeError, "argument 'query_results'"),
    (lambda r: r.rerank({"a": [doc("a")]}), TypeError, "argument 'query_results'"),
    (lambda r: r.rerank([[doc("a"), "b"]]), TypeError, "argument 'query_results'"),
    (lambda r: r.rerank([[doc("a")]], -1), OverflowError, None),
    (lambda r: r.rerank([[doc("a")]], None), TypeError, "argument 'topn'"),
    (lambda r: r.rerank([[doc("a")]], 1, [1]), TypeError, None),
    (lambda r: r.rerank(), TypeError, None),
    (lambda r: r.rerank([], x=1), TypeError, None),
])
@pytest.mark.parametrize("reranker", [tn.RrfReRanker(), tn.WeightedReRanker([1.0])])
def test_rerank_refusals(reranker, call, exc, text):
    with pytest.raises(exc) as info:
        call(reranker)
    if text:
        assert text in str(info.value)


def test_any_sequences_are_read():
    a, b = doc("a", 1.0), doc("b", 2.0)
    out = tn.RrfReRanker().rerank(((a, b),), 1)
    assert fused(out) == [("a", 1 / 61)]


# ---------------------------------------------------------------------------
# The callback form and user subclasses.


def test_callback_receives_the_call_and_returns_unchanged():
    calls = []

    def callback(results, fields, topn):
        calls.append((results, fields, topn))
        return ("anything", topn)

    r = tn.CallbackReRanker(callback)
    lists = [[doc("a")]]
    assert r.rerank(lists) == ("anything", 10)
    assert r.rerank(lists, 3, fields=["f"]) == ("anything", 3)
    assert calls[0] == (lists, None, 10) and calls[0][0] is lists
    assert calls[1] == (lists, ["f"], 3)
    # The callback takes what it is given: no check of the lists.
    assert r.rerank("not lists") == ("anything", 10)


def test_callback_errors_propagate():
    def boom(*args):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        tn.CallbackReRanker(boom).rerank([])
    with pytest.raises(TypeError):
        tn.CallbackReRanker(42).rerank([])


def test_callback_cycles_are_collected():
    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    holder = [marker]
    r = tn.CallbackReRanker(holder)
    holder.append(r)  # the reranker refers to the list that refers to it
    del marker, holder, r
    gc.collect()
    assert alive() is None


def test_user_subclass():
    class Mine(tn.ReRanker):
        def __new__(cls, factor):
            self = super().__new__(cls)
            self.factor = factor
            return self

        def rerank(self, lists, topn):
            return [d for lst in lists for d in lst][: topn * self.factor]

    m = Mine(1)
    assert isinstance(m, tn.ReRanker) and m.factor == 1
    assert [d.id for d in m.rerank([[doc("a"), doc("b")]], 1)] == ["a"]

    class NoNew(tn.ReRanker):
        def __init__(self, x):
            self.x = x

    # The base constructor takes no arguments, so this one needs a __new__.
    with pytest.raises(TypeError):
        NoNew(1)

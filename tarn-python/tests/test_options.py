"""Option classes and the statistics snapshot."""

import inspect
import warnings

import pytest

import tarn_native as tn

OPTIONS = {
    "IndexOption": ("(concurrency=0)", [("concurrency", 0)]),
    "AddColumnOption": ("(concurrency=0)", [("concurrency", 0)]),
    "AlterColumnOption": ("(concurrency=0)", [("concurrency", 0)]),
    "OptimizeOption": (
        "(concurrency=0, compact_docs=False, sort_by_id=False, prune_orphan_columns=False, "
        "rebuild_ann_metadata=True, checkpoint=True)",
        [("concurrency", 0), ("compact_docs", False), ("sort_by_id", False),
         ("prune_orphan_columns", False), ("rebuild_ann_metadata", True), ("checkpoint", True)],
    ),
    "CollectionOption": (
        "(read_only=False, enable_mmap=True, index_cache_size=0, max_doc_id=0, segment_num=0, "
        "latency_mode=False)",
        [("read_only", False), ("enable_mmap", True), ("segment_num", 0)],
    ),
}

STATS_FIELDS = [
    "collection_name", "doc_count", "read_only", "wal_active_seq", "wal_checkpoint_seq",
    "wal_ops_since_checkpoint", "wal_bytes_since_checkpoint", "indexed_field_count",
    "ivf_index_count", "hnsw_index_count", "ivf_centroid_count", "ivf_posting_count",
    "hnsw_graph_node_count", "hnsw_graph_edge_count", "query_count", "fts_query_count",
    "ann_hnsw_query_count", "ann_ivf_query_count", "ann_linear_query_count",
    "ann_queries_with_filter_count", "ann_queries_with_radius_count",
    "ann_queries_with_refiner_count", "ann_prefetch_query_count", "ann_candidates_scanned_total",
    "ann_candidates_scanned_max", "ann_recent_window_size", "ann_recent_candidates_avg",
    "ann_recent_candidates_max", "ann_hnsw_recent_candidates_avg",
    "ann_hnsw_recent_candidates_max", "ann_ivf_recent_candidates_avg",
    "ann_ivf_recent_candidates_max", "ann_linear_recent_candidates_avg",
    "ann_linear_recent_candidates_max", "diskann_index_count", "ann_diskann_query_count",
    "ann_diskann_recent_candidates_avg", "ann_diskann_recent_candidates_max",
]


def getters(cls):
    return [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]


@pytest.mark.parametrize("name", OPTIONS)
def test_option_defaults(name):
    cls = getattr(tn, name)
    signature, expected = OPTIONS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj = cls()
    assert [(g, getattr(obj, g)) for g in getters(cls)] == expected
    assert cls.__text_signature__ == signature
    with pytest.raises(AttributeError):
        setattr(obj, expected[0][0], expected[0][1])
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_option_values_by_position_and_keyword():
    o = tn.OptimizeOption(3, True, sort_by_id=True, checkpoint=False)
    assert (o.concurrency, o.compact_docs, o.sort_by_id, o.prune_orphan_columns,
            o.rebuild_ann_metadata, o.checkpoint) == (3, True, True, False, True, False)
    assert tn.IndexOption(2**32 - 1).concurrency == 2**32 - 1
    c = tn.CollectionOption(True, False, segment_num=4)
    assert (c.read_only, c.enable_mmap, c.segment_num) == (True, False, 4)


@pytest.mark.parametrize("expr,exc,text", [
    ("IndexOption(-1)", OverflowError, None),
    ("IndexOption(2**32)", OverflowError, None),
    ("IndexOption(1.5)", TypeError,
     "argument 'concurrency': 'float' object cannot be interpreted as an integer"),
    ("IndexOption(None)", TypeError,
     "argument 'concurrency': 'NoneType' object cannot be interpreted as an integer"),
    ("OptimizeOption(compact_docs=1)", TypeError,
     "argument 'compact_docs': expected bool, got int"),
    ("AddColumnOption(concurrency='1')", TypeError,
     "argument 'concurrency': 'str' object cannot be interpreted as an integer"),
    ("AlterColumnOption(1, 2)", TypeError, "AlterColumnOption() takes at most 1 arguments (2 given)"),
    ("CollectionOption(index_cache_size=-1)", OverflowError, None),
    ("CollectionOption(max_doc_id=2**64)", OverflowError, None),
    ("CollectionOption(segment_num=2**32)", OverflowError, None),
    ("CollectionOption(latency_mode=None)", TypeError,
     "argument 'latency_mode': expected bool, got NoneType"),
    ("CollectionStats(1)", TypeError, "CollectionStats() takes no arguments (1 given)"),
    ("CollectionStats(x=1)", TypeError, "CollectionStats() got an unexpected keyword argument 'x'"),
])
def test_bad_arguments(expr, exc, text):
    with pytest.raises(exc) as info:
        eval(expr, vars(tn))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


PREFIX = ("CollectionOption: the following fields are accepted for API compatibility but are "
          "not yet applied in tarn-native: ")


@pytest.mark.parametrize("kwargs,names", [
    ({}, None),
    ({"index_cache_size": 0, "max_doc_id": 0, "latency_mode": False}, None),
    ({"read_only": True, "enable_mmap": False, "segment_num": 3}, None),
    ({"latency_mode": True, "index_cache_size": 64}, "index_cache_size, latency_mode"),
    ({"max_doc_id": 5}, "max_doc_id"),
    ({"latency_mode": True, "max_doc_id": 1, "index_cache_size": 2**64 - 1},
     "index_cache_size, max_doc_id, latency_mode"),
])
def test_collection_option_warns_about_unapplied_settings(kwargs, names):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obj = tn.CollectionOption(**kwargs)
    if names is None:
        assert caught == []
    else:
        assert len(caught) == 1
        assert caught[0].category is UserWarning
        assert str(caught[0].message) == PREFIX + names + ". They will be ignored."
    assert getters(tn.CollectionOption) == ["read_only", "enable_mmap", "segment_num"]
    assert obj.enable_mmap == kwargs.get("enable_mmap", True)


def test_collection_option_warning_as_error_makes_no_object():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="max_doc_id"):
            tn.CollectionOption(max_doc_id=5)


def test_collection_option_with_broken_warnings_module(monkeypatch):
    def broken(*args, **kwargs):
        raise LookupError("no warnings today")

    monkeypatch.setattr(warnings, "warn", broken)
    with pytest.raises(LookupError):
        tn.CollectionOption(latency_mode=True)
    assert tn.CollectionOption().enable_mmap is True


def test_collection_stats_is_empty():
    stats = tn.CollectionStats()
    assert getters(tn.CollectionStats) == STATS_FIELDS
    assert stats.collection_name == ""
    assert stats.read_only is False
    for field in STATS_FIELDS[1:]:
        if field != "read_only":
            assert getattr(stats, field) == 0 and type(getattr(stats, field)) is int
    assert tn.CollectionStats.__text_signature__ == "()"
    assert tn.CollectionStats.__doc__ == "Python-facing snapshot of collection runtime statistics."
    with pytest.raises(AttributeError):
        stats.doc_count = 1

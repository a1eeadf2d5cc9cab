"""Index and query parameter classes: defaults, getters, signatures, argument
errors, and the index-parameter object as a schema column shows it."""

import inspect
import math

import pytest

import tarn_native as tn

# Class -> (stored text signature, getters in class order with default values).
INDEX_PARAMS = {
    "InvertIndexParam": (
        "(enable_range_optimization=False, enable_extended_wildcard=False)",
        [("type", 10), ("enable_range_optimization", False), ("enable_extended_wildcard", False)],
    ),
    "FlatIndexParam": (
        "(metric_type=2, quantize_type=0)",
        [("type", 3), ("metric_type", 2), ("quantize_type", 0)],
    ),
    "HnswIndexParam": (
        "(metric_type=2, m=50, ef_construction=500, quantize_type=0, use_contiguous_memory=False)",
        [("type", 1), ("metric_type", 2), ("m", 50), ("ef_construction", 500),
         ("quantize_type", 0), ("use_contiguous_memory", False)],
    ),
    "IVFIndexParam": (
        "(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)",
        [("type", 2), ("metric_type", 2), ("n_list", 10), ("n_iters", 10), ("use_soar", False),
         ("quantize_type", 0)],
    ),
    "FtsIndexParam": (
        "(tokenizer_name='standard', filters=['lowercase'], extra_params='')",
        [("type", 11), ("tokenizer_name", "standard"), ("filters", ["lowercase"]),
         ("extra_params", "")],
    ),
    "DiskAnnIndexParam": (
        "(metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0)",
        [("type", 5), ("metric_type", 2), ("max_degree", 100), ("list_size", 50),
         ("pq_chunk_num", 0), ("quantize_type", 0)],
    ),
    "VamanaIndexParam": (
        "(metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
        "use_contiguous_memory=False, use_id_map=False, quantize_type=0)",
        [("type", 6), ("metric_type", 2), ("max_degree", 64), ("search_list_size", 100),
         ("alpha", 1.2), ("saturate_graph", False), ("use_contiguous_memory", False),
         ("use_id_map", False), ("quantize_type", 0)],
    ),
    "HnswRabitqIndexParam": (
        "(metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, sample_count=0)",
        [("type", 4), ("metric_type", 2), ("total_bits", 7), ("num_clusters", 16), ("m", 50),
         ("ef_construction", 500), ("sample_count", 0), ("quantize_type", 4)],
    ),
}

QUERY_PARAMS = {
    "HnswQueryParam": (
        "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
        [("ef", 300), ("prefetch_offset", 0), ("prefetch_lines", 0)],
    ),
    "IVFQueryParam": ("(nprobe=10)", [("nprobe", 10)]),
    "FtsQueryParam": ("(default_operator='')", [("default_operator", "")]),
    "DiskAnnQueryParam": ("(list_size=300)", [("list_size", 300)]),
    "VamanaQueryParam": (
        "(ef_search=200, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
        [("ef_search", 200)],
    ),
    "HnswRabitqQueryParam": (
        "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False)", [("ef", 300)],
    ),
}

ALL = {**INDEX_PARAMS, **QUERY_PARAMS}


def getters(cls):
    return [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]


@pytest.mark.parametrize("name", ALL)
def test_defaults_getters_and_signature(name):
    cls = getattr(tn, name)
    signature, expected = ALL[name]
    obj = cls()
    assert [(g, getattr(obj, g)) for g in getters(cls)] == expected
    for getter, value in expected:
        assert type(getattr(obj, getter)) is type(value)
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    # Immutable and closed.
    first = expected[0][0]
    with pytest.raises(AttributeError):
        setattr(obj, first, getattr(obj, first))
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", INDEX_PARAMS)
def test_index_param_object_holds_every_value(name):
    cls = getattr(tn, name)
    _, expected = INDEX_PARAMS[name]
    obj = tn.FieldSchema("f", tn.DataType.STRING, index_param=cls()).index_param
    assert obj == dict(expected)
    assert list(obj) == sorted(obj)  # byte order


def test_documentation_texts():
    assert tn.FtsIndexParam.__doc__ == (
        "Full-text index parameters (tokenizer/analyzer selection + token filters).")
    assert tn.DiskAnnQueryParam.__doc__ == (
        "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
        "The on-disk beam search maps onto the in-memory graph traversal, so\n"
        "`list_size` plays the same role as HNSW's `ef` at query time.")
    assert tn.HnswRabitqIndexParam.__doc__ == (
        "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
        "scoring uses full-precision vectors for correctness).")
    assert tn.VamanaQueryParam.__doc__ == (
        "Vamana runtime query parameters (graph traversal breadth + radius).")
    assert tn.HnswIndexParam.__doc__ == ""


CONSTRUCTED = [
    # (expression, getter values)
    ("HnswIndexParam(1, 16, 200, 2, True)",
     {"metric_type": 1, "m": 16, "ef_construction": 200, "quantize_type": 2,
      "use_contiguous_memory": True}),
    ("HnswIndexParam(m=True)", {"m": 1}),
    ("FlatIndexParam(metric_type=99, quantize_type=2**32 - 1)",
     {"metric_type": 99, "quantize_type": 2**32 - 1}),
    ("IVFIndexParam(n_list=0, use_soar=numpy_true)", {"n_list": 0, "use_soar": True}),
    ("FtsIndexParam(filters=None)", {"filters": ["lowercase"]}),
    ("FtsIndexParam('jieba', ('a', 'b'), 'x')",
     {"tokenizer_name": "jieba", "filters": ["a", "b"], "extra_params": "x"}),
    ("FtsIndexParam(filters=[])", {"filters": []}),
    ("VamanaIndexParam(alpha=2)", {"alpha": 2.0}),
    ("VamanaIndexParam(alpha=True)", {"alpha": 1.0}),
    ("HnswRabitqIndexParam(total_bits=3)", {"total_bits": 3, "quantize_type": 4}),
    ("HnswQueryParam(extra_params={'prefetch_offset': 4, 'other': 1})",
     {"prefetch_offset": 4, "prefetch_lines": 0}),
    ("HnswQueryParam(extra_params={'prefetch_lines': 2**32 - 1})",
     {"prefetch_offset": 0, "prefetch_lines": 2**32 - 1}),
    ("IVFQueryParam(5, True)", {"nprobe": 5}),
    ("FtsQueryParam('And')", {"default_operator": "AND"}),
    ("FtsQueryParam('or')", {"default_operator": "OR"}),
    ("FtsQueryParam(default_operator='OR')", {"default_operator": "OR"}),
    ("DiskAnnQueryParam(64)", {"list_size": 64}),
    ("VamanaQueryParam(ef_search=64, extra_params={'prefetch_lines': 9})", {"ef_search": 64}),
]


@pytest.mark.parametrize("expr,values", CONSTRUCTED)
def test_constructed_values(expr, values):
    numpy = pytest.importorskip("numpy") if "numpy" in expr else None
    env = {"numpy_true": numpy.bool_(True)} if numpy else {}
    obj = eval(expr, vars(tn) | env)
    assert {k: getattr(obj, k) for k in values} == values


def test_non_finite_float_arguments_are_kept():
    assert math.isnan(tn.VamanaIndexParam(alpha=float("nan")).alpha)
    obj = tn.FieldSchema("f", 2, index_param=tn.VamanaIndexParam(alpha=float("nan"))).index_param
    assert obj["alpha"] is None
    obj = tn.FieldSchema("f", 2, index_param=tn.VamanaIndexParam(alpha=float("-inf"))).index_param
    assert obj["alpha"] is None
    assert tn.FieldSchema("f", 2, index_param=tn.VamanaIndexParam()).index_param["alpha"] == 1.2
    tn.HnswQueryParam(radius=float("inf"))  # accepted


BAD = [
    # (expression, exception, exact text or None)
    ("HnswIndexParam(m=-1)", OverflowError, None),
    ("HnswIndexParam(m=2**32)", OverflowError, None),
    ("HnswIndexParam(m=None)", TypeError,
     "argument 'm': 'NoneType' object cannot be interpreted as an integer"),
    ("HnswIndexParam(m=1.5)", TypeError,
     "argument 'm': 'float' object cannot be interpreted as an integer"),
    ("HnswIndexParam(use_contiguous_memory=1)", TypeError,
     "argument 'use_contiguous_memory': expected bool, got int"),
    ("InvertIndexParam(None)", TypeError,
     "argument 'enable_range_optimization': expected bool, got NoneType"),
    ("HnswIndexParam(1, 2, 3, 4, True, 6)", TypeError,
     "HnswIndexParam() takes at most 5 arguments (6 given)"),
    ("FlatIndexParam(metric=1)", TypeError,
     "FlatIndexParam() got an unexpected keyword argument 'metric'"),
    # Argument order decides which error is raised.
    ("HnswIndexParam(m=None, metric_type=-1)", OverflowError, None),
    ("VamanaIndexParam(alpha=None)", TypeError,
     "argument 'alpha': must be real number, not NoneType"),
    ("VamanaIndexParam(alpha='1')", TypeError, "argument 'alpha': must be real number, not str"),
    ("FtsIndexParam(tokenizer_name=None)", TypeError,
     "argument 'tokenizer_name': expected str, got NoneType"),
    ("FtsIndexParam(extra_params=b'')", TypeError,
     "argument 'extra_params': expected str, got bytes"),
    ("FtsIndexParam(filters='lowercase')", TypeError,
     "argument 'filters': a str is not taken as a sequence"),
    ("FtsIndexParam(filters=5)", TypeError,
     "argument 'filters': expected a sequence of str, got int"),
    ("FtsIndexParam(filters=['a', 1])", TypeError,
     "argument 'filters': expected a sequence of str, got an item of type int"),
    ("FtsIndexParam(filters={'a'})", TypeError,
     "argument 'filters': expected a sequence of str, got set"),
    ("FtsIndexParam(filters=['\\ud800'])", UnicodeEncodeError, None),
    ("HnswQueryParam(ef=None)", TypeError,
     "argument 'ef': 'NoneType' object cannot be interpreted as an integer"),
    ("HnswQueryParam(radius=None)", TypeError,
     "argument 'radius': must be real number, not NoneType"),
    ("HnswQueryParam(is_linear=0)", TypeError, "argument 'is_linear': expected bool, got int"),
    ("HnswQueryParam(extra_params={'prefetch_offset': 'a'})", TypeError,
     "argument 'extra_params': 'str' object cannot be interpreted as an integer"),
    ("HnswQueryParam(extra_params={'other': 1.0})", TypeError,
     "argument 'extra_params': 'float' object cannot be interpreted as an integer"),
    ("HnswQueryParam(extra_params={'prefetch_lines': -1})", OverflowError, None),
    ("HnswQueryParam(extra_params={1: 1})", TypeError,
     "argument 'extra_params': dict keys must be str, not int"),
    ("HnswQueryParam(extra_params=[('a', 1)])", TypeError,
     "argument 'extra_params': expected dict, got list"),
    ("VamanaQueryParam(extra_params={'x': 'y'})", TypeError,
     "argument 'extra_params': 'str' object cannot be interpreted as an integer"),
    ("IVFQueryParam(nprobe=-1)", OverflowError, None),
    ("IVFQueryParam(5, 1)", TypeError, "argument 'is_using_refiner': expected bool, got int"),
    ("DiskAnnQueryParam(list_size=1.0)", TypeError,
     "argument 'list_size': 'float' object cannot be interpreted as an integer"),
    ("FtsQueryParam(None)", TypeError, "argument 'default_operator': expected str, got NoneType"),
    ("FtsQueryParam(' and')", ValueError, "default_operator must be 'OR' or 'AND'"),
    ("FtsQueryParam('xor')", ValueError, "default_operator must be 'OR' or 'AND'"),
    # Only ASCII letters change case: the Kelvin sign does not lower to k.
    ("FtsQueryParam('\\u212aND')", ValueError, "default_operator must be 'OR' or 'AND'"),
]


@pytest.mark.parametrize("expr,exc,text", BAD)
def test_bad_arguments(expr, exc, text):
    with pytest.raises(exc) as info:
        eval(expr, vars(tn))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


class Hostile:
    """An object whose every conversion hook raises or misbehaves."""

    def __index__(self):
        raise KeyError("index")

    def __float__(self):
        raise ZeroDivisionError("float")

    def __str__(self):
        raise RuntimeError("str")

    def __len__(self):
        raise RuntimeError("len")


def test_hostile_arguments_raise_without_making_objects():
    cases = [
        (lambda: tn.HnswIndexParam(m=Hostile()), KeyError),
        (lambda: tn.VamanaIndexParam(alpha=Hostile()), ZeroDivisionError),
        (lambda: tn.FtsIndexParam(tokenizer_name=Hostile()), TypeError),
        (lambda: tn.HnswQueryParam(extra_params={"prefetch_offset": Hostile()}), KeyError),
        (lambda: tn.FtsIndexParam(filters=[Hostile()]), TypeError),
        (lambda: tn.IVFQueryParam(nprobe=10**100), OverflowError),
    ]
    for make, exc in cases:
        with pytest.raises(exc):
            make()


def test_extra_params_value_that_changes_the_dict():
    # An __index__ that empties the dict being converted must not crash.
    extra = {}

    class Clearing:
        def __index__(self):
            extra.clear()
            return 3

    extra["prefetch_offset"] = Clearing()
    extra["prefetch_lines"] = 5
    obj = tn.HnswQueryParam(extra_params=extra)
    # The entries after the one that cleared the dict are gone, never read freed.
    assert (obj.prefetch_offset, obj.prefetch_lines) == (3, 0)


def test_getters_return_new_lists():
    p = tn.FtsIndexParam(filters=["a"])
    first = p.filters
    first.append("b")
    assert p.filters == ["a"]
    assert p.filters is not p.filters

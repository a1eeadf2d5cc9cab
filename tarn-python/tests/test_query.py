"""Fts, Query and VectorQuery."""

import warnings

import pytest

import tarn_native as tn


def test_fts():
    assert (tn.Fts().query_string, tn.Fts().match_string) == (None, None)
    f = tn.Fts(query_string="a")
    assert (f.query_string, f.match_string) == ("a", None)
    assert tn.Fts(match_string="").match_string == ""
    for args in [("", ""), ("a", "b")]:
        with pytest.raises(ValueError, match="^Cannot provide both query_string and match_string$"):
            tn.Fts(*args)
    with pytest.raises(TypeError, match="^argument 'query_string': expected str, got int$"):
        tn.Fts(1)
    assert tn.Fts.__text_signature__ == "(query_string=None, match_string=None)"
    assert tn.Fts.__doc__ == "Python-facing FTS placeholder query options."


def test_query_defaults():
    q = tn.Query("v")
    assert (q.field_name, q.id, q.vector, q.sparse_vector, q.filter_expr) == (
        "v", None, None, None, None)
    assert (q.has_id(), q.has_vector(), q.has_fts()) == (False, False, False)
    assert q._validate() is None


# (constructor kwargs, getter values, (has_id, has_vector, has_fts))
QUERIES = [
    ({"vector": (1, 2)}, {"vector": [1.0, 2.0]}, (False, True, False)),
    ({"vector": [0.1, True]}, {"vector": [0.1, 1.0]}, (False, True, False)),
    ({"vector": []}, {"vector": []}, (False, False, False)),
    ({"sparse_vector": {"a": 1}}, {"sparse_vector": {"a": 1.0}}, (False, True, False)),
    ({"sparse_vector": {}}, {"sparse_vector": {}}, (False, False, False)),
    ({"id": ""}, {"id": ""}, (True, False, False)),
    ({"fts": tn.Fts(query_string="")}, {}, (False, False, False)),
    ({"fts": tn.Fts(query_string=" ")}, {}, (False, False, True)),
    ({"fts": tn.Fts(match_string="x")}, {}, (False, False, True)),
    ({"filter_expr": "   "}, {"filter_expr": None}, (False, False, False)),
    ({"filter_expr": "\u3000\n"}, {"filter_expr": None}, (False, False, False)),
    ({"filter_expr": " a = 1 "}, {"filter_expr": " a = 1 "}, (False, False, False)),
    ({"filter": {}}, {}, (False, False, False)),
    ({"filter": {"a": [1, {"b": None}]}}, {}, (False, False, False)),
    ({"param": tn.HnswQueryParam(ef=10)}, {}, (False, False, False)),
    ({"param": None}, {}, (False, False, False)),
]


@pytest.mark.parametrize("kwargs,values,flags", QUERIES)
def test_query_values(kwargs, values, flags):
    q = tn.Query("v", **kwargs)
    assert {k: getattr(q, k) for k in values} == values
    assert (q.has_id(), q.has_vector(), q.has_fts()) == flags


def test_query_vector_keeps_doubles():
    assert tn.Query("v", vector=[0.1]).vector == [0.1]  # not narrowed to 32 bits
    q = tn.Query("v", vector=[1.0])
    q.vector.append(2.0)
    assert q.vector == [1.0]


@pytest.mark.parametrize("kwargs,problem", [
    ({"field_name": ""}, "Field name cannot be empty"),
    ({"field_name": "", "fts": tn.Fts(query_string="x")}, "Field name cannot be empty"),
    ({"id": "a", "vector": []}, "Cannot provide id with vector or sparse_vector"),
    ({"id": "a", "sparse_vector": {}}, "Cannot provide id with vector or sparse_vector"),
    ({"id": "a", "fts": tn.Fts(query_string="x")},
     "Cannot combine fts with vector search fields (id/vector)"),
    ({"vector": [1.0], "fts": tn.Fts(match_string="x")},
     "Cannot combine fts with vector search fields (id/vector)"),
    ({"vector": [], "fts": tn.Fts(match_string="x")}, None),
    ({"id": "a", "fts": tn.Fts(query_string="")}, None),
])
def test_validate(kwargs, problem):
    kwargs = {"field_name": "v", **kwargs}
    q = tn.Query(**kwargs)  # the constructor checks no combination
    if problem is None:
        assert q._validate() is None
    else:
        with pytest.raises(ValueError) as info:
            q._validate()
        assert str(info.value) == problem


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"field_name": None}, TypeError, "argument 'field_name': expected str, got NoneType"),
    ({"id": 1}, TypeError, "argument 'id': expected str, got int"),
    ({"vector": "abc"}, TypeError, "argument 'vector': a str is not taken as a sequence"),
    ({"vector": 1.0}, TypeError, "argument 'vector': expected a sequence of float, got float"),
    ({"vector": ["a"]}, TypeError, "argument 'vector': must be real number, not str"),
    ({"vector": [[1.0]]}, TypeError, "argument 'vector': must be real number, not list"),
    ({"sparse_vector": [1.0]}, TypeError, "argument 'sparse_vector': expected dict, got list"),
    ({"sparse_vector": {"a": "b"}}, TypeError,
     "argument 'sparse_vector': must be real number, not str"),
    ({"sparse_vector": {1: 1.0}}, TypeError,
     "argument 'sparse_vector': dict keys must be str, not int"),
    ({"fts": "text"}, TypeError, "argument 'fts': expected Fts, got str"),
    ({"filter": [("a", 1)]}, TypeError, "argument 'filter': expected dict, got list"),
    ({"filter": {2: 1}}, TypeError, "argument 'filter': dict keys must be str, not int"),
    ({"filter_expr": 5}, TypeError, "argument 'filter_expr': expected str, got int"),
    ({"param": 5}, ValueError, "unsupported query param type"),
    ({"param": {"ef": 10}}, ValueError, "unsupported query param type"),
    ({"param": tn.HnswIndexParam()}, ValueError, "unsupported query param type"),
    ({"filter": {"a": object()}}, ValueError,
     "unsupported field value type; use JSON-like values"),
    ({"filter": {"a": float("nan")}}, ValueError, "cannot serialize NaN/inf to JSON value"),
    ({"filter": {"a": 2**64}}, OverflowError, None),
    ({"filter_expr": "a = "}, ValueError, None),
    # Argument conversion comes before the parameter object, which comes
    # before the filter values and the filter text.
    ({"param": 5, "filter_expr": 7}, TypeError,
     "argument 'filter_expr': expected str, got int"),
    ({"param": 5, "filter": {"a": object()}, "filter_expr": "a ="}, ValueError,
     "unsupported query param type"),
    ({"filter": {"a": object()}, "filter_expr": "a ="}, ValueError,
     "unsupported field value type; use JSON-like values"),
])
def test_query_refusals(kwargs, exc, text):
    kwargs = {"field_name": "v", **kwargs}
    with pytest.raises(exc) as info:
        tn.Query(**kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_filter_syntax_error_text():
    with pytest.raises(ValueError) as info:
        tn.Query("v", filter_expr="a = ")
    assert str(info.value).startswith("invalid argument: invalid filter: ")


def test_subclassing_query():
    class Mine(tn.Query):
        def __init__(self, field_name, **kwargs):
            super().__init__()
            self.note = "kept"

    m = Mine("v", vector=[1.0])
    assert isinstance(m, tn.Query) and m.vector == [1.0] and m.note == "kept"
    assert m.has_vector()
    with pytest.raises(ValueError, match="unsupported query param type"):
        Mine("v", param=1)


def test_vector_query():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = tn.VectorQuery("v", vector=[1.0])
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "VectorQuery is deprecated; use Query instead.")]
    assert isinstance(q, tn.Query) and type(q) is tn.VectorQuery
    assert issubclass(tn.VectorQuery, tn.Query)
    assert (q.field_name, q.id, q.vector, q.filter_expr) == ("v", None, [1.0], None)
    assert q.has_vector() and q._validate() is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="VectorQuery is deprecated"):
            tn.VectorQuery("v", id="a")
    with pytest.raises(TypeError):
        tn.VectorQuery("v", filter_expr="a = 1")
    with pytest.raises(TypeError):
        type("Derived", (tn.VectorQuery,), {})
    # Conversion errors come before the warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="argument 'vector'"):
            tn.VectorQuery("v", vector="abc")


def test_classes():
    assert tn.Query.__text_signature__ == (
        "(field_name, id=None, vector=None, sparse_vector=None, param=None, fts=None, "
        "filter=None, filter_expr=None)")
    assert tn.Query.__doc__ == (
        "Python-facing single-query object.\n\nSupports dense, sparse, or id-based query sources.")
    assert tn.VectorQuery.__text_signature__ == "(field_name, id=None, vector=None)"
    assert tn.VectorQuery.__doc__ == (
        "Backward-compatible alias class for query usage.\n\nDeprecated: use `Query` directly.")
    for m in ("_validate", "has_id", "has_vector", "has_fts"):
        assert getattr(tn.Query, m).__text_signature__ == "($self)"
    for name in ("param", "fts", "filter"):
        assert not hasattr(tn.Query("v"), name)

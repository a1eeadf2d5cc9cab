"""FieldSchema, VectorSchema and CollectionSchema."""

import pytest

import tarn_native as tn

DT = tn.DataType
VECTOR_NUMBERS = [20, 21, 22, 23, 24, 25, 26, 27, 30, 31]
SCALAR_NUMBERS = list(range(10)) + list(range(40, 49))


@pytest.mark.parametrize("number", SCALAR_NUMBERS)
def test_scalar_types_make_fields_only(number):
    f = tn.FieldSchema("f", number)
    assert (f.name, f.data_type, f.nullable, f.index_param) == ("f", number, False, None)
    with pytest.raises(ValueError, match="^VectorSchema must use a vector data type$"):
        tn.VectorSchema("v", number)


@pytest.mark.parametrize("number", VECTOR_NUMBERS)
def test_vector_types_make_vectors_only(number):
    v = tn.VectorSchema("v", number)
    assert (v.name, v.data_type, v.dimension, v.index_param) == ("v", number, 0, None)
    with pytest.raises(ValueError, match=r"^FieldSchema must use a scalar \(non-vector\) data type$"):
        tn.FieldSchema("f", number)


@pytest.mark.parametrize("number", [10, 19, 28, 29, 32, 39, 49, 1000, 2**32 - 1])
def test_unknown_data_type_numbers(number):
    for cls in (tn.FieldSchema, tn.VectorSchema):
        with pytest.raises(ValueError) as info:
            cls("c", number)
        assert str(info.value) == f"unsupported DataType value: {number}"


@pytest.mark.parametrize("expr,exc,text", [
    ("FieldSchema('f', -1)", OverflowError, None),
    ("FieldSchema('f', 2**32)", OverflowError, None),
    ("FieldSchema('f', None)", TypeError,
     "argument 'data_type': 'NoneType' object cannot be interpreted as an integer"),
    ("FieldSchema(1, 2)", TypeError, "argument 'name': expected str, got int"),
    ("FieldSchema('f', 2, 1)", TypeError, "argument 'nullable': expected bool, got int"),
    ("FieldSchema('f')", TypeError, "FieldSchema() missing required argument 'data_type' (pos 2)"),
    ("VectorSchema('v', 23, -1)", OverflowError, None),
    ("VectorSchema('v', 23, 1.0)", TypeError,
     "argument 'dimension': 'float' object cannot be interpreted as an integer"),
    ("FieldSchema('f', 2, index_param={'type': 10})", ValueError, "unsupported index_param type"),
    ("FieldSchema('f', 2, index_param=HnswQueryParam())", ValueError,
     "unsupported index_param type"),
    ("VectorSchema('v', 23, index_param=5)", ValueError, "unsupported index_param type"),
    # The data type is checked before the index parameters.
    ("FieldSchema('f', 23, index_param=5)", ValueError,
     "FieldSchema must use a scalar (non-vector) data type"),
    ("CollectionSchema(None)", TypeError, "argument 'name': expected str, got NoneType"),
    ("CollectionSchema('c', fields=(FieldSchema('a', 2),))", ValueError,
     "fields must be a FieldSchema or a list of FieldSchema objects"),
    ("CollectionSchema('c', fields=[FieldSchema('a', 2), 5])", ValueError,
     "each item in fields must be a FieldSchema"),
    ("CollectionSchema('c', fields=[VectorSchema('a', 23)])", ValueError,
     "each item in fields must be a FieldSchema"),
    ("CollectionSchema('c', vectors=FieldSchema('a', 2))", ValueError,
     "vectors must be a VectorSchema or a list of VectorSchema objects"),
    ("CollectionSchema('c', vectors=[None])", ValueError,
     "each item in vectors must be a VectorSchema"),
    ("CollectionSchema('c', fields=5, vectors=5)", ValueError,
     "fields must be a FieldSchema or a list of FieldSchema objects"),
    ("CollectionSchema('c', fields=[FieldSchema('x', 2)], vectors=[VectorSchema('x', 23)])",
     ValueError, "schema validate failed: field/vector names must be unique"),
    ("CollectionSchema('c', fields=[FieldSchema('x', 2), FieldSchema('x', 5)])", ValueError,
     "schema validate failed: field/vector names must be unique"),
    ("CollectionSchema('c', vectors=[VectorSchema('v', 23), VectorSchema('v', 31)])", ValueError,
     "schema validate failed: field/vector names must be unique"),
])
def test_refusals(expr, exc, text):
    with pytest.raises(exc) as info:
        eval(expr, vars(tn))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_index_params_are_not_matched_to_the_column_kind():
    f = tn.FieldSchema("f", DT.STRING, nullable=True, index_param=tn.IVFIndexParam())
    assert f.nullable is True and f.index_param["type"] == 2
    v = tn.VectorSchema("v", DT.VECTOR_FP32, 128, tn.InvertIndexParam())
    assert v.dimension == 128 and v.index_param["type"] == 10
    assert tn.FieldSchema("f", DT.ARRAY_STRING).data_type == 41
    assert tn.VectorSchema("v", 25).data_type == 25
    assert tn.FieldSchema("f", 2, index_param=None).index_param is None


def test_index_param_getter_gives_the_object():
    v = tn.VectorSchema("v", 23, 4, tn.HnswIndexParam())
    assert v.index_param == {"ef_construction": 500, "m": 50, "metric_type": 2,
                             "quantize_type": 0, "type": 1, "use_contiguous_memory": False}
    v.index_param["m"] = 1
    assert v.index_param["m"] == 50


def test_collection_schema():
    a, b = tn.FieldSchema("a", 2), tn.FieldSchema("b", 5, True)
    v = tn.VectorSchema("v", 23, 8)

    class Columns(list):
        pass

    s = tn.CollectionSchema("c", fields=Columns([a, b]), vectors=v)
    assert s.name == "c"
    assert [f.name for f in s.fields] == ["a", "b"]
    assert [(x.name, x.data_type, x.dimension) for x in s.vectors] == [("v", 23, 8)]
    assert s.fields is not s.fields
    first, second = s.fields, s.fields
    assert all(x is not y for x, y in zip(first, second))
    assert first[0] is not a  # copies
    assert s.field("b").nullable is True and s.field("missing") is None
    assert s.vector("v").dimension == 8 and s.vector("a") is None
    assert s.field(name="a").name == "a"
    with pytest.raises(TypeError):
        s.field(1)
    empty = tn.CollectionSchema("")
    assert (empty.name, empty.fields, empty.vectors) == ("", [], [])
    one = tn.CollectionSchema("c", fields=tn.FieldSchema("a", 2))
    assert [f.name for f in one.fields] == ["a"]


def test_classes():
    assert tn.FieldSchema.__text_signature__ == "(name, data_type, nullable=False, index_param=None)"
    assert tn.VectorSchema.__text_signature__ == "(name, data_type, dimension=0, index_param=None)"
    assert tn.CollectionSchema.__text_signature__ == "(name, fields=None, vectors=None)"
    assert tn.CollectionSchema.field.__text_signature__ == "($self, name)"
    assert tn.FieldSchema.__doc__ == "Python-facing scalar field schema."
    assert tn.VectorSchema.__doc__ == "Python-facing vector field schema."
    assert tn.CollectionSchema.__doc__ == "Python-facing collection schema."
    for cls in (tn.FieldSchema, tn.VectorSchema, tn.CollectionSchema):
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    with pytest.raises(AttributeError):
        tn.FieldSchema("f", 2).name = "g"

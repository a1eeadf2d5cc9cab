"""The namespace classes of integer codes."""

import pytest

import tarn_native

EXPECTED = {
    "DataType": [
        ("UNDEFINED", 0), ("BINARY", 1), ("STRING", 2), ("BOOL", 3), ("INT32", 4), ("INT64", 5),
        ("UINT32", 6), ("UINT64", 7), ("FLOAT", 8), ("DOUBLE", 9), ("VECTOR_FP16", 22),
        ("VECTOR_FP32", 23), ("VECTOR_FP64", 24), ("VECTOR_INT8", 26),
        ("SPARSE_VECTOR_FP16", 30), ("SPARSE_VECTOR_FP32", 31), ("ARRAY_INT32", 43),
        ("ARRAY_INT64", 44), ("ARRAY_UINT32", 45), ("ARRAY_UINT64", 46), ("ARRAY_FLOAT", 47),
        ("ARRAY_DOUBLE", 48), ("ARRAY_STRING", 41), ("ARRAY_BOOL", 42),
    ],
    "MetricType": [("UNDEFINED", 0), ("L2", 1), ("IP", 2), ("COSINE", 3), ("MIPSL2", 4)],
    "IndexType": [
        ("UNDEFINED", 0), ("HNSW", 1), ("IVF", 2), ("FLAT", 3), ("INVERT", 10),
        ("HNSW_RABITQ", 4), ("DISKANN", 5), ("VAMANA", 6), ("FTS", 11),
    ],
    "QuantizeType": [("UNDEFINED", 0), ("FP16", 1), ("INT8", 2), ("INT4", 3), ("RABITQ", 4)],
    "LogLevel": [
        ("DEBUG", 0), ("INFO", 1), ("WARN", 2), ("WARNING", 2), ("ERROR", 3), ("FATAL", 4),
    ],
    "LogType": [("CONSOLE", 0), ("FILE", 1)],
}

DOCS = {
    "DataType": "Python enum-like namespace for core `DataType` numeric constants.",
    "MetricType": "Python enum-like namespace for metric identifiers.",
    "IndexType": "Python enum-like namespace for index type identifiers.",
    "QuantizeType": "Python enum-like namespace for quantization identifiers.",
    "LogLevel": "Python enum-like namespace for logging severity levels.",
    "LogType": "Python enum-like namespace for log output destinations.",
}


@pytest.mark.parametrize("name", EXPECTED)
def test_constants_in_definition_order(name):
    cls = getattr(tarn_native, name)
    own = [(k, v) for k, v in vars(cls).items() if k.isupper()]
    assert own == EXPECTED[name]
    assert all(type(v) is int for _, v in own)


@pytest.mark.parametrize("name", EXPECTED)
def test_documentation(name):
    cls = getattr(tarn_native, name)
    assert cls.__doc__ == DOCS[name]
    assert cls.__text_signature__ is None


def test_named_cases():
    assert tarn_native.DataType.VECTOR_FP32 == 23
    assert tarn_native.MetricType.MIPSL2 == 4
    assert tarn_native.IndexType.FTS == 11
    assert tarn_native.QuantizeType.RABITQ == 4
    assert tarn_native.LogLevel.WARN == tarn_native.LogLevel.WARNING == 2
    assert tarn_native.LogType.FILE == 1


@pytest.mark.parametrize("missing", ["VECTOR_INT4", "VECTOR_BINARY32", "ARRAY_BINARY", "value"])
def test_numbers_without_a_name_have_no_attribute(missing):
    with pytest.raises(AttributeError):
        getattr(tarn_native.DataType, missing)

"""Hostile inputs, a handful per class, in one table: each raises the expected
exception, leaves no object behind and never crashes the interpreter."""

import sys
import warnings

import pytest

import tarn_native as tn


class BadStr:
    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


class BadIndex:
    def __index__(self):
        raise ArithmeticError("no index")


class BadFloat:
    def __float__(self):
        raise ArithmeticError("no float")


def self_list():
    a = [1]
    a.append(a)
    return a


def self_dict():
    d = {}
    d["d"] = d
    return d


NAN = float("nan")
SURROGATE = "\ud834"

# (class name, call, expected exception)
CASES = [
    ("InvertIndexParam", lambda: tn.InvertIndexParam(BadStr()), TypeError),
    ("InvertIndexParam", lambda: tn.InvertIndexParam(enable_extended_wildcard=NAN), TypeError),
    ("FlatIndexParam", lambda: tn.FlatIndexParam(BadIndex()), ArithmeticError),
    ("FlatIndexParam", lambda: tn.FlatIndexParam(quantize_type=-2**70), OverflowError),
    ("HnswIndexParam", lambda: tn.HnswIndexParam(ef_construction=NAN), TypeError),
    ("HnswIndexParam", lambda: tn.HnswIndexParam(m=self_list()), TypeError),
    ("IVFIndexParam", lambda: tn.IVFIndexParam(n_list=2**64), OverflowError),
    ("IVFIndexParam", lambda: tn.IVFIndexParam(use_soar=BadStr()), TypeError),
    ("FtsIndexParam", lambda: tn.FtsIndexParam(SURROGATE), UnicodeEncodeError),
    ("FtsIndexParam", lambda: tn.FtsIndexParam(filters=self_list()), TypeError),
    ("FtsIndexParam", lambda: tn.FtsIndexParam(extra_params=BadStr()), TypeError),
    ("DiskAnnIndexParam", lambda: tn.DiskAnnIndexParam(list_size=BadIndex()), ArithmeticError),
    ("VamanaIndexParam", lambda: tn.VamanaIndexParam(alpha=BadFloat()), ArithmeticError),
    ("VamanaIndexParam", lambda: tn.VamanaIndexParam(alpha=10**400), OverflowError),
    ("HnswRabitqIndexParam", lambda: tn.HnswRabitqIndexParam(sample_count=-1), OverflowError),
    ("HnswQueryParam", lambda: tn.HnswQueryParam(extra_params=self_dict()), TypeError),
    ("HnswQueryParam", lambda: tn.HnswQueryParam(extra_params={SURROGATE: 1}),
     UnicodeEncodeError),
    ("IVFQueryParam", lambda: tn.IVFQueryParam(radius=BadFloat()), ArithmeticError),
    ("FtsQueryParam", lambda: tn.FtsQueryParam(SURROGATE), UnicodeEncodeError),
    ("FtsQueryParam", lambda: tn.FtsQueryParam("\x00and"), ValueError),
    ("DiskAnnQueryParam", lambda: tn.DiskAnnQueryParam(list_size=2**32), OverflowError),
    ("VamanaQueryParam", lambda: tn.VamanaQueryParam(extra_params={"a": BadIndex()}),
     ArithmeticError),
    ("HnswRabitqQueryParam", lambda: tn.HnswRabitqQueryParam(ef=NAN), TypeError),
    ("Doc", lambda: tn.Doc(SURROGATE), UnicodeEncodeError),
    ("Doc", lambda: tn.Doc("a", fields={"x": self_list()}), RecursionError),
    ("Doc", lambda: tn.Doc("a", fields={"x": self_dict()}), RecursionError),
    ("Doc", lambda: tn.Doc("a", fields={"x": [NAN]}), ValueError),
    ("Doc", lambda: tn.Doc("a", fields={"x": BadStr()}), ValueError),
    ("Doc", lambda: tn.Doc("a", vectors={"v": self_list()}), ValueError),
    ("Doc", lambda: tn.Doc("a", vectors={"v": self_dict()}), TypeError),
    ("Doc", lambda: tn.Doc("a", vectors={SURROGATE: [1.0]}), UnicodeEncodeError),
    ("Doc", lambda: tn.Doc("a", score=BadFloat()), ArithmeticError),
    ("FieldSchema", lambda: tn.FieldSchema(SURROGATE, 2), UnicodeEncodeError),
    ("FieldSchema", lambda: tn.FieldSchema("f", 2**40), OverflowError),
    ("FieldSchema", lambda: tn.FieldSchema("f", 2, index_param=self_dict()), ValueError),
    ("VectorSchema", lambda: tn.VectorSchema("v", 23, BadIndex()), ArithmeticError),
    ("VectorSchema", lambda: tn.VectorSchema("v", BadStr()), TypeError),
    ("CollectionSchema", lambda: tn.CollectionSchema("c", fields=self_list()), ValueError),
    ("CollectionSchema", lambda: tn.CollectionSchema(BadStr()), TypeError),
    ("CollectionSchema", lambda: tn.CollectionSchema("c", vectors=BadStr()), ValueError),
    ("CollectionOption", lambda: tn.CollectionOption(max_doc_id=-1), OverflowError),
    ("CollectionOption", lambda: tn.CollectionOption(read_only=BadStr()), TypeError),
    ("IndexOption", lambda: tn.IndexOption(concurrency=BadIndex()), ArithmeticError),
    ("OptimizeOption", lambda: tn.OptimizeOption(checkpoint=NAN), TypeError),
    ("AddColumnOption", lambda: tn.AddColumnOption(2**32), OverflowError),
    ("AlterColumnOption", lambda: tn.AlterColumnOption(SURROGATE), TypeError),
    ("CollectionStats", lambda: tn.CollectionStats(BadStr()), TypeError),
    ("Status", lambda: tn.Status(2**31), OverflowError),
    ("Status", lambda: tn.Status(0, SURROGATE), UnicodeEncodeError),
    ("Status", lambda: tn.Status(0, BadStr()), TypeError),
    ("Fts", lambda: tn.Fts(SURROGATE), UnicodeEncodeError),
    ("Fts", lambda: tn.Fts(match_string=BadStr()), TypeError),
    ("Query", lambda: tn.Query("v", filter={"x": self_list()}), RecursionError),
    ("Query", lambda: tn.Query("v", filter={"x": NAN}), ValueError),
    ("Query", lambda: tn.Query("v", vector=[BadFloat()]), ArithmeticError),
    ("Query", lambda: tn.Query("v", vector=self_list()), TypeError),
    ("Query", lambda: tn.Query("v", filter_expr=SURROGATE), UnicodeEncodeError),
    ("Query", lambda: tn.Query("v", param=BadStr()), ValueError),
    ("Query", lambda: tn.Query("v", sparse_vector={"k": BadFloat()}), ArithmeticError),
]


@pytest.mark.parametrize("name,call,exc", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_hostile_input(name, call, exc):
    cls = getattr(tn, name)
    before = sys.getrefcount(cls)  # every instance holds a reference to its class
    with pytest.raises(exc):
        call()
    assert sys.getrefcount(cls) == before


@pytest.mark.parametrize("name,make,category", [
    ("VectorQuery", lambda: tn.VectorQuery("v", vector=[1.0]), DeprecationWarning),
    ("CollectionOption", lambda: tn.CollectionOption(latency_mode=True), UserWarning),
])
def test_warning_turned_into_error_makes_no_object(name, make, category):
    cls = getattr(tn, name)
    before = sys.getrefcount(cls)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(category):
            make()
    assert sys.getrefcount(cls) == before

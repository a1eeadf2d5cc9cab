"""Doc and the value conversions it runs: fields through the JSON rules,
vectors through the stored-vector rules, and back."""

import json
import math
import struct
from collections import OrderedDict, UserList

import pytest

import tarn_native as tn
from conftest import run_python


def field_round_trip(value):
    return tn.Doc("d", fields={"x": value}).field("x")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


# (value, what it reads back as)
JSON_ROUND_TRIPS = [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (1, 1),
    (-1, -1),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (IntSub(7), 7),
    (2.0, 2.0),
    (-0.0, -0.0),
    (1e308, 1e308),
    (FloatSub(1.5), 1.5),
    ("", ""),
    ("caf\u00e9 \U0001f600 \x00", "caf\u00e9 \U0001f600 \x00"),
    (StrSub("s"), "s"),
    ([], []),
    ([1, [2, [3.5, None]], {"k": True}], [1, [2, [3.5, None]], {"k": True}]),
    (ListSub([1, "a"]), [1, "a"]),
    ({}, {}),
    (DictSub(b=1, a=2), {"a": 2, "b": 1}),
    (OrderedDict([("b", 1), ("a", 2)]), {"a": 2, "b": 1}),
]


@pytest.mark.parametrize("value,back", JSON_ROUND_TRIPS)
def test_json_round_trip(value, back):
    got = field_round_trip(value)
    assert got == back
    assert type(got) is type(back)
    if isinstance(back, float):
        assert math.copysign(1, got) == math.copysign(1, back)


def test_json_object_keys_come_back_in_byte_order():
    got = field_round_trip({"b": 1, "a": {"z": 1, "\u00e9": 2, "Z": 3}})
    assert list(got) == ["a", "b"]
    assert list(got["a"]) == ["Z", "z", "\u00e9"]
    assert type(field_round_trip(True)) is bool  # true stays a bool, not 1


class Unconvertible:
    pass


@pytest.mark.parametrize("value,exc,text", [
    (2**63, OverflowError, None),
    (-(2**63) - 1, OverflowError, None),
    (2**64 - 1, OverflowError, None),
    (float("nan"), ValueError, "cannot serialize NaN/inf to JSON value"),
    (float("inf"), ValueError, "cannot serialize NaN/inf to JSON value"),
    ([1, float("-inf")], ValueError, "cannot serialize NaN/inf to JSON value"),
    ((1, 2), ValueError, "unsupported field value type; use JSON-like values"),
    ({1, 2}, ValueError, "unsupported field value type; use JSON-like values"),
    (b"x", ValueError, "unsupported field value type; use JSON-like values"),
    ([1, (2,)], ValueError, "unsupported field value type; use JSON-like values"),
    (Unconvertible(), ValueError, "unsupported field value type; use JSON-like values"),
    (1j, ValueError, "unsupported field value type; use JSON-like values"),
    ({1: "a"}, TypeError, "dict keys must be str, not int"),
    ({"a": {None: 1}}, TypeError, "dict keys must be str, not NoneType"),
    ("\ud800", UnicodeEncodeError, None),
    ({"\udfff": 1}, UnicodeEncodeError, None),
])
def test_json_refusals(value, exc, text):
    with pytest.raises(exc) as info:
        tn.Doc("d", fields={"x": value})
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_numpy_scalars_in_fields():
    numpy = pytest.importorskip("numpy")
    assert field_round_trip(numpy.float64(0.5)) == 0.5  # a float subclass
    with pytest.raises(ValueError, match="unsupported field value type"):
        tn.Doc("d", fields={"x": numpy.int64(1)})


# The most container levels a field value may have: the write road logs and
# reads back no deeper value (MAX_FIELD_NESTING), so the conversion to JSON
# refuses one.
MAX_NESTING = 1019
TOO_DEEP = f"value nested too deeply for JSON: more than {MAX_NESTING} levels"


def test_self_referencing_containers_raise_recursion_error():
    a = []
    a.append(a)
    d = {}
    d["self"] = d
    mixed = {"l": [1]}
    mixed["l"].append(mixed)
    for value in (a, d, mixed):
        with pytest.raises(RecursionError, match=f"^{TOO_DEEP}$"):
            tn.Doc("d", fields={"x": value})
        with pytest.raises(RecursionError, match=f"^{TOO_DEEP}$"):
            tn.Query("v", filter={"x": value})


# Runs every conversion of nested values on the values of the cases below,
# with the recursion limit and on a thread of the stack size given (0: the
# main thread), and prints one outcome per case: the container levels and the
# innermost value of what came back ("ok" when nothing does), or the error.
# A crash there ends only that interpreter.
NESTING_SCRIPT = """
import json, sys, threading
import tarn_native as tn

recursion_limit, stack_size, max_nesting = map(int, sys.argv[1:])

def nest(levels, kinds):
    value = "leaf"
    for i in range(levels):
        value = [value] if kinds[i % len(kinds)] == "list" else {"k": value}
    return value

def levels_of(value):
    # Walked without recursion: comparing or printing the value would recurse.
    levels = 0
    while isinstance(value, (list, dict)):
        levels += 1
        (value,) = value if isinstance(value, list) else value.values()
    return [levels, value]

self_list = []
self_list.append(self_list)
self_dict = {}
self_dict["k"] = self_dict
VALUES = {"self-referencing list": self_list, "self-referencing dict": self_dict}
for levels in (max_nesting, max_nesting + 1):
    for kinds in (["list"], ["dict"], ["dict", "list"]):
        VALUES[f"{levels} levels of {'/'.join(kinds)}"] = nest(levels, kinds)

CONVERSIONS = {
    "Doc.field": lambda v: levels_of(tn.Doc("d", fields={"x": v}).field("x")),
    "Doc.fields": lambda v: levels_of(tn.Doc("d", fields={"x": v}).fields["x"]),
    "Query filter": lambda v: tn.Query("v", filter={"x": v}) and "ok",
}

outcomes = {}

def run():
    sys.setrecursionlimit(recursion_limit)
    for conversion, convert in CONVERSIONS.items():
        for label, value in VALUES.items():
            try:
                outcome = convert(value)
            except Exception as e:
                outcome = f"{type(e).__name__}: {e}"
            outcomes[f"{conversion}, {label}"] = outcome

if stack_size:
    threading.stack_size(stack_size)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
print(json.dumps(outcomes))
"""


def nesting_expectations():
    refused = f"RecursionError: {TOO_DEEP}"
    expected = {}
    for conversion in ("Doc.field", "Doc.fields", "Query filter"):
        kept = "ok" if conversion == "Query filter" else [MAX_NESTING, "leaf"]
        for label in ("self-referencing list", "self-referencing dict"):
            expected[f"{conversion}, {label}"] = refused
        for kinds in ("list", "dict", "dict/list"):
            expected[f"{conversion}, {MAX_NESTING} levels of {kinds}"] = kept
            expected[f"{conversion}, {MAX_NESTING + 1} levels of {kinds}"] = refused
    return expected


# threading.stack_size refuses less than 32 KiB.
@pytest.mark.parametrize("recursion_limit, stack_size", [
    (50000, 0),      # far above the depth: no longer a guard against the stack
    (100, 0),        # below the depth: it must not refuse a value the write road takes
    (50000, 32768),  # the smallest thread stack
], ids=["high recursion limit", "low recursion limit", "smallest thread stack"])
def test_nesting_depth_is_the_write_road_limit_on_any_thread(recursion_limit, stack_size):
    run = run_python(NESTING_SCRIPT, str(recursion_limit), str(stack_size), str(MAX_NESTING))
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == nesting_expectations()


# A value of the deepest nesting the conversion takes is logged, applied and
# read back whole by the collection, on a small thread stack and below the
# interpreter's recursion limit; one level more never reaches the write road.
ROUND_TRIP_SCRIPT = """
import sys, threading
import tarn_native as tn

path, max_nesting = sys.argv[1], int(sys.argv[2])

def nest(levels):
    value = "leaf"
    for _ in range(levels):
        value = [value]
    return value

def levels_of(value):
    levels = 0
    while isinstance(value, list):
        levels += 1
        (value,) = value
    return levels, value

def run():
    sys.setrecursionlimit(100)
    schema = tn.CollectionSchema(
        "c", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
    c = tn.create_and_open(path, schema)
    status = c.insert([tn.Doc("a", vectors={"v": [1.0, 0.0]}, fields={"x": nest(max_nesting)})])
    print("insert", status.ok(), status.message)
    print("get", *levels_of(c.get("a").field("x")))
    hit = c.query(tn.Query("v", vector=[1.0, 0.0]), topk=1)[0]
    print("query", *levels_of(hit.field("x")))
    try:
        tn.Doc("b", fields={"x": nest(max_nesting + 1)})
    except RecursionError as e:
        print("deeper", e)

threading.stack_size(256 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


def test_deepest_value_taken_round_trips_through_a_collection(tmp_path):
    run = run_python(ROUND_TRIP_SCRIPT, str(tmp_path / "c"), str(MAX_NESTING))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "insert True ",
        f"get {MAX_NESTING} leaf",
        f"query {MAX_NESTING} leaf",
        f"deeper {TOO_DEEP}",
    ]


def test_deep_but_finite_nesting_round_trips():
    value = "leaf"
    for i in range(200):
        value = [value] if i % 2 else {"k": value}
    assert field_round_trip(value) == value


# (vector, what Doc.vector gives back)
VECTORS = [
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ((0.1,), [f32(0.1)]),
    ([], []),
    (range(3), [0.0, 1.0, 2.0]),
    (b"\x01\x02", [1.0, 2.0]),  # bytes is a sequence of ints
    (UserList([0.5]), [0.5]),
    ([1e39, -1e39], [math.inf, -math.inf]),
    # Just above the largest float but nearer to it than to infinity: rounds down.
    ([3.4028234663852886e38 + 1e31], [3.4028234663852886e38]),
    ([3.4028235677973366e38], [math.inf]),  # exactly halfway: rounds to even, infinity
    ([1e-46], [0.0]),
    ({"a": 1, "b": 0.5}, {"a": 1.0, "b": 0.5}),
    ({}, {}),
    (DictSub(k=True), {"k": 1.0}),
]


@pytest.mark.parametrize("vector,back", VECTORS)
def test_stored_vectors(vector, back):
    got = tn.Doc("d", vectors={"v": vector}).vector("v")
    assert got == back
    assert type(got) is type(back)


def test_nan_in_a_dense_vector_is_kept():
    got = tn.Doc("d", vectors={"v": [float("nan"), 1.0]}).vector("v")
    assert math.isnan(got[0]) and got[1] == 1.0


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no")


VECTOR_ERROR = "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)"


@pytest.mark.parametrize("vector,exc,text", [
    ("abc", ValueError, VECTOR_ERROR),
    ("", ValueError, VECTOR_ERROR),
    (["a"], ValueError, VECTOR_ERROR),
    ([[1.0]], ValueError, VECTOR_ERROR),
    (1.5, ValueError, VECTOR_ERROR),
    (None, ValueError, VECTOR_ERROR),
    ({1.0, 2.0}, ValueError, VECTOR_ERROR),  # a set is no sequence
    (iter([1.0]), ValueError, VECTOR_ERROR),
    ([BadFloat()], ValueError, VECTOR_ERROR),  # a dense failure only means "not dense"
    ([10**400], ValueError, VECTOR_ERROR),
    ({"k": "x"}, TypeError, "must be real number, not str"),
    ({1: 1.0}, TypeError, "dict keys must be str, not int"),
    ({"k": BadFloat()}, ZeroDivisionError, "no"),
    ({"\ud800": 1.0}, UnicodeEncodeError, None),
])
def test_stored_vector_refusals(vector, exc, text):
    with pytest.raises(exc) as info:
        tn.Doc("d", vectors={"v": vector})
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_list_changed_while_its_items_convert():
    victim = [0.0] * 8

    class Shrinking:
        def __float__(self):
            victim.clear()
            return 1.0

    victim[0] = Shrinking()
    # Iteration reads the size again after each item, as list iteration does.
    assert tn.Doc("d", vectors={"v": victim}).vector("v") == [1.0]


def test_doc_defaults_and_repr():
    d = tn.Doc("a")
    assert (d.id, d.score, d.fields, d.vectors) == ("a", None, {}, {})
    assert d.field_names() == [] and d.vector_names() == []
    assert repr(d) == '{\n  "fields": {},\n  "id": "a",\n  "score": null,\n  "vectors": {}\n}'
    assert str(d) == repr(d)


def test_doc_repr_forms():
    d = tn.Doc("q\"\n", score=1, vectors={"v": [0.1, 1], "s": {"k": 2}},
               fields={"b": [True, None, 2.5], "a": "\u00e9\t"})
    assert repr(d) == "\n".join([
        "{",
        '  "fields": {',
        '    "a": "\u00e9\\t",',
        '    "b": [',
        "      true,",
        "      null,",
        "      2.5",
        "    ]",
        "  },",
        '  "id": "q\\"\\n",',
        '  "score": 1.0,',
        '  "vectors": {',
        '    "s": {',
        '      "k": 2.0',
        "    },",
        '    "v": [',
        "      0.10000000149011612,",
        "      1.0",
        "    ]",
        "  }",
        "}",
    ])
    lines = repr(tn.Doc("d1", fields={"a": 1})).splitlines()
    assert lines == ["{", '  "fields": {', '    "a": 1', "  },", '  "id": "d1",',
                     '  "score": null,', '  "vectors": {}', "}"]


@pytest.mark.parametrize("score", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_score_is_kept_and_printed_as_null(score):
    d = tn.Doc("a", score=score)
    assert d.score == score or (math.isnan(d.score) and math.isnan(score))
    assert '"score": null' in repr(d)


def test_doc_lookups():
    d = tn.Doc("a", score=0.5, vectors={"v": [1.0]}, fields={"x": None, "y": [1]})
    assert d.has_field("x") and d.field("x") is None
    assert not d.has_field("z") and d.field("z") is None
    assert d.has_vector("v") and not d.has_vector("x")
    assert d.vector("v") == [1.0] and d.vector("w") is None
    assert d.field(name="y") == [1]
    assert sorted(d.field_names()) == ["x", "y"] and d.vector_names() == ["v"]
    assert d.score == 0.5
    # Getters give new objects; changing them changes nothing.
    d.fields["y"].append(2)
    d.field("y").append(3)
    d.vectors["v"].append(2.0)
    assert d.field("y") == [1] and d.vector("v") == [1.0]
    assert d.fields is not d.fields


@pytest.mark.parametrize("call,text", [
    (lambda d: d.has_field(1), "argument 'name': expected str, got int"),
    (lambda d: d.field(None), "argument 'name': expected str, got NoneType"),
    (lambda d: d.vector(), "vector() missing required argument 'name' (pos 1)"),
    (lambda d: d.has_vector("a", "b"), "has_vector() takes at most 1 arguments (2 given)"),
    (lambda d: d.field_names(1), None),
])
def test_doc_method_arguments(call, text):
    with pytest.raises(TypeError) as info:
        call(tn.Doc("a"))
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"id": 1}, TypeError, "argument 'id': expected str, got int"),
    ({"id": None}, TypeError, "argument 'id': expected str, got NoneType"),
    ({"id": "a", "score": "1"}, TypeError, "argument 'score': must be real number, not str"),
    ({"id": "a", "vectors": [1.0]}, TypeError, "argument 'vectors': expected dict, got list"),
    ({"id": "a", "fields": [("x", 1)]}, TypeError, "argument 'fields': expected dict, got list"),
    ({"id": "a", "fields": {1: 1}}, TypeError, "argument 'fields': dict keys must be str, not int"),
    ({"id": "a", "vectors": {"v": "abc"}}, ValueError, VECTOR_ERROR),
    ({"id": "a", "fields": {"x": object()}}, ValueError,
     "unsupported field value type; use JSON-like values"),
    # Vectors are converted before fields.
    ({"id": "a", "vectors": {"v": "abc"}, "fields": {"x": object()}}, ValueError, VECTOR_ERROR),
    # Conversion errors come in argument order, before any value is converted.
    ({"id": "a", "vectors": {"v": "abc"}, "fields": 5}, TypeError,
     "argument 'fields': expected dict, got int"),
    ({"id": "\udc80"}, UnicodeEncodeError, None),
])
def test_doc_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        tn.Doc(**kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_doc_class():
    assert tn.Doc.__text_signature__ == "(id, score=None, vectors=None, fields=None)"
    assert tn.Doc.__doc__ == "Python-facing document object."
    assert tn.Doc.has_field.__text_signature__ == "($self, name)"
    assert tn.Doc.field_names.__text_signature__ == "($self)"
    d = tn.Doc("a")
    with pytest.raises(AttributeError):
        d.id = "b"
    with pytest.raises(AttributeError):
        d.extra = 1
    with pytest.raises(TypeError):
        type("Derived", (tn.Doc,), {})
    with pytest.raises(TypeError):
        d < d  # no ordering
    assert d != tn.Doc("a")  # identity only
    assert tn.DocList == list[tn.Doc]

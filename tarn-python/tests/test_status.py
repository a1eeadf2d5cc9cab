"""Status, StatusCode and the result classes as Python sees them."""

import inspect

import pytest

import tarn_native as tn


def test_status_codes():
    codes = [(k, v) for k, v in vars(tn.StatusCode).items() if k.isupper()]
    assert codes == [
        ("OK", 0), ("NOT_FOUND", 1), ("ALREADY_EXISTS", 2), ("INVALID_ARGUMENT", 3),
        ("PERMISSION_DENIED", 4), ("FAILED_PRECONDITION", 5), ("RESOURCE_EXHAUSTED", 6),
        ("UNAVAILABLE", 7), ("INTERNAL_ERROR", 8), ("INTERNAL", 8), ("NOT_SUPPORTED", 9),
        ("UNKNOWN", 10),
    ]


@pytest.mark.parametrize("args,kwargs,code,message,ok", [
    ((), {}, 0, "", True),
    ((3, "x"), {}, 3, "x", False),
    ((), {"code": -5}, -5, "", False),
    ((), {"message": "caf\u00e9"}, 0, "caf\u00e9", True),
    ((2**31 - 1,), {}, 2**31 - 1, "", False),
    ((-2**31,), {}, -2**31, "", False),
    ((True,), {}, 1, "", False),
])
def test_status_values(args, kwargs, code, message, ok):
    s = tn.Status(*args, **kwargs)
    assert (s.code, s.message, s.ok()) == (code, message, ok)
    assert type(s.code) is int


@pytest.mark.parametrize("expr,exc,text", [
    ("Status(code=2**31)", OverflowError, None),
    ("Status(-2**31 - 1)", OverflowError, None),
    ("Status(code=1.0)", TypeError,
     "argument 'code': 'float' object cannot be interpreted as an integer"),
    ("Status(None)", TypeError,
     "argument 'code': 'NoneType' object cannot be interpreted as an integer"),
    ("Status(0, None)", TypeError, "argument 'message': expected str, got NoneType"),
    ("Status(0, '\\udc80')", UnicodeEncodeError, None),
    ("Status(0, '', 1)", TypeError, "Status() takes at most 2 arguments (3 given)"),
])
def test_status_bad_arguments(expr, exc, text):
    with pytest.raises(exc) as info:
        eval(expr, vars(tn))
    if text is not None:
        assert str(info.value) == text


def test_status_introspection_and_immutability():
    assert tn.Status.__text_signature__ == "(code=StatusCode.OK, message='')"
    assert str(inspect.signature(tn.Status)) == "(code=0, message='')"
    s = tn.Status(1, "m")
    with pytest.raises(AttributeError):
        s.code = 2
    with pytest.raises(TypeError):
        type("Derived", (tn.Status,), {})


@pytest.mark.parametrize("name", ["StatusCode", "StatusWithCollection", "StatusWithDocs",
                                  "StatusWithDoc", "StatusWithCount", "StatusWithStats"])
def test_no_constructor(name):
    cls = getattr(tn, name)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})

"""The type stub tarn_native.pyi against the built module: the same public
names (module level and in every class) and __all__, for every function,
method and constructor with a stored text signature the same parameters, in
the same order and kinds, with the same literal defaults; @final exactly on
the classes that refuse subclassing; every constant Final with the module's
value; a one-line docstring on every member. Then mypy --strict on typical
calls and on calls the module refuses, each also run against the module."""

import ast
import os
import re
import shutil

import mypy.api
import pytest

import tarn_native as tn

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tarn_native.pyi")

# Parameters a constructor accepts beyond what its stored text signature
# names (the text signature is fixed; the stub describes what the call takes).
EXTRA_PARAMETERS = {"IVFQueryParam.__new__": ["is_using_refiner", "radius", "is_linear"]}


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


def stub_top_level():
    """Public names defined at the top of the stub, to their nodes."""
    names = {}
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names[target.id] = node
    return {n: v for n, v in names.items() if not n.startswith("_") or n == "__all__"}


def stub_members(cls_node):
    """Members of a stub class, to their nodes (the last one of overloads)."""
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = node
    return members


def stub_overloads(cls_node, name):
    """Every definition of the member `name`: one, or each of its overloads."""
    return [n for n in cls_node.body if isinstance(n, ast.FunctionDef) and n.name == name]


def runtime_members(cls):
    return {n for n in vars(cls) if not n.startswith("__")}


def stub_parameters(fn):
    """[(name, kind, default node or None)] of a stub function, without self/cls."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(p.arg, "positional", d) for p, d in zip(positional, defaults)]
    params += [(p.arg, "keyword", d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, "var_keyword", None))
    if params and params[0][0] in ("self", "cls"):
        params = params[1:]
    return params


def text_signature_parameters(text):
    """The same for a stored text signature such as "($self, ids, *, k=10)"."""
    text = text.replace("$self, ", "").replace("$self", "").replace("/, ", "").replace(", /", "")
    fn = ast.parse(f"def f{text}: pass").body[0]
    return stub_parameters(fn)


def literal(node):
    try:
        return ("literal", ast.literal_eval(node))
    except ValueError:
        return ("expression", ast.unparse(node))


def check_signature(where, stub_fn, text):
    stub = stub_parameters(stub_fn)
    runtime = text_signature_parameters(text)
    extra = EXTRA_PARAMETERS.get(where, [])
    assert [p[0] for p in stub] == [p[0] for p in runtime] + extra, where
    for (name, kind, default), (_, rkind, rdefault) in zip(stub, runtime):
        assert kind == rkind, f"{where}: {name} is {kind} in the stub, {rkind} in the module"
        assert (default is None) == (rdefault is None), f"{where}: default of {name}"
        if default is None or (isinstance(default, ast.Constant) and default.value is Ellipsis):
            continue
        # A default spelled out in the stub must be the module's own.
        assert literal(default) == literal(rdefault), f"{where}: default of {name}"


def test_module_names_match_both_ways():
    stub = set(stub_top_level()) - {"__all__"}
    runtime = set(tn.__all__)
    assert sorted(runtime - stub) == [], "registered but missing from the stub"
    assert sorted(stub - runtime) == [], "in the stub but not registered"


def test_kinds_match():
    for name, node in stub_top_level().items():
        if name == "__all__":
            continue
        value = getattr(tn, name)
        if isinstance(node, ast.ClassDef):
            assert isinstance(value, type), name
            bases = [ast.unparse(b) for b in node.bases] or ["object"]
            assert bases == [b.__name__ for b in value.__bases__], name
        elif isinstance(node, ast.FunctionDef):
            assert callable(value) and not isinstance(value, type), name
        elif isinstance(node, ast.AnnAssign):
            assert isinstance(value, int), name


CLASSES = [n for n in tn.__all__ if isinstance(getattr(tn, n), type)]


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_match_both_ways(name):
    node = stub_top_level()[name]
    stub = set(stub_members(node)) - {"__new__"}
    runtime = runtime_members(getattr(tn, name))
    assert sorted(runtime - stub) == [], f"{name}: members missing from the stub"
    assert sorted(stub - runtime) == [], f"{name}: stub members the class does not have"


@pytest.mark.parametrize("name", CLASSES)
def test_constructors_and_methods_take_the_stored_parameters(name):
    cls = getattr(tn, name)
    members = stub_members(stub_top_level()[name])
    constructible = cls.__text_signature__ is not None
    # A class without a stored text signature takes no constructor call
    # from user code (enumerations, status results, the handle).
    assert ("__new__" in members) == constructible, name
    if constructible:
        for node in stub_overloads(stub_top_level()[name], "__new__"):
            check_signature(f"{name}.__new__", node, cls.__text_signature__)
    for member, node in members.items():
        if member == "__new__" or not isinstance(node, ast.FunctionDef):
            continue
        if any(ast.unparse(d) == "property" for d in node.decorator_list):
            assert type(vars(cls)[member]).__name__ == "getset_descriptor", f"{name}.{member}"
            continue
        text = vars(cls)[member].__text_signature__
        assert text is not None, f"{name}.{member} has no stored signature"
        check_signature(f"{name}.{member}", node, text)


def test_functions_take_the_stored_parameters():
    for name, node in stub_top_level().items():
        if isinstance(node, ast.FunctionDef):
            check_signature(name, node, getattr(tn, name).__text_signature__)


def test_enumeration_constants_match():
    for name, node in stub_top_level().items():
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(tn, name)
        for member, sub in stub_members(node).items():
            if isinstance(sub, ast.AnnAssign):
                assert isinstance(vars(cls)[member], int), f"{name}.{member}"


def test_all_is_the_module_all():
    node = stub_top_level()["__all__"]
    assert isinstance(node, ast.Assign), "__all__ must be a literal list for star imports"
    assert ast.literal_eval(node.value) == tn.__all__, "__all__ differs from the module's"


def refuses_subclassing(cls):
    try:
        type("Sub", (cls,), {})
    except TypeError:
        return True
    return False


@pytest.mark.parametrize("name", CLASSES)
def test_final_exactly_where_the_module_refuses_subclassing(name):
    decorators = [ast.unparse(d) for d in stub_top_level()[name].decorator_list]
    refused = refuses_subclassing(getattr(tn, name))
    assert refused == (not getattr(tn, name).__flags__ & (1 << 10)), name  # Py_TPFLAGS_BASETYPE
    if refused:
        assert "final" in decorators, f"{name} refuses subclassing but is not @final"
    else:
        assert "final" not in decorators, f"{name} may be subclassed but is @final"


def constants():
    """(where, stub node, runtime value) of every module and class constant."""
    out = []
    for name, node in stub_top_level().items():
        if isinstance(node, ast.AnnAssign):
            out.append((name, node, getattr(tn, name)))
        elif isinstance(node, ast.ClassDef):
            for member, sub in stub_members(node).items():
                if isinstance(sub, ast.AnnAssign):
                    out.append((f"{name}.{member}", sub, vars(getattr(tn, name))[member]))
    return out


def test_constants_are_final_with_the_module_values():
    found = constants()
    assert found
    for where, node, value in found:
        assert ast.unparse(node.annotation) == "Final", f"{where} is not Final"
        assert node.value is not None and ast.literal_eval(node.value) == value, where


def docstring_holes(tree):
    """Where a docstring is missing or longer than one line: every class and
    function, and every public constant or alias, whose docstring is the
    string statement right after it."""
    holes = []

    def check_text(where, text):
        if not text or "\n" in text.strip():
            holes.append(where)

    def walk(body, prefix):
        for i, node in enumerate(body):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                check_text(prefix + node.name, ast.get_docstring(node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                name = targets[0].id
                if name.startswith("_"):
                    continue
                after = body[i + 1] if i + 1 < len(body) else None
                is_text = (isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                           and isinstance(after.value.value, str))
                check_text(prefix + name, after.value.value if is_text else None)

    walk(tree.body, "")
    return holes


def test_every_member_has_a_one_line_docstring():
    assert docstring_holes(stub_tree()) == []


# Statements type-checked together with mypy --strict after `from tarn_native
# import *`, and each run against the module: (statement, the mypy error
# code it must draw or None, the exception the module raises or None). A
# refused call is expected to draw its error, never silenced.
HEADER = """\
from collections import UserDict
from types import MappingProxyType

import numpy

import tarn_native as tn
from tarn_native import *

schema = CollectionSchema("c", fields=[FieldSchema("n", DataType.INT64, nullable=True)],
                          vectors=[VectorSchema("v", DataType.VECTOR_FP32, 2),
                                   VectorSchema("s", DataType.SPARSE_VECTOR_FP32)])
c = create_and_open(PATH, schema)
"""
CALLS = [
    # Typical calls.
    ('d = Doc("a", vectors={"v": [1.0, 2.0], "s": {"x": 1.5}}, '
     'fields={"n": 1, "tags": ["t"], "meta": {"k": [1, None]}})', None, None),
    ('Doc("a", score=numpy.float32(0.5), vectors={"v": (1, 2), "s": {"x": 1}})', None, None),
    ('Doc("a", vectors={"v": numpy.zeros(2, dtype=numpy.float32)})', None, None),
    ('dense = {"v": [1.0, 2.0]}; Doc("a", vectors=dense)', None, None),
    ('fields = {"n": 3, "tag": "x"}; Doc("a", fields=fields)', None, None),
    ('docs: DocList = [d, Doc("b", vectors={"v": [0.0, 1.0]}, fields={"n": 2})]', None, None),
    ('status: Status = c.insert(docs); assert status.ok()', None, None),
    ('hits: list[Doc] = c.query(Query("v", vector=numpy.ones(2)), topk=numpy.int64(1), '
     'output_fields=["n"])', None, None),
    ('c.query([Query("v", vector=[1.0, 0.0]), Query("s", sparse_vector={"x": 1})], '
     'reranker=WeightedReRanker(range(2)))', None, None),
    ('Query("v", filter={"n": 1}, param=HnswQueryParam(ef=10, '
     'extra_params={"prefetch_lines": numpy.int32(2)}))', None, None),
    ('got: dict[str, Doc] = c.fetch(("a", "b")); n: int = c.count()', None, None),
    ('code: int = DataType.VECTOR_FP32 + MetricType.L2 + StatusCode.OK + DISKANN_PLUGIN_OK',
     None, None),
    # Calls the module refuses.
    ('Doc("a", vectors={"v": "ab"})', "dict-item", ValueError),
    ('Query("v", vector="ab")', "arg-type", TypeError),
    ('WeightedReRanker("ab")', "arg-type", TypeError),
    ('c.delete("ab")', "arg-type", TypeError),
    ('Doc("a", fields=MappingProxyType({"n": 1}))', "call-overload", TypeError),
    ('Doc("a", vectors={"s": MappingProxyType({"x": 1.0})})', "dict-item", ValueError),
    ('Query("v", filter=UserDict({"n": 1}))', "arg-type", TypeError),
    ('Query("v", sparse_vector=MappingProxyType({"x": 1.0}))', "arg-type", TypeError),
    ('HnswQueryParam(extra_params=MappingProxyType({"a": 1}))', "arg-type", TypeError),
    ('c.query(Query("v", vector=[1.0, 0.0]), topk=1.5)', "arg-type", TypeError),
    ("class Sub(Doc): pass", "misc", TypeError),
]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for the module's mypy runs: each stub is checked anew, the
    standard library and numpy only once."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_errors(stub, tmp_path, cache):
    """{call index: [error codes]} of mypy --strict on HEADER and CALLS beside `stub`."""
    shutil.copy(stub, tmp_path / "tarn_native.pyi")
    source = 'PATH = "c"\n' + HEADER + "".join(call + "\n" for call, _, _ in CALLS)
    (tmp_path / "usage.py").write_text(source, encoding="utf-8")
    out, err, _ = mypy.api.run(["--strict", "--cache-dir", str(cache), str(tmp_path / "usage.py")])
    assert err == "", err
    errors = {}
    for line in out.splitlines():
        m = re.match(r".*usage\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            # Line 1 holds PATH, then HEADER, then one line per call.
            errors.setdefault(int(m.group(1)) - 2 - HEADER.count("\n"), []).append(m.group(2))
        else:
            assert ": note: " in line or line.startswith(("Found ", "Success")), line
    return errors


def check_mypy(stub, tmp_path, cache):
    """Each call of CALLS draws exactly its error code from mypy, or none."""
    errors = mypy_errors(stub, tmp_path, cache)
    assert errors == {i: [code] for i, (_, code, _) in enumerate(CALLS) if code is not None}


def test_mypy_accepts_typical_calls_and_refuses_what_the_module_refuses(tmp_path, mypy_cache):
    check_mypy(STUB, tmp_path, mypy_cache)


def test_the_calls_do_what_the_module_does(tmp_path):
    namespace = {"PATH": str(tmp_path / "c")}
    exec(HEADER, namespace)
    try:
        for call, _, exc in CALLS:
            if exc is None:
                exec(call, namespace)
            else:
                with pytest.raises(exc):
                    exec(call, namespace)
    finally:
        tn.destroy(namespace["PATH"])


# The checks themselves must notice a stub that drifted from the module.
DRIFTS = [
    ("an extra class", lambda s: s + "class Extra:\n    pass\n",
     test_module_names_match_both_ways, "not registered"),
    ("a missing method", lambda s: s.replace(
        "    def count_status(self) -> StatusWithCount:\n"
        '        """count, with a failure reported in the status instead of raised."""\n', ""),
     lambda: test_class_members_match_both_ways("Collection"), "missing from the stub"),
    ("a renamed parameter", lambda s: s.replace("def get(self, id: str)", "def get(self, key: str)"),
     lambda: test_constructors_and_methods_take_the_stored_parameters("Collection"), "get"),
    ("a wrong default", lambda s: s.replace(
        'def create_and_open(path: str, schema: CollectionSchema, option: CollectionOption | None = None,\n'
        '                    durability_mode: str = "always"',
        'def create_and_open(path: str, schema: CollectionSchema, option: CollectionOption | None = None,\n'
        '                    durability_mode: str = "manual"'),
     test_functions_take_the_stored_parameters, "create_and_open: default of durability_mode"),
    ("a renamed parameter of one overload", lambda s: s.replace(
        "def __new__(cls, id: str, score: _Float | None = None, vectors: dict[str, _V]",
        "def __new__(cls, key: str, score: _Float | None = None, vectors: dict[str, _V]"),
     lambda: test_constructors_and_methods_take_the_stored_parameters("Doc"), "Doc.__new__"),
    ("__all__ out of order", lambda s: s.replace('    "open",\n    "create_and_open_status",\n',
                                                 '    "create_and_open_status",\n    "open",\n'),
     test_all_is_the_module_all, "__all__ differs"),
    ("a final class that may be subclassed", lambda s: s.replace("class Query:", "@final\nclass Query:"),
     lambda: test_final_exactly_where_the_module_refuses_subclassing("Query"), "is @final"),
    ("a class that refuses subclassing without final",
     lambda s: s.replace("@final\nclass Doc:", "class Doc:"),
     lambda: test_final_exactly_where_the_module_refuses_subclassing("Doc"), "is not @final"),
    ("a constant that is not Final", lambda s: s.replace("    L2: Final = 1\n", "    L2: int = 1\n"),
     test_constants_are_final_with_the_module_values, "MetricType.L2 is not Final"),
    ("a constant with another value", lambda s: s.replace("    L2: Final = 1\n", "    L2: Final = 2\n"),
     test_constants_are_final_with_the_module_values, "MetricType.L2"),
    ("a member without docstring", lambda s: s.replace('        """Whether the query has an id."""\n',
                                                       "        ...\n"),
     test_every_member_has_a_one_line_docstring, "Query.has_id"),
    ("a constant without docstring", lambda s: s.replace('"""The DiskANN runtime is active."""\n', ""),
     test_every_member_has_a_one_line_docstring, "DISKANN_PLUGIN_OK"),
]


@pytest.mark.parametrize("label, edit, check, text", DRIFTS, ids=[d[0] for d in DRIFTS])
def test_drift_is_caught(monkeypatch, tmp_path, label, edit, check, text):
    with open(STUB, encoding="utf-8") as f:
        original = f.read()
    drifted = edit(original)
    assert drifted != original, label
    path = tmp_path / "tarn_native.pyi"
    path.write_text(drifted, encoding="utf-8")
    monkeypatch.setitem(globals(), "STUB", str(path))
    with pytest.raises(AssertionError, match=re.escape(text)):
        check()


# A stub that lets a str through as a dense vector or as a list of ids, or
# takes a Mapping where the module wants a dict, lets that call through mypy:
# (label, stub text, loose text, the call no longer refused).
LOOSE_STUBS = [
    ("Any as a dense vector", "class _DenseIn(Protocol):",
     "_DenseIn: TypeAlias = Any\nclass _Unused(Protocol):", 'Query("v", vector="ab")'),
    ("a Mapping for fields", "fields: dict[str, Any] | None = None) -> Doc:",
     "fields: Mapping[str, Any] | None = None) -> Doc:",
     'Doc("a", fields=MappingProxyType({"n": 1}))'),
    ("a Sequence of ids", "def delete(self, ids: _StrList)", "def delete(self, ids: Sequence[str])",
     'c.delete("ab")'),
]


@pytest.mark.parametrize("label, old, new, call", LOOSE_STUBS, ids=[s[0] for s in LOOSE_STUBS])
def test_loose_stub_is_caught(tmp_path, mypy_cache, label, old, new, call):
    with open(STUB, encoding="utf-8") as f:
        original = f.read()
    loose = original.replace(old, new).replace(
        "from collections.abc import Callable, Sequence",
        "from collections.abc import Callable, Mapping, Sequence")
    assert new in loose and old not in loose, label
    stub = tmp_path / "loose.pyi"
    stub.write_text(loose, encoding="utf-8")
    (tmp_path / "check").mkdir()
    errors = mypy_errors(stub, tmp_path / "check", mypy_cache)
    assert [c[0] for c in CALLS].index(call) not in errors

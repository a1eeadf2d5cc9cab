"""The type stub tarn_native.pyi against the built module: the same public
names (module level and in every class), and for every function, method
and constructor with a stored text signature the same parameters, in the
same order and kinds, with the same literal defaults."""

import ast
import os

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
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = node
    return members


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
        check_signature(f"{name}.__new__", members["__new__"], cls.__text_signature__)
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


# The checks themselves must notice a stub that drifted from the module.
DRIFTS = [
    ("an extra class", lambda s: s + "class Extra:\n    pass\n",
     test_module_names_match_both_ways, "not registered"),
    ("a missing method", lambda s: s.replace("    def count_status(self) -> StatusWithCount: ...\n", ""),
     lambda: test_class_members_match_both_ways("Collection"), "missing from the stub"),
    ("a renamed parameter", lambda s: s.replace("def get(self, id: str)", "def get(self, key: str)"),
     lambda: test_constructors_and_methods_take_the_stored_parameters("Collection"), "get"),
    ("a wrong default", lambda s: s.replace('durability_mode: str = "always", checkpoint_interval: int = 100,\n'
                                            '                    max_wal_ops', 'durability_mode: str = "manual", '
                                            'checkpoint_interval: int = 100,\n                    max_wal_ops'),
     test_functions_take_the_stored_parameters, "create_and_open: default of durability_mode"),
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
    with pytest.raises(AssertionError, match=text):
        check()

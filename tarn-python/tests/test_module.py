"""Import-time face of tarn_native: registration order, hello, constants,
class flags, re-import and the one-interpreter rule."""

import subprocess
import sys
import textwrap

import pytest

import tarn_native

# Every name the module registers, in registration order: functions,
# constants, classes, then the DocList alias.
REGISTRATION_ORDER = [
    "hello", "create_and_open", "open", "create_and_open_status", "open_status", "destroy",
    "destroy_status", "init", "get_config", "require_module", "set_default_jieba_dict_dir",
    "get_default_jieba_dict_dir", "load_diskann_plugin", "is_diskann_plugin_loaded",
    "is_libaio_available",
    "DISKANN_PLUGIN_OK", "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM", "DISKANN_PLUGIN_LIBAIO_MISSING",
    "DISKANN_PLUGIN_DLOPEN_FAILED",
    "DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType",
    "InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam", "HnswQueryParam",
    "IVFQueryParam", "FtsIndexParam", "FtsQueryParam", "DiskAnnIndexParam", "DiskAnnQueryParam",
    "VamanaIndexParam", "VamanaQueryParam", "HnswRabitqIndexParam", "HnswRabitqQueryParam",
    "Doc", "FieldSchema", "VectorSchema", "CollectionSchema", "CollectionOption", "IndexOption",
    "OptimizeOption", "AddColumnOption", "AlterColumnOption", "CollectionStats", "StatusCode",
    "Status", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc", "StatusWithCount",
    "StatusWithStats", "Collection", "Fts", "Query", "VectorQuery", "ReRanker", "RrfReRanker",
    "WeightedReRanker", "CallbackReRanker",
    "DocList",
]

ENUM_CLASSES = ["DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType"]
NO_CONSTRUCTOR = ENUM_CLASSES + [
    "StatusCode", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc", "StatusWithCount",
    "StatusWithStats", "Collection",
]
# The classes registered so far (the collection service adds the rest).
CLASSES = [n for n in REGISTRATION_ORDER if isinstance(getattr(tarn_native, n, None), type)]
SUBCLASSABLE = {"Query", "ReRanker"}
BASES = {"VectorQuery": "Query", "RrfReRanker": "ReRanker", "WeightedReRanker": "ReRanker",
         "CallbackReRanker": "ReRanker"}


def test_all_follows_registration_order():
    registered = tarn_native.__all__
    assert len(registered) == len(set(registered))
    # Whatever is registered so far appears in the fixed order, and nothing else.
    assert registered == [n for n in REGISTRATION_ORDER if n in set(registered)]
    object_model = REGISTRATION_ORDER[19:57] + ["Fts", "Query", "VectorQuery", "DocList"]
    for name in [*REGISTRATION_ORDER[:15], "DISKANN_PLUGIN_OK", "DISKANN_PLUGIN_DLOPEN_FAILED",
                 *object_model]:
        assert name in registered
    for name in registered:
        value = getattr(tarn_native, name)
        if isinstance(value, type):
            assert value.__name__ == name


def test_module_identity():
    assert tarn_native.__name__ == "tarn_native"
    assert tarn_native.__doc__ == "Module initialization for `tarn_native` Python extension."


def test_hello():
    assert tarn_native.hello() == "hello from tarn-core"
    assert tarn_native.hello.__text_signature__ == "()"
    assert tarn_native.hello.__doc__ == "Basic health check helper."
    assert tarn_native.hello.__module__ == "tarn_native"


@pytest.mark.parametrize("call", [lambda f: f(1), lambda f: f(None), lambda f: f(x=1)])
def test_hello_takes_no_arguments(call):
    with pytest.raises(TypeError):
        call(tarn_native.hello)


def test_constants():
    values = {name: getattr(tarn_native, name) for name in REGISTRATION_ORDER[15:19]}
    assert values == {
        "DISKANN_PLUGIN_OK": 0,
        "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM": -1,
        "DISKANN_PLUGIN_LIBAIO_MISSING": -2,
        "DISKANN_PLUGIN_DLOPEN_FAILED": -3,
    }
    assert all(type(v) is int for v in values.values())


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_creation(name):
    cls = getattr(tarn_native, name)
    message = f"No constructor defined for {name}"
    with pytest.raises(TypeError, match=f"^{message}$"):
        cls()
    with pytest.raises(TypeError, match=f"^{message}$"):
        cls(1, key=2)
    with pytest.raises(TypeError, match=f"^{message}$"):
        cls.__new__(cls)
    # object.__new__ is refused by the interpreter itself.
    with pytest.raises(TypeError):
        object.__new__(cls)


@pytest.mark.parametrize("name", CLASSES)
def test_only_the_promised_classes_can_be_subclassed(name):
    base = getattr(tarn_native, name)
    if name in SUBCLASSABLE:
        assert issubclass(type("Derived", (base,), {}), base)
    else:
        with pytest.raises(TypeError):
            type("Derived", (base,), {})


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity(name):
    cls = getattr(tarn_native, name)
    assert cls.__module__ == "tarn_native"
    assert cls.__qualname__ == name
    base = getattr(tarn_native, BASES[name]) if name in BASES else object
    assert cls.__bases__ == (base,)


def test_doc_list_alias():
    assert tarn_native.DocList == list[tarn_native.Doc]
    assert tarn_native.__all__[-1] == "DocList"


def test_reimport_returns_the_same_module_and_classes():
    before = tarn_native
    classes = {name: getattr(before, name) for name in CLASSES}
    del sys.modules["tarn_native"]
    try:
        import tarn_native as again
    finally:
        sys.modules["tarn_native"] = before
    assert again is before
    assert again.__all__ == before.__all__
    for name, cls in classes.items():
        assert getattr(again, name) is cls


def run_python(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=60)


def test_second_interpreter_is_refused():
    # In a child process so that a fault cannot take the test run down with it.
    result = run_python("""
        import _xxsubinterpreters as si
        import tarn_native
        interp = si.create()
        try:
            si.run_string(interp, "import tarn_native")
        except si.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        # The owning interpreter keeps working.
        print(tarn_native.hello())
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused:") and "ImportError" in lines[0], result.stdout
    assert lines[1] == "hello from tarn-core"


def test_first_importer_owns_the_module():
    # A sub-interpreter that imports first owns it; the main one is then refused.
    result = run_python("""
        import _xxsubinterpreters as si
        interp = si.create()
        si.run_string(interp, "import tarn_native; assert tarn_native.hello()")
        try:
            import tarn_native
        except ImportError as e:
            print("refused")
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"


@pytest.mark.parametrize("name", CLASSES)
def test_signatures_are_introspectable(name):
    import inspect
    import pydoc

    cls = getattr(tarn_native, name)
    if cls.__text_signature__ is not None:
        params = inspect.signature(cls).parameters
        assert list(params) == [p.strip("$").split("=")[0].strip()
                                for p in cls.__text_signature__.strip("()").split(", ") if p]
    for attr, value in vars(cls).items():
        if not attr.startswith("__") and callable(value):
            # Stored as "name($self, ...)" it reads as (self, ...); several
            # Collection methods are stored without $self and read as stored.
            # A default written as a call (option=IndexOption()) is beyond
            # what inspect evaluates; pydoc still shows the stored text.
            stored = value.__text_signature__
            if "()" in stored[1:]:
                continue
            expected = "(self" if stored.startswith("($self") else stored.split(",")[0].rstrip(")")
            assert str(inspect.signature(value)).startswith(expected)
    assert name in pydoc.render_doc(cls)


def test_works_without_numpy():
    # numpy is only a test and benchmark dependency: with it unimportable the
    # module imports and converts as usual, and never tries to load it.
    result = run_python("""
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import tarn_native as tn
        d = tn.Doc("a", vectors={"v": [1.0, 2.0], "s": {"k": 1.0}}, fields={"x": [1, None]})
        q = tn.Query("v", vector=(0.5,), param=tn.HnswQueryParam(is_linear=True))
        print(d.vector("v"), d.field("x"), q.vector, tn.IVFIndexParam(use_soar=False).use_soar)
        print(sys.modules["numpy"])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[1.0, 2.0] [1, None] [0.5] False", "None"]

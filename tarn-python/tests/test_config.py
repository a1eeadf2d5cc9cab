"""init, get_config, require_module, the segmenter dictionary and the DiskANN
runtime functions. Process-wide state is checked in fresh processes."""

import pytest

import tarn_native as tn
from conftest import run_python

SIGNATURES = [
    ("init", "(**kwargs)"), ("get_config", "()"),
    ("require_module", "(module_name, install_hint='')"),
    ("set_default_jieba_dict_dir", "(path)"), ("get_default_jieba_dict_dir", "()"),
    ("load_diskann_plugin", "(path='')"), ("is_diskann_plugin_loaded", "()"),
    ("is_libaio_available", "()"),
]


@pytest.mark.parametrize("name,sig", SIGNATURES)
def test_signatures(name, sig):
    assert getattr(tn, name).__text_signature__ == sig


def check(source):
    result = run_python(source)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_init_and_get_config():
    check("""
        import threading, warnings, tarn_native as tn
        from tarn_native import init, get_config
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            init(query_threads=4, memory_limit_mb=512, foo="bar")
        assert get_config() == {"query_threads": 4, "memory_limit_mb": 512, "foo": "bar"}
        base = threading.active_count()
        init(query_threads=8)  # the pool exists: nothing changes
        assert get_config() == {"query_threads": 8}
        assert threading.active_count() == base
        init()
        assert get_config() == {}
        try:
            init(a=1, b=(1, 2), c=3)
        except ValueError as e:
            assert str(e) == "unsupported field value type; use JSON-like values"
        assert get_config() == {"a": 1}
        try:
            init(1)
        except TypeError:
            pass
        else:
            raise AssertionError("positional argument accepted")
        for order in (("log_level", "log_type"), ("log_type", "log_level")):
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                init(**{k: 0 for k in order})
            assert len(w) == 1 and w[0].category is UserWarning
            assert str(w[0].message) == (
                "tarn.init(): the following parameters are accepted but not yet applied in "
                "tarn-native: %s. They are stored for inspection via get_config() only."
                % ", ".join(order))
        # A warning turned into an error is raised after the configuration is stored.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                init(log_level=1, x=2)
            except UserWarning:
                pass
        assert get_config() == {"log_level": 1, "x": 2}
        # The warning may call back into the configuration.
        def hook(*args, **kwargs):
            assert get_config() == {"log_type": 3}
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = hook
            init(log_type=3)
    """)


@pytest.mark.parametrize("value,threads", [(2, 2), (0, None), (-1, None), (2.0, None)])
def test_query_threads_sizes_the_pool_once(value, threads):
    # Worker threads are not Python threads: they are counted through /proc.
    out = check("""
        import os, tarn_native as tn
        before = len(os.listdir("/proc/self/task"))
        tn.init(query_threads=%r)
        print(len(os.listdir("/proc/self/task")) - before)
    """ % value)
    assert int(out) == (threads or 0)


def test_require_module():
    assert tn.require_module("json") is None
    with pytest.raises(ImportError) as e:
        tn.require_module("no_such_module_xyz", "the xyz package")
    assert str(e.value) == ("'no_such_module_xyz' is required but not installed. "
                            "Install it with: the xyz package")
    for name in ("no_such_module_xyz", ""):
        with pytest.raises(ImportError) as e:
            tn.require_module(name)
        assert str(e.value) == "'%s' is required but not installed." % name
    with pytest.raises(TypeError, match="argument 'module_name'"):
        tn.require_module(5)
    with pytest.raises(TypeError, match="argument 'install_hint'"):
        tn.require_module("json", None)


def test_jieba_dictionary_directory(tmp_path):
    out = check("""
        import tarn_native as tn
        print(tn.get_default_jieba_dict_dir())
        try:
            tn.set_default_jieba_dict_dir(%r)
        except ValueError as e:
            print(str(e).startswith("cannot open jieba dict at "))
        open(%r, "w").write("\\u4e2d\\u6587 10 n\\n")
        tn.set_default_jieba_dict_dir(%r)
        print(tn.get_default_jieba_dict_dir())
    """ % (str(tmp_path / "none"), str(tmp_path / "dict.txt"), str(tmp_path)))
    assert out.split("\n")[:3] == ["None", "True", str(tmp_path)]


def test_diskann_runtime_functions():
    out = check("""
        import tarn_native as tn
        print(tn.is_diskann_plugin_loaded())
        try:
            tn.load_diskann_plugin(5)
        except TypeError:
            print(tn.is_diskann_plugin_loaded())
        print(tn.load_diskann_plugin(), tn.load_diskann_plugin("/any/path"),
              tn.load_diskann_plugin(path=""), tn.is_diskann_plugin_loaded(),
              tn.is_libaio_available(), tn.DISKANN_PLUGIN_OK)
    """)
    assert out.split("\n")[:3] == ["False", "False", "0 0 0 True True 0"]

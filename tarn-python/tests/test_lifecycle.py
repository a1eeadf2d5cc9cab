"""open, create_and_open and destroy: arguments, the registry of open
collections, and the process lock between real processes."""

import os
import time

import pytest

import tarn_native as tn
from conftest import doc, run_python, small_schema

OPEN_SIG = ("(path, option=CollectionOption(), reload=False, durability_mode='always', "
            "checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)")
CREATE_SIG = ("(path, schema, option=None, durability_mode='always', checkpoint_interval=100, "
              "max_wal_ops=None, max_wal_bytes=None)")


@pytest.mark.parametrize("name,sig", [
    ("open", OPEN_SIG), ("open_status", OPEN_SIG), ("create_and_open", CREATE_SIG),
    ("create_and_open_status", CREATE_SIG), ("destroy", "(path)"), ("destroy_status", "(path)"),
])
def test_signatures(name, sig):
    f = getattr(tn, name)
    assert f.__text_signature__ == sig
    assert f.__doc__ is None


@pytest.mark.parametrize("call,exc,text", [
    (lambda p: tn.open(p, durability_mode="Always"), ValueError,
     "durability_mode must be one of: always, interval, manual"),
    (lambda p: tn.create_and_open(p, small_schema(), durability_mode=""), ValueError,
     "durability_mode must be one of: always, interval, manual"),
    (lambda p: tn.open(""), ValueError, "Path must not be empty"),
    (lambda p: tn.open(p + "\0x"), ValueError, "Path must not contain a NUL character"),
    (lambda p: tn.destroy(""), ValueError, "Path must not be empty"),
])
def test_refused_before_any_file_is_touched(path, call, exc, text):
    with pytest.raises(exc) as e:
        call(path)
    assert str(e.value) == text
    assert not os.path.exists(path)


@pytest.mark.parametrize("call,text", [
    (lambda p: tn.open(p, None, None), "argument 'reload'"),
    (lambda p: tn.open(p, checkpoint_interval=None), "argument 'checkpoint_interval'"),
    (lambda p: tn.open(p, option=tn.IndexOption()),
     "argument 'option': expected CollectionOption, got tarn_native.IndexOption"),
    (lambda p: tn.create_and_open(p, None), "argument 'schema'"),
    (lambda p: tn.open_status(p, max_wal_ops="5"), "argument 'max_wal_ops'"),
    (lambda p: tn.destroy_status(b"x"), "argument 'path'"),
])
def test_conversion_errors_raise_in_the_status_forms_too(path, call, text):
    with pytest.raises(TypeError, match=text):
        call(path)


def test_status_forms(path):
    missing = tn.open_status(path)
    assert missing.status.code == 1 and missing.status.message.startswith("FileNotFoundError: ")
    assert missing.collection is None
    assert os.path.exists(os.path.join(path, "tarn.lock"))  # the lock came first
    made = tn.create_and_open_status(path, small_schema())
    assert made.status.ok() and made.collection.count() == 0
    assert tn.destroy_status(path).ok()
    assert tn.destroy_status(path).ok()  # nothing to destroy
    with pytest.raises(OverflowError):
        tn.open(path, checkpoint_interval=-1)


def test_registry_reuse_and_reload(path):
    a = tn.create_and_open(path, small_schema())
    a.upsert([doc("x", 1)])
    b = tn.open(path)
    assert b.get("x").field("n") == 1
    a.flush()
    with open(os.path.join(path, "docs.json"), "w") as f:
        f.write("[]")
    assert tn.open(path).count() == 1  # reused without reading the disk
    fresh = tn.open(path, reload=True)
    assert fresh.count() == 0
    # The handles of the replaced collection keep reading but may not write.
    assert a.count() == 1
    assert a.upsert([doc("y")]).message == "RuntimeError: collection was reopened: " + path
    with pytest.raises(RuntimeError, match="^collection was reopened: "):
        b.flush()
    tn.destroy(path)


def test_create_over_an_existing_collection_and_segment_files(path):
    c = tn.create_and_open(path, small_schema(), tn.CollectionOption(segment_num=4))
    assert sorted(f for f in os.listdir(path) if f.startswith("docs")) == [
        "docs-0.json", "docs-1.json", "docs-2.json", "docs-3.json"]
    c.upsert([doc("a")])
    del c
    other = tn.CollectionSchema("other")
    again = tn.create_and_open(path, other)
    assert again.schema.name == "small" and again.count() == 1
    tn.open(path).flush()  # a later open sets the segment count to 0
    assert "docs.json" in os.listdir(path) and "docs-0.json" not in os.listdir(path)
    tn.destroy(path)


def test_read_only_create_takes_the_lock_and_writes_the_directory(path):
    c = tn.create_and_open(path, small_schema(), tn.CollectionOption(read_only=True))
    assert os.path.exists(os.path.join(path, "schema.json"))
    assert c.upsert([doc("a")]).code == 3
    tn.destroy(path)


def test_readers_and_writers_in_one_process(path):
    w = tn.create_and_open(path, small_schema())
    r = tn.open(path, tn.CollectionOption(read_only=True))  # shares the writer's lock
    w.upsert([doc("a")])
    assert r.get("a") is not None
    del w, r
    r = tn.open(path, tn.CollectionOption(read_only=True))
    with pytest.raises(ValueError) as e:
        tn.open(path)
    assert str(e.value) == (
        'Collection at "%s" is already open as read-only in this process. Close all read-only '
        'handles before opening for writing.' % path)
    del r
    assert tn.open(path).count() == 1
    # Another path string for the directory is another key: its lock is refused.
    keep = tn.open(path)
    with pytest.raises(ValueError, match="is already open by another process"):
        tn.open(path + "/")
    del keep
    tn.destroy(path)


# A child process that opens the collection and keeps it open until told to
# stop (a line on standard input), after printing "ready".
HOLDER = """
    import sys, tarn_native as tn
    path, read_only = sys.argv[1], sys.argv[2] == "ro"
    c = tn.open(path, tn.CollectionOption(read_only=read_only))
    print("ready", flush=True)
    sys.stdin.readline()
"""


def holder(path, mode):
    import subprocess
    import sys
    import textwrap
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), path, mode],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def release(p):
    p.stdin.write("\n")
    p.stdin.flush()
    assert p.wait(timeout=60) == 0


def test_process_lock_between_processes(path):
    tn.create_and_open(path, small_schema()).upsert([doc("a")])
    # The handle above is gone, so this process holds no lock.
    w = holder(path, "rw")
    try:
        for opener, text in [
            (lambda: tn.open(path), "is already open by another process (flock error: "
                                    "Resource temporarily unavailable (os error 11)). "
                                    "Close all other processes before reopening."),
            (lambda: tn.open(path, tn.CollectionOption(read_only=True)),
             "is locked for writing by another process (flock error: lock acquisition failed "
             "because the operation would block). Wait for the writer to finish before reading."),
        ]:
            with pytest.raises(ValueError) as e:
                opener()
            assert str(e.value) == 'Collection at "%s" %s' % (path, text)
        status = tn.open_status(path)
        assert status.status.code == 3 and status.collection is None
    finally:
        release(w)
    r1, r2 = holder(path, "ro"), holder(path, "ro")  # readers share
    try:
        mine = tn.open(path, tn.CollectionOption(read_only=True))
        assert mine.count() == 1
        with pytest.raises(ValueError, match="is already open by another process"):
            tn.open(path + "/.")  # a writer of another key meets the readers
    finally:
        release(r1)
        release(r2)
    tn.destroy(path)


def test_open_after_another_process_wrote_sees_its_writes(path):
    c = tn.create_and_open(path, small_schema())
    c.upsert([doc("a", 1)])
    del c  # lock released; the collection stays registered in this process
    for flush in (False, True):
        result = run_python("""
            import sys, tarn_native as tn
            c = tn.open(sys.argv[1])
            n = c.get("a").field("n")
            assert c.upsert([tn.Doc("a", vectors={"v": [1, 2, 3, 4]}, fields={"n": n + 1})]).ok()
            if sys.argv[2] == "flush":
                c.flush()
        """, path, "flush" if flush else "log")
        assert result.returncode == 0, result.stderr
        c = tn.open(path)
        assert c.get("a").field("n") == (3 if flush else 2)
        del c
    tn.destroy(path)


def test_reader_process_during_writes(path):
    # The writer process appends while holding the lock; a reader process can
    # not open the directory then, and after the writer exits it sees every
    # write the writer acknowledged.
    result = run_python("""
        import subprocess, sys, textwrap, tarn_native as tn
        path = sys.argv[1]
        schema = tn.CollectionSchema("s", fields=[tn.FieldSchema("n", tn.DataType.INT64)])
        c = tn.create_and_open(path, schema, durability_mode="interval", checkpoint_interval=7)
        reader = textwrap.dedent('''
            import sys, tarn_native as tn
            r = tn.open_status(sys.argv[1], tn.CollectionOption(read_only=True))
            print(r.status.code, r.status.message.split(" by ")[0])
        ''')
        for i in range(20):
            assert c.insert([tn.Doc(str(i), fields={"n": i})]).ok()
            if i % 10 == 0:
                out = subprocess.run([sys.executable, "-c", reader, path], text=True,
                                     capture_output=True).stdout.strip()
                assert out == '3 ValueError: Collection at "%s" is locked for writing' % path, out
        print("acked", c.count())
    """, path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "acked 20"
    r = tn.open(path, tn.CollectionOption(read_only=True))
    assert sorted(int(i) for i in r.fetch([str(i) for i in range(20)])) == list(range(20))
    del r
    tn.destroy(path)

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
    # Another spelling of the directory opens the same collection.
    keep = tn.open(path)
    again = tn.open(path + "/")
    assert again.path == path + "/"
    assert again.upsert([doc("b")]).ok()
    assert keep.get("b") is not None
    del keep, again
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
        del mine
        with pytest.raises(ValueError, match="is already open by another process"):
            tn.open(path + "/.")  # a writer meets the other processes' readers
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


# One directory is one collection, whatever names it and whichever process
# holds it.

@pytest.mark.parametrize("spelling", ["./c", "c/", "absolute", "link"])
def test_destroy_under_another_spelling_retires_the_collection(tmp_path, monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    h = tn.create_and_open("c", small_schema())
    assert h.insert([doc("a")]).ok()
    if spelling == "link":
        os.symlink(tmp_path / "c", "link")
    tn.destroy(str(tmp_path / "c") if spelling == "absolute" else spelling)
    status = h.insert([doc("b")])
    assert (status.code, status.message) == (8, "RuntimeError: collection was destroyed: c")
    assert not os.path.lexists("c") and not os.path.lexists("link")
    assert h.count() == 1  # reads still answer


def test_a_relative_name_from_another_working_directory_is_another_collection(
        tmp_path, monkeypatch):
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
    monkeypatch.chdir(tmp_path / "a")
    first = tn.create_and_open("rel", small_schema())
    assert first.insert([doc("x")]).ok()
    monkeypatch.chdir(tmp_path / "b")
    with pytest.raises(FileNotFoundError):
        tn.open("rel")  # b/rel holds no collection
    second = tn.create_and_open("rel", small_schema())
    assert second.count() == 0
    assert second.insert([doc("y")]).ok()
    second.flush()
    first.flush()
    del first, second
    for d, ids in (("a", {"x"}), ("b", {"y"})):
        again = tn.open(str(tmp_path / d / "rel"), reload=True)
        assert set(again.fetch(["x", "y"])) == ids


def test_destroy_from_another_process(path):
    destroy = """
        import sys, tarn_native as tn
        try:
            tn.destroy(sys.argv[1])
            print("destroyed")
        except RuntimeError as e:
            print(e)
    """
    c = tn.create_and_open(path, small_schema())
    assert c.insert([doc("a")]).ok()
    for spelling in (path, path + "/"):
        result = run_python(destroy, spelling)
        assert result.stdout.strip() == (
            "failed to destroy collection: %s: open in another process" % spelling), result.stderr
    assert c.insert([doc("b")]).ok()
    c.flush()
    assert os.path.exists(os.path.join(path, "schema.json"))
    del c
    result = run_python(destroy, path)
    assert result.stdout.strip() == "destroyed", result.stderr
    assert not os.path.exists(path)


def test_writer_whose_directory_was_removed_and_made_again_writes_nothing(path):
    # Removed behind the writer's back, then made again by another process:
    # the writer's log append and checkpoint would land in the new
    # collection and prune the other process's acknowledged write.
    import shutil
    c = tn.create_and_open(path, small_schema())
    assert c.insert([doc("a")]).ok()
    shutil.rmtree(path)
    result = run_python("""
        import sys, tarn_native as tn
        schema = tn.CollectionSchema("other", fields=[tn.FieldSchema("n", tn.DataType.INT64)])
        assert tn.create_and_open(sys.argv[1], schema).insert([tn.Doc("b")]).ok()
    """, path)
    assert result.returncode == 0, result.stderr
    status = c.insert([doc("c")])
    assert (status.code, status.message) == (8, "RuntimeError: collection was destroyed: " + path)
    with pytest.raises(RuntimeError, match="^collection was destroyed: "):
        c.flush()
    del c
    assert set(tn.open(path, reload=True).fetch(["a", "b", "c"])) == {"b"}


# A child made by fork() (multiprocessing's default start method on Linux)
# inherits the parent's handles. The parent keeps the lock and writes on:
# what a child wrote through an inherited handle would be pruned by the
# parent's next checkpoint. Each step prints one line.
FORKED = """
    import gc, multiprocessing, os, subprocess, sys, tarn_native as tn
    path = sys.argv[1]
    schema = tn.CollectionSchema("s", fields=[tn.FieldSchema("n", tn.DataType.INT64)])
    c = tn.create_and_open(path, schema)
    assert c.insert([tn.Doc("a", fields={"n": 1})]).ok()

    def outcome(call):
        try:
            r = call()
        except Exception as e:
            return "%s: %s" % (type(e).__name__, str(e).split(" (flock error")[0])
        return r.message if isinstance(r, tn.Status) and not r.ok() else "ok"

    def write_in_worker(i):
        return outcome(lambda: c.insert([tn.Doc("w%d" % i, fields={"n": i})]))

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        lines = [outcome(lambda: c.insert([tn.Doc("b", fields={"n": 2})])),
                 outcome(c.flush),
                 outcome(lambda: c.create_index("n", tn.InvertIndexParam())),
                 outcome(lambda: c.delete_by_filter("n = 99")),  # a write, whatever matches
                 "reads %s" % c.get("a").field("n"),
                 outcome(lambda: tn.open(path)),
                 outcome(lambda: tn.open(path, tn.CollectionOption(read_only=True)))]
        del c  # the child's copy of the lock file closes
        gc.collect()
        os.write(w, "\\n".join(lines).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        print(f.read())
    os.waitpid(pid, 0)

    # The child's close left the parent's lock in force.
    other = subprocess.run([sys.executable, "-c", "import sys, tarn_native as tn; "
                            "print(tn.open_status(sys.argv[1]).status.code)", path],
                           capture_output=True, text=True)
    print("other process", other.stdout.strip())

    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(sorted(set(pool.map(write_in_worker, range(4)))))

    # A child that keeps every inherited descriptor does not hold the parent
    # out of its own directory once the parent dropped its handle.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    os.close(r)
    del c
    gc.collect()
    c = tn.open(path)
    print(outcome(lambda: c.insert([tn.Doc("c", fields={"n": 3})])))
    os.close(w)
    os.waitpid(pid, 0)

    # Once the parent let go, a child opens the directory for itself.
    del c
    gc.collect()
    pid = os.fork()
    if pid == 0:
        d = tn.open(path)
        os._exit(0 if d.insert([tn.Doc("d", fields={"n": 4})]).ok() else 1)
    print("child wrote", os.waitpid(pid, 0)[1] == 0)
    c = tn.open(path)
    c.flush()
    print(sorted(c.fetch(["a", "b", "c", "d", "w0", "w1", "w2", "w3"])))
"""


def test_forked_children_never_write_through_inherited_handles(path):
    result = run_python(FORKED, path)
    assert result.returncode == 0, result.stderr
    inherited = "RuntimeError: collection was opened in another process: " + path
    assert result.stdout.splitlines() == [
        inherited,
        inherited,
        inherited,
        inherited,
        "reads 1",
        'ValueError: Collection at "%s" is already open by another process' % path,
        'ValueError: Collection at "%s" is locked for writing by another process' % path,
        "other process 3",
        str([inherited]),
        "ok",
        "child wrote True",
        str(["a", "c", "d"]),
    ]


def test_many_collections_written_one_after_another_under_a_descriptor_limit(tmp_path):
    # Each collection ever written kept its log segment open: the process
    # ran out of descriptors after a few hundred. The directories go to
    # memory when the machine has /dev/shm, since every new collection
    # syncs its first files and 2,000 of them on a disk take a minute.
    import shutil
    import tempfile
    shm = "/dev/shm"
    root = tempfile.mkdtemp(dir=shm if os.access(shm, os.W_OK) else str(tmp_path))
    try:
        result = run_python("""
            import resource, sys, tarn_native as tn
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
            root = sys.argv[1]
            schema = tn.CollectionSchema("s", fields=[tn.FieldSchema("n", tn.DataType.INT64)])
            for i in range(2000):
                c = tn.create_and_open("%s/c%d" % (root, i), schema, durability_mode="manual")
                status = c.insert([tn.Doc("d", fields={"n": i})])
                assert status.ok(), (i, status.message)
                del c
            c = tn.open(root + "/c0")  # still registered, and takes writes again
            assert c.insert([tn.Doc("e", fields={"n": 0})]).ok()
            assert c.count() == 2
            print("done")
        """, root)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "done"
        assert len(os.listdir(root)) == 2000
    finally:
        shutil.rmtree(root)

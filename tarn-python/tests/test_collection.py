"""The Collection handle: its method table, the read methods, flush,
statistics, the write methods' results and the status twins."""

import gc
import os
import threading

import pytest

import tarn_native as tn
from conftest import doc, small_schema

# The class's methods in declared order with their stored signatures.
METHODS = [
    ("insert", "($self, docs)"), ("insert_status", "(docs)"),
    ("upsert", "($self, docs)"), ("upsert_status", "(docs)"),
    ("update", "($self, docs)"), ("update_status", "(docs)"),
    ("delete", "($self, ids)"), ("delete_status", "(ids)"),
    ("flush", "($self)"), ("flush_status", "()"),
    ("get", "($self, id)"), ("get_status", "(id)"),
    ("set_index_option", "($self, option)"), ("set_index_option_status", "(option)"),
    ("create_index", "(field_name, index_param, option=IndexOption())"),
    ("create_index_status", "(field_name, index_param, option=IndexOption())"),
    ("optimize", "($self, option)"), ("optimize_status", "(option)"),
    ("add_column", "(field_schema, expression='', option=AddColumnOption())"),
    ("add_column_status", "(field_schema, expression='', option=AddColumnOption())"),
    ("alter_column", "(old_name, new_name=None, field_schema=None, option=AlterColumnOption())"),
    ("alter_column_status",
     "(old_name, new_name=None, field_schema=None, option=AlterColumnOption())"),
    ("count", "($self)"), ("count_status", "()"),
    ("collect_stats", "($self)"), ("stats_status", "()"),
    ("query", "(queries=None, *, vectors=None, topk=10, filter=None, include_vector=False, "
              "output_fields=None, reranker=None)"),
    ("query_status", "(queries=None, *, vectors=None, topk=10, filter=None, include_vector=False, "
                     "output_fields=None, reranker=None)"),
    ("GroupByQuery", "(queries=None, *, vectors=None, group_field, group_topk=3, max_groups=0, "
                     "filter=None, include_vector=False, output_fields=None)"),
    ("fetch", "(ids, *, output_fields=None, include_vector=True)"),
    ("delete_by_filter", "(filter)"), ("delete_by_filter_status", "(filter)"),
    ("drop_index", "(field_name)"), ("drop_index_status", "(field_name)"),
    ("drop_column", "(field_name)"), ("drop_column_status", "(field_name)"),
    ("destroy", "()"), ("destroy_status", "()"),
]
DOCSTRINGS = {
    "create_index": "Creates (persists) an index on a target field/vector column.",
    "query": "Vector similarity search with optional filtering and re-ranking.",
    "fetch": "Retrieves documents by id, returning an id \u2192 `Doc` mapping.",
}


def test_method_table():
    declared = [(k, v.__text_signature__) for k, v in vars(tn.Collection).items()
                if not k.startswith("__") and callable(v)]
    assert declared == METHODS
    for name, _ in METHODS:
        assert getattr(tn.Collection, name).__doc__ == DOCSTRINGS.get(name)
    for prop in ["path", "option", "schema", "stats"]:
        assert isinstance(vars(tn.Collection)[prop], type(tn.Doc.id))
    assert tn.Collection.__doc__ == "Python-facing collection handle."
    with pytest.raises(TypeError, match="^No constructor defined for Collection$"):
        tn.Collection()


def test_get_fetch_count(coll):
    assert coll.insert([doc("a", 1, "x"), doc("b", 2), doc("a", 3)]).ok()
    assert coll.count() == 3  # a repeated id counts twice
    a = coll.get("a")
    assert (a.id, a.field("n"), a.vector("v")) == ("a", 1, [1.0, 2.0, 3.0, 1.0])
    assert coll.get("zz") is None
    found = coll.get_status("a")
    assert found.status.ok() and found.doc.id == "a"
    missing = coll.get_status("zz")
    assert (missing.status.code, missing.status.message, missing.doc) == (
        1, "document not found: zz", None)
    fetched = coll.fetch(["a", "a", "nope", "b"])
    assert sorted(fetched) == ["a", "b"]
    assert fetched["a"].vector("v") == [1.0, 2.0, 3.0, 1.0]  # vectors by default
    trimmed = coll.fetch(["a"], output_fields=["tag", "other"], include_vector=False)["a"]
    assert (trimmed.field_names(), trimmed.vector_names()) == (["tag"], [])
    assert coll.fetch(["a"], output_fields=[])["a"].field_names() == []
    assert coll.fetch([]) == {}
    counted = coll.count_status()
    assert (counted.status.code, counted.count) == (0, 3)


@pytest.mark.parametrize("call,text", [
    (lambda c: c.fetch("a"), "argument 'ids': a str is not taken as a sequence"),
    (lambda c: c.fetch([1]), "argument 'ids': expected a sequence of str, got an item of type int"),
    (lambda c: c.fetch(["a"], True), "fetch() takes at most 1 positional argument (2 given)"),
    (lambda c: c.fetch(["a"], include_vector=None), "argument 'include_vector'"),
    (lambda c: c.insert([tn.Doc("a"), "b"]),
     "argument 'docs': expected a sequence of Doc, got an item of type str"),
    (lambda c: c.insert_status("ab"), "argument 'docs': a str is not taken as a sequence"),
    (lambda c: c.delete_status(5), "argument 'ids': expected a sequence of str, got int"),
    (lambda c: c.get(1), "argument 'id'"),
    (lambda c: c.set_index_option(None), "argument 'option': expected IndexOption, got NoneType"),
    (lambda c: c.set_index_option_status(tn.OptimizeOption()), "argument 'option'"),
    (lambda c: c.count(1), "takes no arguments"),
    (lambda c: c.GroupByQuery(), "missing required keyword argument 'group_field'"),
    (lambda c: c.query(topk=-1), None),
])
def test_argument_errors_raise_in_both_forms(coll, call, text):
    with pytest.raises((TypeError, OverflowError)) as e:
        call(coll)
    if text is not None:
        assert text in str(e.value)


def test_write_results(coll):
    ok = coll.upsert([doc("a", 1)])
    assert (ok.code, ok.message) == (0, "")
    bad = coll.insert([doc("b"), tn.Doc("c", vectors={"v": [1.0]})])
    assert (bad.code, bad.message) == (
        3, "ValueError: vector dimension mismatch for doc 'c' field 'v': expected 4, got 1")
    assert coll.get("b") is None  # nothing of a refused call is applied
    assert coll.update([tn.Doc("a", fields={"tag": "t"})]).ok()
    assert (coll.get("a").field("n"), coll.get("a").field("tag")) == (1, "t")
    assert coll.delete(["a", "never"]).ok()
    assert coll.delete_status([]).ok()
    assert coll.insert_status([]).ok()
    assert coll.count() == 0
    assert coll.stats.wal_ops_since_checkpoint == 5  # the refused call is not counted


def test_written_vectors_outlive_the_docs_they_came_from(coll, path):
    # A write reads the floats of the Doc objects it is given without copying
    # them first; what it stores must not depend on those objects once they
    # are gone and their memory is reused.
    def docs(prefix, n, base):
        return [tn.Doc(f"{prefix}{i}", vectors={"v": [base + i, 1.0, 2.0, 3.0]})
                for i in range(n)]

    expected = {}
    for write, batch in [(coll.insert, docs("a", 40, 0.0)),
                         (coll.upsert, docs("a", 20, 100.0) + docs("b", 20, 200.0)),
                         (coll.update, docs("b", 10, 300.0))]:
        assert write(batch).ok()
        expected.update({d.id: d.vector("v") for d in batch})
        del batch
    gc.collect()
    junk = docs("x", 2000, -1.0)  # takes the freed memory
    for handle in [coll, tn.open(path, tn.CollectionOption(read_only=True))]:
        assert {i: handle.get(i).vector("v") for i in expected} == expected
    del junk


def test_delete_by_filter(coll):
    coll.insert([doc("a", 1), doc("a", 1), doc("b", 2)])
    ops = coll.stats.wal_ops_since_checkpoint
    assert coll.delete_by_filter_status("   ").count == 0
    assert coll.delete_by_filter_status("n = 99").count == 0
    assert coll.stats.wal_ops_since_checkpoint == ops  # nothing logged
    assert coll.delete_by_filter("n = 1") is None
    assert coll.count() == 1
    coll.insert([doc("c", 5), doc("c", 5)])
    assert coll.delete_by_filter_status("n = 5").count == 2  # one id, two documents
    bad = coll.delete_by_filter_status("n = ")
    assert bad.status.code == 3 and bad.count == 0
    with pytest.raises(ValueError, match="invalid filter"):
        coll.delete_by_filter("n = ")


def test_read_only_handle(coll, path):
    reader = tn.open(path, tn.CollectionOption(read_only=True))
    assert reader.upsert([doc("a")]).message == "ValueError: collection is read-only"
    # Validation comes first.
    assert reader.upsert([tn.Doc("a", vectors={"v": [1.0]})]).message.startswith(
        "ValueError: vector dimension mismatch")
    with pytest.raises(ValueError, match="^collection is read-only$"):
        reader.flush()
    assert reader.flush_status().message == "ValueError: collection is read-only"
    with pytest.raises(ValueError, match="^collection is read-only$"):
        reader.delete_by_filter("not a filter (")  # before the filter is read
    # The engine collection is shared: the writer's option is what both see.
    assert reader.option.read_only is False and coll.option.read_only is False


def test_flush_and_statistics(coll, path):
    coll.upsert([doc("a")])
    before = coll.collect_stats()
    assert (before.wal_ops_since_checkpoint, before.wal_active_seq) == (1, 1)
    assert before.wal_bytes_since_checkpoint == os.path.getsize(
        os.path.join(path, "wal-%020d.jsonl" % 1))
    other = tn.open(path)
    assert other.stats.wal_ops_since_checkpoint == 0  # counters are per handle
    assert coll.flush() is None
    after = coll.stats_status()
    assert after.status.ok()
    assert (after.stats.wal_ops_since_checkpoint, after.stats.wal_bytes_since_checkpoint) == (0, 0)
    assert after.stats.wal_checkpoint_seq == before.wal_active_seq
    assert coll.flush_status().ok()


def test_properties(coll, path):
    assert coll.path == path
    assert coll.schema.name == "small"
    assert [f.name for f in coll.schema.fields] == ["n", "tag"]
    opt = coll.option
    assert (opt.read_only, opt.enable_mmap, opt.segment_num) == (False, True, 0)
    tn.open(path, tn.CollectionOption(enable_mmap=False))
    assert coll.option.enable_mmap is False  # the reusing open changed the shared value


def test_set_index_option_needs_the_handle_alone(coll):
    assert coll.set_index_option(tn.IndexOption(concurrency=4)) is None
    assert coll.set_index_option_status(tn.IndexOption()).ok()
    # A call in progress on another thread (its write waits for the lock
    # another writer holds, without the interpreter lock).
    started = threading.Event()

    def writer():
        started.set()
        for _ in range(200):
            coll.upsert([doc("w%d" % i) for i in range(50)])

    t = threading.Thread(target=writer)
    t.start()
    started.wait()
    saw_borrowed = False
    while t.is_alive():
        try:
            coll.set_index_option(tn.IndexOption(concurrency=2))
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            saw_borrowed = True
    t.join()
    assert saw_borrowed


def test_destroy_beside_a_live_handle(coll, path):
    coll.upsert([doc("a")])
    assert coll.destroy() is None
    assert not os.path.exists(path)
    assert coll.count() == 1  # still answers from memory
    status = coll.upsert([doc("b")])
    assert (status.code, status.message) == (
        8, "RuntimeError: collection was destroyed: " + path)
    with pytest.raises(RuntimeError, match="^collection was destroyed: "):
        coll.flush()
    assert not os.path.exists(path)
    assert coll.destroy_status().ok()  # nothing left to destroy


def test_handle_destroy_removes_its_own_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = tn.create_and_open("rel", small_schema())
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    os.mkdir("rel")  # what "rel" names from here must stay
    c.upsert([doc("a")])  # the handle keeps writing where it opened
    assert (tmp_path / "rel" / "wal-00000000000000000001.jsonl").exists()
    c.destroy()
    assert not (tmp_path / "rel").exists()
    assert (tmp_path / "elsewhere" / "rel").exists()


def test_failed_checkpoint_loses_nothing(path):
    # A directory in place of the checkpoint's first temporary file fails the
    # checkpoint the way a full disk would (permission bits do not stop root).
    c = tn.create_and_open(path, small_schema(), checkpoint_interval=2)
    blocker = os.path.join(path, "pending-1-docs.tmp", "x")
    os.makedirs(blocker)
    assert c.upsert([doc("a", 1)]).ok()  # first call: no checkpoint due
    failed = c.upsert([doc("b", 2)])
    assert failed.code == 8 and failed.message.startswith("RuntimeError: ")
    assert c.get("b").field("n") == 2  # logged and applied
    assert c.stats.wal_ops_since_checkpoint == 2  # kept, so the next call tries again
    with pytest.raises(RuntimeError):
        c.flush()
    assert c.flush_status().code == 8
    os.rmdir(blocker)
    os.rmdir(os.path.dirname(blocker))
    assert c.upsert([doc("c", 3)]).ok()
    assert c.stats.wal_ops_since_checkpoint == 0
    again = tn.open(path, reload=True)
    assert {k: d.field("n") for k, d in again.fetch(["a", "b", "c"]).items()} == {
        "a": 1, "b": 2, "c": 3}
    tn.destroy(path)

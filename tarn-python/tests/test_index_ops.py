"""Index and column operations from Python: create_index for every index
kind, drop_index, add_column, alter_column, drop_column and optimize, their
status twins, the refusals that leave schema, documents and files as they
were, and schema changes that survive a reopen in another process."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

import tarn_native as tn
from conftest import run_python, small_schema


def docs(n, dim=4, seed=0):
    rng = random.Random(seed)
    return [tn.Doc("d%d" % i, fields={"n": i, "tag": "word%d text" % i},
                   vectors={"v": [rng.random() for _ in range(dim)]}) for i in range(n)]


@pytest.fixture
def filled(coll):
    assert coll.insert(docs(40)).ok()
    return coll


def vector_param(c, name="v"):
    return next(v.index_param for v in c.schema.vectors if v.name == name)


def field_param(c, name):
    return next(f.index_param for f in c.schema.fields if f.name == name)


def files_of(path):
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


def state_of(c):
    """Schema, documents and files of a collection, to compare around a failure."""
    schema = [(f.name, f.index_param) for f in c.schema.fields] + \
        [(v.name, v.dimension, v.index_param) for v in c.schema.vectors]
    found = c.fetch(["d%d" % i for i in range(50)])
    return schema, {k: (d.fields, d.vectors) for k, d in found.items()}, files_of(c.path)


# Index parameter class, column, keys the stored object must hold.
KINDS = [
    (tn.HnswIndexParam(m=8), "v", {"graph"}),
    (tn.HnswRabitqIndexParam(), "v", {"graph"}),
    (tn.IVFIndexParam(n_list=4), "v", {"coarse_centroids", "postings"}),
    (tn.VamanaIndexParam(max_degree=16), "v", {"graph"}),
    (tn.DiskAnnIndexParam(), "v", {"file", "entry_point", "doc_count", "pq_chunk_num"}),
    (tn.FlatIndexParam(), "v", set()),
    (tn.InvertIndexParam(), "n", set()),
    (tn.FtsIndexParam(), "tag", {"tokenizer"}),
]


@pytest.mark.parametrize("param,column,keys", KINDS, ids=lambda k: type(k).__name__)
def test_create_index_of_every_kind(filled, path, param, column, keys):
    assert filled.create_index(column, param) is None
    stored = vector_param(filled, column) if column == "v" else field_param(filled, column)
    assert stored["built"] is True and stored["concurrency"] == 0
    assert keys <= set(stored)
    if "graph" in keys:
        assert len(stored["graph"]["adj"]) == 40
    if "file" in keys:
        assert stored["file"] == "index/v.diskann" and stored["doc_count"] == 40
        assert os.path.isfile(os.path.join(path, "index", "v.diskann"))
    assert filled.stats.wal_ops_since_checkpoint == 0
    # Saved: a reload from the directory reads the same object.
    reloaded = tn.open(path, reload=True)
    cols = list(reloaded.schema.vectors) + list(reloaded.schema.fields)
    assert next(x.index_param for x in cols if x.name == column) == stored


def test_create_index_concurrency(filled):
    filled.set_index_option(tn.IndexOption(concurrency=4))
    filled.create_index("v", tn.FlatIndexParam())
    assert vector_param(filled)["concurrency"] == 4
    filled.create_index("v", tn.FlatIndexParam(), tn.IndexOption(concurrency=0))
    assert vector_param(filled)["concurrency"] == 0
    filled.create_index("v", tn.FlatIndexParam(), option=None)
    assert vector_param(filled)["concurrency"] == 4


def test_quantised_after_diskann_build(filled, path):
    filled.create_index("v", tn.DiskAnnIndexParam(quantize_type=tn.QuantizeType.INT8))
    assert "file" in vector_param(filled)
    first = open(os.path.join(path, "index", "v.diskann"), "rb").read()
    # The column now holds int8 vectors: a second build finds no f32 ones.
    filled.create_index("v", tn.DiskAnnIndexParam())
    assert "file" not in vector_param(filled) and vector_param(filled)["built"] is True
    assert open(os.path.join(path, "index", "v.diskann"), "rb").read() == first


def test_create_index_refusals_change_nothing(filled, path):
    before = state_of(filled)
    cases = [
        (lambda: filled.create_index("nope", tn.FtsIndexParam()), ValueError,
         "column not found for build_index: nope"),
        (lambda: filled.create_index("nope", tn.DiskAnnIndexParam()), ValueError,
         "column not found for build_index: nope"),
        (lambda: filled.create_index("v", {"type": 1}), ValueError,
         "unsupported index_param type"),
        (lambda: filled.create_index("v", None), ValueError, "unsupported index_param type"),
        (lambda: filled.create_index("v", tn.HnswIndexParam(m=0)), ValueError,
         "hnsw m must be > 0"),
        (lambda: filled.create_index("v", tn.IVFIndexParam(n_list=0)), ValueError,
         "ivf n_list must be > 0"),
        (lambda: filled.create_index("n", tn.IVFIndexParam()), ValueError,
         "no dense vectors found for field: n"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text
        assert state_of(filled) == before, text
    s = filled.create_index_status("nope", tn.InvertIndexParam())
    assert (s.code, s.message) == (3, "ValueError: column not found for build_index: nope")
    with pytest.raises(TypeError):
        filled.create_index("v", tn.FlatIndexParam(), tn.AddColumnOption())
    with pytest.raises(TypeError):
        filled.create_index_status(3, tn.FlatIndexParam())


def test_diskann_build_without_an_index_directory_changes_nothing(filled, path):
    with open(os.path.join(path, "index"), "w") as f:
        f.write("not a directory")
    before = state_of(filled)
    with pytest.raises(RuntimeError, match="^diskann mkdir: "):
        filled.create_index("v", tn.DiskAnnIndexParam(quantize_type=tn.QuantizeType.FP16))
    assert state_of(filled) == before
    assert filled.get("d0").vector("v") == pytest.approx(docs(1)[0].vector("v"))


def test_read_only_handle_refuses_every_change(filled, path):
    filled.flush()
    ro = tn.open(path, tn.CollectionOption(read_only=True))
    before = state_of(filled)
    calls = [
        ("create_index", ("v", tn.HnswIndexParam())),
        ("drop_index", ("v",)),
        ("drop_column", ("n",)),
        ("add_column", (tn.FieldSchema("w", tn.DataType.STRING, nullable=True), "x")),
        ("alter_column", ("n", "m")),
        ("optimize", (tn.OptimizeOption(),)),
    ]
    for name, args in calls:
        with pytest.raises(ValueError, match="^collection is read-only$"):
            getattr(ro, name)(*args)
        s = getattr(ro, name + "_status")(*args)
        assert (s.code, s.message) == (3, "ValueError: collection is read-only"), name
        assert state_of(filled) == before, name


def test_memory_budget(path):
    out = run_python("""
        import sys, tarn_native as tn
        sys.path.insert(0, sys.argv[2])
        from conftest import small_schema
        c = tn.create_and_open(sys.argv[1], small_schema())
        tn.init(memory_limit_mb=1)
        try:
            c.create_index("n", tn.InvertIndexParam())
        except ValueError as e:
            print(e)
        assert c.schema.fields[0].index_param is None
        tn.init(memory_limit_mb=1 << 40)
        c.create_index("n", tn.InvertIndexParam())
        print(c.schema.fields[0].index_param["built"])
        """, path, os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("memory limit exceeded: RSS ")
    assert lines[0].endswith(" MiB > limit 1 MiB; free memory or raise memory_limit_mb in "
                             "tarn.init()")
    assert lines[1] == "True"


def test_drop_index_and_drop_column(filled, path):
    filled.create_index("v", tn.DiskAnnIndexParam())
    filled.create_index("n", tn.InvertIndexParam())
    filled.drop_index("v")
    assert vector_param(filled) is None
    # The file stays: dropping touches no index file.
    assert os.path.isfile(os.path.join(path, "index", "v.diskann"))
    filled.drop_column("n")
    assert [f.name for f in filled.schema.fields] == ["tag"]
    assert "n" not in filled.get("d1").fields
    for method, text in [("drop_index", "column not found for drop_index: zz"),
                         ("drop_column", "column not found for drop_column: zz")]:
        with pytest.raises(FileNotFoundError, match="^%s$" % text):
            getattr(filled, method)("zz")
        s = getattr(filled, method + "_status")("zz")
        assert (s.code, s.message) == (1, "FileNotFoundError: " + text)
        assert getattr(filled, method + "_status")
    assert filled.drop_column_status("tag").ok()
    reopened = tn.open(path, reload=True)
    assert [f.name for f in reopened.schema.fields] == []


@pytest.mark.parametrize("schema,expression,expected", [
    (tn.FieldSchema("w", tn.DataType.STRING, nullable=True), "abc", "abc"),
    (tn.FieldSchema("w", tn.DataType.STRING, nullable=True), "  two words ", "two words"),
    (tn.FieldSchema("w", tn.DataType.INT64, nullable=True), "42", 42),
    (tn.FieldSchema("w", tn.DataType.STRING, nullable=True), '"quoted"', "quoted"),
    (tn.FieldSchema("w", tn.DataType.STRING, nullable=True), "", None),
    (tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 2), '[1, "x", 2]', [1.0, 2.0]),
    (tn.VectorSchema("w", tn.DataType.SPARSE_VECTOR_FP32, 0), '{"a": 0.5, "b": "x"}',
     {"a": 0.5}),
    (tn.VectorSchema("w", tn.DataType.VECTOR_FP32, 2), "", None),
], ids=lambda x: repr(x) if isinstance(x, str) else None)
def test_add_column_backfills(filled, path, schema, expression, expected):
    filled.add_column(schema, expression)
    d = filled.get("d7")
    got = d.vector("w") if isinstance(schema, tn.VectorSchema) else d.fields.get("w")
    assert got == expected
    reopened = tn.open(path, reload=True)
    d = reopened.get("d7")
    assert (d.vector("w") if isinstance(schema, tn.VectorSchema) else d.fields.get("w")) == \
        expected


def test_add_column_refusals(filled):
    before = state_of(filled)
    cases = [
        ((tn.HnswIndexParam(),), ValueError, "add_column requires a FieldSchema or VectorSchema"),
        (("w",), ValueError, "add_column requires a FieldSchema or VectorSchema"),
        ((tn.VectorSchema("big", tn.DataType.VECTOR_FP32, 1), "[1e300]"), ValueError,
         "non-finite vector value in the default of column 'big'"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc, match="^%s$" % text.replace("[", r"\[")):
            filled.add_column(*args)
        assert state_of(filled) == before, text
    with pytest.raises(ValueError):  # the name is taken
        filled.add_column(tn.FieldSchema("n", tn.DataType.STRING, nullable=True))
    assert state_of(filled) == before
    with pytest.raises(TypeError):
        filled.add_column(tn.FieldSchema("w", tn.DataType.STRING), None)
    with pytest.raises(TypeError):
        filled.add_column(tn.FieldSchema("w", tn.DataType.STRING), "", tn.IndexOption())
    assert filled.add_column_status(1).code == 3
    assert filled.add_column(tn.FieldSchema("w", tn.DataType.STRING, nullable=True), "",
                             tn.AddColumnOption()) is None


def test_alter_column(filled, path):
    filled.alter_column("n", "m")
    assert [f.name for f in filled.schema.fields] == ["m", "tag"]
    assert filled.get("d3").fields["m"] == 3
    filled.alter_column("m", "m")
    filled.alter_column("m", "")
    filled.alter_column("tag", field_schema=tn.FieldSchema("ignored", tn.DataType.STRING,
                                                          nullable=False))
    assert [(f.name, f.nullable) for f in filled.schema.fields] == [("m", True), ("tag", False)]

    before = state_of(filled)
    cases = [
        (("m", "tag"), ValueError, "rename target already exists: tag"),
        (("m", "v"), ValueError, "rename target already exists: v"),
        (("m", None, tn.HnswIndexParam()), ValueError,
         "alter_column field_schema must be a FieldSchema or VectorSchema"),
        (("m", "x", tn.VectorSchema("m", tn.DataType.VECTOR_FP32, 8)), ValueError,
         "scalar alter_column does not support dimension update"),
        # The alter fails before the rename is tried.
        (("v", "w", tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 8)), ValueError,
         "existing doc vector dimension mismatch for column: v"),
        (("zz", "w"), FileNotFoundError, "vector column not found: zz"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc, match="^%s$" % text):
            filled.alter_column(*args)
        assert state_of(filled) == before, text
        s = filled.alter_column_status(*args)
        assert (s.code, s.message) == (
            3 if exc is ValueError else 1, "%s: %s" % (exc.__name__, text))
    filled.alter_column("v", "w")
    assert [v.name for v in filled.schema.vectors] == ["w"]
    assert filled.get("d2").vector("w") is not None
    reloaded = tn.open(path, reload=True)
    assert [f.name for f in reloaded.schema.fields] == ["m", "tag"]
    assert [v.name for v in reloaded.schema.vectors] == ["w"]


def exact_and_text(c, field, value):
    """The ids an exact-match query and the same condition as filter text find."""
    near = [0.5, 0.5, 0.5, 0.5]
    by_map = c.query(tn.Query("v", vector=near, filter={field: value}), topk=100)
    by_text = c.query(tn.Query("v", vector=near, filter_expr="%s = %r" % (field, value)), topk=100)
    return sorted(d.id for d in by_map), sorted(d.id for d in by_text)


# Each sequence leaves the documents' values of "n" where the index built
# before it no longer saw them; the exact-match query answers from the
# documents, as the filter text does, also after a reopen.
@pytest.mark.parametrize("change,field,value,count", [
    (lambda c: (c.create_index("n", tn.InvertIndexParam()), c.drop_column("n"),
                c.add_column(tn.FieldSchema("n", tn.DataType.INT64, nullable=True), "3")),
     "n", 3, 41),
    (lambda c: (c.create_index("n", tn.InvertIndexParam()), c.alter_column("n", "m"),
                c.optimize(tn.OptimizeOption(compact_docs=True)), c.alter_column("m", "n")),
     "n", 2, 1),
    (lambda c: (c.create_index("tag", tn.InvertIndexParam()), c.drop_index("tag"),
                c.drop_column("tag"),
                c.add_column(tn.FieldSchema("tag", tn.DataType.STRING, nullable=True), "x")),
     "tag", "x", 41),
], ids=["drop and add", "rename, compact, rename back", "drop index and column, add"])
def test_exact_match_agrees_with_filter_text_after_schema_changes(filled, path, change, field,
                                                                   value, count):
    assert filled.insert([tn.Doc("d1", fields={"n": 1}, vectors={"v": [0, 0, 0, 0]})]).ok()
    change(filled)
    by_map, by_text = exact_and_text(filled, field, value)
    assert by_map == by_text
    assert len(by_text) == count
    reopened = tn.open(path, reload=True)
    assert exact_and_text(reopened, field, value) == (by_map, by_text)


def test_optimize(coll, path):
    assert coll.insert(docs(5)).ok()
    assert coll.insert([tn.Doc("d1", fields={"n": 100})]).ok()  # a second d1
    coll.add_column(tn.VectorSchema("u", tn.DataType.VECTOR_FP32, 4,
                                    index_param=tn.HnswIndexParam()))
    assert coll.count() == 6
    coll.optimize(tn.OptimizeOption(compact_docs=True, sort_by_id=True))
    assert coll.count() == 5 and coll.get("d1").fields["n"] == 100
    param = vector_param(coll, "u")
    assert "built" not in param
    assert tn.open(path, reload=True).count() == 5

    # Declared vector parameters never built get their metadata.
    coll2_path = path + "2"
    c2 = tn.create_and_open(coll2_path, tn.CollectionSchema(
        "s", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4,
                                      index_param=tn.HnswIndexParam())]))
    assert c2.insert(docs(10)).ok()
    c2.optimize(tn.OptimizeOption())
    assert "graph" in vector_param(c2) and "built" not in vector_param(c2)

    # Without its checkpoint the counters are kept.
    assert c2.insert(docs(2, seed=1)).ok()
    c2.optimize(tn.OptimizeOption(checkpoint=False))
    assert c2.stats.wal_ops_since_checkpoint == 1
    with pytest.raises(TypeError):
        c2.optimize(None)
    tn.destroy(coll2_path)


# A writer that alternates schema changes with inserts: the documents of
# step k, then column c{k} with default k (so the documents of steps up to k
# hold it, later ones do not), then c{k-2} dropped (no document holds it any
# more). Each acknowledged step is printed.
BASE = 3000
SCHEMA_WRITER = """
BASE = @BASE@
import sys
import tarn_native as tn
path = sys.argv[1]
schema = tn.CollectionSchema("crash", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
                             vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
c = tn.create_and_open(path, schema, durability_mode="interval", checkpoint_interval=3)
# Enough documents that a checkpoint takes a while to write.
assert c.insert([tn.Doc("0-b%d" % i, fields={"n": 0}, vectors={"v": [0, i]})
                 for i in range(BASE)]).ok()
for k in range(100000):
    assert c.insert([tn.Doc("%d-%d" % (k, i), fields={"n": k}, vectors={"v": [k, i]})
                     for i in range(3)]).ok()
    print("insert", k, flush=True)
    c.add_column(tn.FieldSchema("c%d" % k, tn.DataType.INT64, nullable=True), str(k))
    print("add", k, flush=True)
    if k >= 2:
        c.drop_column("c%d" % (k - 2))
        print("drop", k - 2, flush=True)
    if k % 4 == 3:
        c.create_index("v", tn.HnswIndexParam(m=4))
        print("index", k, flush=True)
""".replace("@BASE@", str(BASE))


def writer_steps():
    """The steps SCHEMA_WRITER acknowledges, in order."""
    for k in range(100000):
        yield ("insert", k)
        yield ("add", k)
        if k >= 2:
            yield ("drop", k - 2)
        if k % 4 == 3:
            yield ("index", k)


def check_consistent(path, acked):
    steps = writer_steps()
    done = [next(steps) for _ in acked]
    assert [(a[0], int(a[1])) for a in acked] == done
    in_flight = next(steps)  # may or may not have happened
    c = tn.open(path, reload=True)
    columns = [f.name for f in c.schema.fields if f.name != "n"]
    inserted = sorted(k for op, k in done if op == "insert")
    ids = ["%d-%d" % (k, i) for k in range(max(inserted, default=0) + 2) for i in range(3)]
    ids += ["0-b%d" % i for i in range(BASE)]
    found = c.fetch(ids)
    for k in inserted:
        assert all("%d-%d" % (k, i) in found for i in range(3)), "insert %d lost" % k
    added = {k for op, k in done if op == "add"}
    dropped = {k for op, k in done if op == "drop"}
    for k in added - dropped:
        if in_flight != ("drop", k):
            assert "c%d" % k in columns, "acknowledged column c%d lost" % k
    for k in dropped:
        assert "c%d" % k not in columns, "dropped column c%d is back" % k
    for d in found.values():
        extra = set(d.fields) - {"n"}
        # The documents and the schema are of one state.
        assert extra <= set(columns), (d.id, extra, columns)
        step = int(d.id.split("-")[0])
        for name in columns:
            j = int(name[1:])
            assert d.fields.get(name) == (j if step <= j else None), (d.id, name, d.fields)
    return c


def test_killed_writer_never_pairs_a_schema_with_documents_of_another_state(tmp_path):
    rng = random.Random(5)
    for r in range(12):
        path = str(tmp_path / ("c%d" % r))
        child = subprocess.Popen([sys.executable, "-c", SCHEMA_WRITER, path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        acked = []
        for _ in range(rng.randint(1, 30)):
            line = child.stdout.readline()
            if not line:
                break
            acked.append(line.split())
        time.sleep(rng.random() * 0.05)
        child.send_signal(signal.SIGKILL)
        acked += [line.split() for line in child.stdout.read().splitlines()]
        err = child.stderr.read()
        child.wait(timeout=60)
        assert child.returncode == -signal.SIGKILL, err
        check_consistent(path, acked)


# Parameters refused before any memory is taken. In a child whose address
# space is limited to 8 GiB: a DiskANN file with 2^24 neighbour slots per
# node asked for 64 MiB per document, 9.6 GiB for these 150, and ended in
# an internal fault (or, without a limit, in the machine's memory).
BAD_PARAMETERS = [
    ("DiskAnnIndexParam(max_degree=2**24)", "ValueError", "diskann max_degree must be at most 1024"),
    ("HnswIndexParam(m=2**24)", "ValueError", "hnsw m must be at most 1024"),
    ("VamanaIndexParam(max_degree=1025)", "ValueError", "vamana max_degree must be at most 1024"),
]


@pytest.mark.parametrize("param,kind,message", BAD_PARAMETERS)
def test_bad_parameters_are_refused_before_memory_is_taken(path, param, kind, message):
    out = run_python("""
        import resource, sys, tarn_native as tn
        sys.path.insert(0, sys.argv[2])
        from test_index_ops import docs, state_of
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        c = tn.create_and_open(sys.argv[1], tn.CollectionSchema(
            "c", fields=[tn.FieldSchema("n", tn.DataType.INT64), tn.FieldSchema("tag", tn.DataType.STRING)],
            vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)]))
        assert c.insert(docs(150)).ok()
        before = state_of(c)
        try:
            c.create_index("v", tn.%s)
        except ValueError as e:
            print(type(e).__name__, e)
        s = c.create_index_status("v", tn.%s)
        print(s.code, s.message)
        assert state_of(c) == before
        """ % (param, param), path, os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["%s %s" % (kind, message), "3 %s: %s" % (kind, message)]


# Ctrl-C during a long build. The child's watcher thread sends SIGINT to
# its own process once the build runs (the service's thread for it has
# appeared); the call must raise KeyboardInterrupt and leave the collection
# as it was: same schema, no index stored, no file written, queries answer
# as before. A call that ignored the signal would finish the build first
# (storing the index) or, for the IVF build of 2^32 - 1 rounds, never.
CTRL_C_CHILD = """
import os, random, signal, sys, threading
import tarn_native as tn

def tasks():
    return len(os.listdir("/proc/self/task"))

def interrupt_once_running():
    baseline = tasks()
    ready.set()
    while tasks() <= baseline:
        threading.Event().wait(0.001)
    os.kill(os.getpid(), signal.SIGINT)

def files():
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = f.read()
    return out

def state():
    hits = c.query(tn.Query("v", vector=[0.5] * 32), topk=5)
    return ([(v.name, v.index_param) for v in c.schema.vectors], c.count(),
            [d.id for d in hits], files())

path = sys.argv[1]
c = tn.create_and_open(path, tn.CollectionSchema(
    "c", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 32,
                                  index_param=tn.DiskAnnIndexParam())]),
    durability_mode="manual")
rng = random.Random(3)
for start in range(0, 30000, 5000):
    assert c.insert([tn.Doc("d%d" % i, vectors={"v": [rng.random() for _ in range(32)]})
                     for i in range(start, start + 5000)]).ok()
c.flush()
before = state()
calls = [
    ("diskann", lambda: c.create_index("v", tn.DiskAnnIndexParam())),
    ("vamana", lambda: c.create_index("v", tn.VamanaIndexParam())),
    ("ivf", lambda: c.create_index("v", tn.IVFIndexParam(n_iters=2**32 - 1))),
    ("status twin", lambda: c.create_index_status("v", tn.VamanaIndexParam())),
    ("optimize", lambda: c.optimize(tn.OptimizeOption())),
]
for name, call in calls:
    ready = threading.Event()
    watcher = threading.Thread(target=interrupt_once_running)
    watcher.start()
    ready.wait()
    try:
        call()
        print(name, "finished")
    except KeyboardInterrupt:
        print(name, "interrupted", state() == before)
    watcher.join()
"""


def test_ctrl_c_cancels_a_long_build(path):
    out = run_python(CTRL_C_CHILD, path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "%s interrupted True" % name
        for name in ("diskann", "vamana", "ivf", "status twin", "optimize")]

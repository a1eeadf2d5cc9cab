"""Several Python threads writing and reading one collection at once: the
result equals some serial order of the calls, in memory and after a reload."""

import threading

import tarn_native as tn
from conftest import doc, small_schema


def test_threads_writing_and_reading(path):
    c = tn.create_and_open(path, small_schema(), durability_mode="interval",
                           checkpoint_interval=9)
    other = tn.open(path, durability_mode="manual", max_wal_ops=13)
    writers, writes = 4, 60
    failures = []

    def writer(w):
        h = c if w % 2 == 0 else other
        for i in range(writes):
            # Each thread owns its ids; "shared" is written by all of them,
            # always with n equal to the vector's last element.
            s = h.upsert([doc("w%d-%d" % (w, i), i), doc("shared", w * 1000 + i)])
            if not s.ok():
                failures.append(s.message)
            if i % 6 == 5:
                h.delete(["w%d-%d" % (w, i - 1)])

    def reader(stop):
        while not stop.is_set():
            d = c.get("shared")
            if d is not None and d.vector("v")[3] != float(d.field("n")):
                failures.append("torn document")
            c.count()
            other.collect_stats()
            c.fetch(["shared", "w0-0"])

    stop = threading.Event()
    readers = [threading.Thread(target=reader, args=(stop,)) for _ in range(2)]
    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in readers + threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert failures == []

    expected = {"w%d-%d" % (w, i): i for w in range(writers) for i in range(writes)
                if not (i % 6 == 4)}
    ids = sorted(expected) + ["shared"]
    for handle in (c, tn.open(path, reload=True)):
        got = handle.fetch(ids + ["w0-4"])
        assert {k: d.field("n") for k, d in got.items() if k != "shared"} == expected
        # The last write of "shared" was one thread's last write.
        assert got["shared"].field("n") in {w * 1000 + writes - 1 for w in range(writers)}
        assert handle.count() == len(expected) + 1
    tn.destroy(path)


def test_delete_by_filter_removes_only_what_matches_when_it_deletes(path):
    # A writer moves every document out of the filter, one call each, while
    # delete_by_filter runs. In any serial order each document exists at the
    # end: moved before the delete, it no longer matches; moved after, it is
    # written again. Selecting the matches and deleting them under two locks
    # removed documents moved in between.
    c = tn.create_and_open(path, small_schema(), durability_mode="manual")
    failures = []
    for r in range(5):
        ids = ["r%d-%d" % (r, i) for i in range(300)]
        assert c.insert([doc(i, 1) for i in ids]).ok()
        started = threading.Event()

        def move():
            started.set()
            for i in ids:
                s = c.upsert([doc(i, 2)])
                if not s.ok():
                    failures.append(s.message)

        mover = threading.Thread(target=move)
        mover.start()
        started.wait()
        c.delete_by_filter("n = 1")
        mover.join()
        got = c.fetch(ids)
        assert sorted(got) == sorted(ids), "round %d: %d lost" % (r, len(ids) - len(got))
        assert {d.field("n") for d in got.values()} == {2}
    assert failures == []
    tn.destroy(path)

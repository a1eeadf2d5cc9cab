#include "engine/persistence/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "concurrency/worker_pool.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::colored;
using engine::testing::doc_texts;
using engine::testing::ids_of;
using engine::testing::indexed_schema;
using engine::testing::make_doc;
using engine::testing::small_schema;
using Op = MemFs::Op;
const std::string DIR = "/c";

Collection with_docs(std::initializer_list<const char*> ids) {
  Collection c(small_schema());
  for (const char* id : ids) c.upsert({colored(id, "red")});
  return c;
}

TEST(Load, ReopenedSegmentedCollectionCheckpointsBackToOneFile) {
  tarn_core::testing::TempDir tmp;
  Collection c = with_docs({"a", "b", "c"});
  c.segment_num = 4;
  ASSERT_TRUE(c.init_storage(tmp.path()));

  auto reopened = Collection::load_from_path(tmp.path());  // segment count 0 again
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->segment_num, 0u);
  const WalRecord write = WalRecord::upsert({colored("d", "blue")});
  ASSERT_TRUE(reopened->append_wal_record(tmp.path(), write, true));
  reopened->apply_wal_record(write);
  ASSERT_TRUE(reopened->checkpoint(tmp.path()));

  auto listing = posix_fs().list_dir(tmp.path());
  for (const auto& name : listing->names) EXPECT_FALSE(parse_docs_segment_file(name)) << name;
  auto again = Collection::load_from_path(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(doc_texts(again->docs()), doc_texts(reopened->docs()));
  EXPECT_EQ(again->docs().size(), 4u);
}

// A collection given a file system keeps every file on it: creation,
// logged writes, checkpoints, and a load, whose collection goes on with the
// same file system.
TEST(Load, ACollectionRunsWhollyOnTheFileSystemItIsGiven) {
  MemFs fs;
  Collection c(small_schema(), fs);
  ASSERT_TRUE(c.init_storage(DIR));
  auto log = [](Collection& into, WalRecord record) {
    ASSERT_TRUE(into.append_wal_record(DIR, record, false));
    into.apply_wal_record(std::move(record));
  };
  log(c, WalRecord::upsert({colored("a", "red")}));
  ASSERT_TRUE(c.checkpoint(DIR));
  log(c, WalRecord::upsert({colored("b", "blue")}));
  fs.crash();

  auto loaded = Collection::load_from_path(DIR, fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(&loaded->fs(), &fs);
  EXPECT_EQ(doc_texts(loaded->docs()), doc_texts(c.docs()));
  log(*loaded, WalRecord::remove({"a"}));
  ASSERT_TRUE(loaded->checkpoint(DIR));
  fs.crash();
  auto again = Collection::load_from_path(DIR, fs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ids_of(again->docs()), std::vector<std::string>{"b"});
  EXPECT_FALSE(posix_fs().file_size(DIR));  // nothing on the real disk
}

// A lost manifest beside log segments: loading the files alone would drop
// the writes those segments hold, and the next checkpoint would prune them.
// The load fails and writes nothing. Without segments a missing manifest
// is created all zero (a read-only load writes nothing).
TEST(Load, MissingManifestBesideLogSegmentsFailsTheLoad) {
  struct Case {
    const char* name;
    std::optional<Manifest> manifest;  // none: no manifest file
    bool segment;
    bool loads;
  };
  const Case CASES[] = {
      {"missing, segment", std::nullopt, true, false},
      {"all zero, segment", Manifest{}, true, false},
      {"missing, no segment", std::nullopt, false, true},
      {"all zero, no segment", Manifest{}, false, true},
  };
  for (const auto& k : CASES) {
    SCOPED_TRACE(k.name);
    MemFs fs;
    ASSERT_TRUE(checkpoint(fs, with_docs({"a"}).state(), 0, DIR, nullptr));
    if (k.segment) {
      ASSERT_TRUE(WalWriter().append(fs, DIR, WalRecord::remove({"a"}), false));
    }
    if (k.manifest) {
      fs.put(DIR + "/manifest.json", manifest_to_json(*k.manifest));
    } else {
      ASSERT_TRUE(fs.remove(DIR + "/manifest.json"));
    }
    const auto before = fs.names(DIR);
    for (bool writable : {false, true}) {
      LoadOptions options;
      options.write_missing_manifest = writable;
      options.sync_replayed_log = writable;
      auto loaded = Collection::load_from_path(DIR, fs, options);
      if (!k.loads) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), ErrorKind::Internal);
        EXPECT_EQ(loaded.error().message(), "manifest missing but log segments exist: /c");
        EXPECT_EQ(fs.names(DIR), before);
        continue;
      }
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(ids_of(loaded->docs()), std::vector<std::string>{"a"});
      EXPECT_EQ(fs.contents(DIR + "/manifest.json"),
                writable || k.manifest ? std::optional(manifest_to_json({})) : std::nullopt);
    }
    // A writer's first append refuses the same directory, and writes nothing.
    auto appended = WalWriter().append(fs, DIR, WalRecord::remove({"b"}), false);
    EXPECT_EQ(appended.has_value(), k.loads);
    if (!k.loads) {
      EXPECT_EQ(appended.error().message(), "manifest missing but log segments exist: /c");
      EXPECT_EQ(fs.names(DIR), before);
    }
  }
}

// A process that wrote a log line and died before syncing it leaves the
// line in the kernel's cache only. The next load applies it, so that load
// must make it durable: a machine crash afterwards must not take back what
// the reopened collection already showed. A read-only load syncs nothing.
TEST(Load, ReplayedLinesAreMadeDurable) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    MemFs fs;
    ASSERT_TRUE(checkpoint(fs, with_docs({"a", "b"}).state(), 0, DIR, nullptr));
    ASSERT_TRUE(WalWriter().append(fs, DIR, WalRecord::upsert({colored("c", "red")}), false));
    {
      auto segment = fs.open(DIR + "/" + wal_file_name(1), OpenMode::kReadAppend);
      ASSERT_TRUE(segment);
      ASSERT_TRUE((*segment)->write(wal_record_to_json(WalRecord::remove({"a"})) + "\n"));
    }
    LoadOptions options;
    options.write_missing_manifest = writable;
    options.sync_replayed_log = writable;
    auto reopened = Collection::load_from_path(DIR, fs, options);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(ids_of(reopened->docs()), (std::vector<std::string>{"b", "c"}));
    fs.crash();
    auto after_crash = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(after_crash) << after_crash.error().message();
    const std::vector<std::string> expected =
        writable ? std::vector<std::string>{"b", "c"} : std::vector<std::string>{"a", "b", "c"};
    EXPECT_EQ(ids_of(after_crash->docs()), expected);
  }
}

TEST(Load, Failures) {
  struct Case {
    const char* name;
    std::function<void(MemFs&)> damage;
    ErrorKind kind;
    std::string message;
  };
  const std::string docs = "/c/docs.json";
  const Case CASES[] = {
      {"no document file", [&](MemFs& fs) { (void)fs.remove(docs); }, ErrorKind::NotFound,
       "read docs.json failed: /c/docs.json: No such file or directory"},
      {"no schema", [](MemFs& fs) { (void)fs.remove("/c/schema.json"); }, ErrorKind::NotFound,
       "read schema.json failed: /c/schema.json: No such file or directory"},
      {"unreadable schema", [](MemFs& fs) { fs.fail_nth(Op::kRead, 1, EACCES, 0, "schema"); },
       ErrorKind::Internal, "read schema.json failed: /c/schema.json: Permission denied"},
      {"bad schema", [](MemFs& fs) { fs.put("/c/schema.json", R"({"name":"c","fields":[]})"); },
       ErrorKind::Internal, "parse schema.json failed: missing field `vectors`"},
      {"bad docs.json", [&](MemFs& fs) { fs.put(docs, "[{\"id\":\"a\"}]"); }, ErrorKind::Internal,
       "parse docs.json failed: missing field `vectors`"},
      {"bad segment",
       [](MemFs& fs) {
         fs.put("/c/docs-0.json", "[]");
         fs.put("/c/docs-1.json", "[1,");
       },
       ErrorKind::Internal, "parse docs-1.json failed: invalid json: malformed text"},
      // An unreadable segment is an error, not the end of the list.
      {"unreadable segment",
       [](MemFs& fs) {
         fs.put("/c/docs-0.json", "[]");
         fs.put("/c/docs-1.json", "[]");
         fs.fail_nth(Op::kRead, 1, EACCES, 0, "docs-1");
       },
       ErrorKind::Internal, "read segment docs file failed: /c/docs-1.json: Permission denied"},
      {"bad log line",
       [](MemFs& fs) { fs.put("/c/" + wal_file_name(1), "{\n{\"op\":\"delete\",\"ids\":[]}\n"); },
       ErrorKind::Internal, "parse wal record failed: invalid json: malformed text"},
      {"unreadable manifest", [](MemFs& fs) { fs.fail_nth(Op::kRead, 1, EIO, 0, "manifest"); },
       ErrorKind::Internal, "read manifest failed: /c/manifest.json: Input/output error"},
      {"log that does not sync",
       [](MemFs& fs) {
         fs.put("/c/" + wal_file_name(1), "{\"op\":\"delete\",\"ids\":[]}\n");
         fs.fail_nth(Op::kSync, 1, EIO, 0, "wal-");
       },
       ErrorKind::Internal,
       "fdatasync wal segment failed: /c/" + wal_file_name(1) + ": Input/output error"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    ASSERT_TRUE(checkpoint(fs, with_docs({"a"}).state(), 0, DIR, nullptr));
    c.damage(fs);
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

// An index file that exists but does not read has its maps rebuilt from
// the documents: left empty, equality and full-text queries on those fields
// would answer nothing. So is an absent file beside a loaded one when the
// schema marks an index of its kind built: a crash kept one file's rename
// and lost the other's.
TEST(Load, IndexFilesThatDoNotReadAreRebuilt) {
  struct Case {
    const char* name;
    const char* inverted;  // the file's text; null: no file
    const char* fts;       // "keep": as written
    bool inverted_built;
  };
  const Case CASES[] = {
      {"corrupt inverted, no fts", "{\"color\": 3}", nullptr, true},
      {"corrupt inverted, good fts", "{\"color\": 3}", "keep", true},
      {"unreadable bytes, good fts", "\xff\xfe", "keep", true},
      {"good inverted, corrupt fts", "keep", "[", true},
      {"no inverted, good fts", nullptr, "keep", true},
      {"good inverted, no fts", "keep", nullptr, true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    Collection coll(indexed_schema());
    coll.upsert({make_doc("a", {{"color", "red"}, {"text", "red one"}})});
    coll.rebuild_in_memory_indexes();
    ASSERT_TRUE(checkpoint(fs, coll.state(), coll.segment_num, DIR, nullptr));
    auto place = [&](const std::string& file, const char* text) {
      if (text == nullptr) {
        ASSERT_TRUE(fs.remove(DIR + "/" + file));
      } else if (std::string_view(text) != "keep") {
        fs.put(DIR + "/" + file, text);
      }
    };
    place("inverted_indexes.json", c.inverted);
    place("fts_indexes.json", c.fts);
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->inverted_indexes().contains("color"), c.inverted_built);
    if (c.inverted_built) {
      EXPECT_EQ(loaded->inverted_indexes().at("color").lookup_eq("red").size(), 1u);
    }
    ASSERT_TRUE(loaded->fts_indexes().contains("text"));
    EXPECT_EQ(
        loaded->fts_indexes().at("text").posting_candidates(std::vector<std::string>{"red"}, true),
        std::vector<std::string>{"a"});
  }
}

// A FIFO or a device in place of a collection file fails that file's read
// (an index file's read failure rebuilds its maps) instead of hanging the
// load or reading without end.
TEST(Load, SpecialFilesInPlaceOfCollectionFilesAreRefused) {
  struct Case {
    const char* file;
    std::string message;  // "" when the load succeeds
  };
  const Case CASES[] = {
      {"schema.json", "read schema.json failed: {}: not a regular file"},
      {"docs.json", "read docs.json failed: {}: not a regular file"},
      {"manifest.json", "read manifest failed: {}: not a regular file"},
      {"wal-00000000000000000001.jsonl", "open wal segment failed: {}: not a regular file"},
      {"inverted_indexes.json", ""},
  };
  for (const auto& c : CASES) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (fifo ? " fifo" : " device"));
      tarn_core::testing::TempDir tmp;
      Collection coll(indexed_schema());
      coll.upsert({make_doc("a", {{"color", "red"}, {"text", "red one"}})});
      coll.rebuild_in_memory_indexes();
      ASSERT_TRUE(coll.init_storage(tmp.path()));
      const std::string path = tmp.file(c.file);
      std::filesystem::remove(path);
      ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str()), 0);
      auto loaded = Collection::load_from_path(tmp.path());
      if (c.message.empty()) {
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->inverted_indexes().at("color").lookup_eq("red").size(), 1u);
        continue;
      }
      ASSERT_FALSE(loaded);
      std::string expected = c.message;
      expected.replace(expected.find("{}"), 2, path);
      EXPECT_EQ(loaded.error().message(), expected);
    }
  }
}

// The document array is read in chunks (the road of files beyond 4 GiB);
// the chunk size and the thread count change nothing.
TEST(Load, ChunkedParallelParseKeepsDocumentOrder) {
  MemFs fs;
  Collection c(small_schema());
  for (int i = 0; i < 500; ++i) c.insert({colored("id" + std::to_string(499 - i), "c")});
  ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
  const auto expected = doc_texts(c.docs());
  for (unsigned pool_size : {1u, 4u}) {
    concurrency::WorkerPool pool(pool_size);
    concurrency::ScopedPoolOverride use(pool);
    for (size_t chunk : {size_t{1}, size_t{300}, size_t{4096}, size_t{16} << 20}) {
      for (unsigned threads : {1u, 3u, 8u}) {
        LoadOptions options;
        options.doc_chunk_bytes = chunk;
        options.parse_threads = threads;
        auto docs = load_docs(fs, DIR, options);
        ASSERT_TRUE(docs) << docs.error().message();
        EXPECT_EQ(ids_of(*docs), ids_of(c.docs())) << chunk << " " << threads;
        EXPECT_EQ(doc_texts(*docs), expected) << chunk << " " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

#include "engine/persistence/load.h"

#include <gtest/gtest.h>

#include "engine/persistence/checkpoint.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/mem_fs.h"
#include "engine/persistence/persist_fixture.h"
#include "engine/persistence/temp_dir.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"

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
  ASSERT_TRUE(Collection::append_wal_record(tmp.path(), write, true));
  reopened->apply_wal_record(write);
  ASSERT_TRUE(reopened->checkpoint(tmp.path(), false));

  auto listing = posix_fs().list_dir(tmp.path());
  for (const auto& name : listing->names) EXPECT_FALSE(parse_docs_segment_file(name)) << name;
  auto again = Collection::load_from_path(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(doc_texts(again->docs()), doc_texts(reopened->docs()));
  EXPECT_EQ(again->docs().size(), 4u);
}

TEST(Load, WithoutManifestOneIsCreatedAndNothingReplayed) {
  MemFs fs;
  Collection c = with_docs({"a"});
  ASSERT_TRUE(checkpoint(fs, c, DIR));
  ASSERT_TRUE(append_wal_record(fs, DIR, WalRecord::remove({"a"}), false));
  ASSERT_TRUE(fs.remove(DIR + "/manifest.json"));
  auto loaded = load_collection(fs, DIR);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ids_of(loaded->docs()), std::vector<std::string>{"a"});
  EXPECT_EQ(fs.contents(DIR + "/manifest.json"), manifest_to_json({}));

  // A read-only load writes nothing.
  ASSERT_TRUE(fs.remove(DIR + "/manifest.json"));
  LoadOptions read_only;
  read_only.write_missing_manifest = false;
  ASSERT_TRUE(load_collection(fs, DIR, read_only));
  EXPECT_EQ(fs.contents(DIR + "/manifest.json"), std::nullopt);
}

// A process that wrote a log line and died before syncing it leaves the
// line in the kernel's cache only. The next load applies it, so that load
// must make it durable: a machine crash afterwards must not take back what
// the reopened collection already showed. A read-only load syncs nothing.
TEST(Load, ReplayedLinesAreMadeDurable) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    MemFs fs;
    ASSERT_TRUE(checkpoint(fs, with_docs({"a", "b"}), DIR));
    ASSERT_TRUE(append_wal_record(fs, DIR, WalRecord::upsert({colored("c", "red")}), false));
    {
      auto segment = fs.open(DIR + "/" + wal_file_name(1), OpenMode::kReadAppend);
      ASSERT_TRUE(segment);
      ASSERT_TRUE((*segment)->write(wal_record_to_json(WalRecord::remove({"a"})) + "\n"));
    }
    LoadOptions options;
    options.write_missing_manifest = writable;
    options.sync_replayed_log = writable;
    auto reopened = load_collection(fs, DIR, options);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(ids_of(reopened->docs()), (std::vector<std::string>{"b", "c"}));
    fs.crash();
    auto after_crash = load_collection(fs, DIR);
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
    ASSERT_TRUE(checkpoint(fs, with_docs({"a"}), DIR));
    c.damage(fs);
    auto loaded = load_collection(fs, DIR);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(Load, IndexFilesThatDoNotReadAreTreatedAsAbsent) {
  struct Case {
    const char* name;
    bool keep_fts;
    bool inverted_built;
  };
  const Case CASES[] = {
      // Neither map loads: both are rebuilt from the schema.
      {"corrupt inverted, no fts", false, true},
      // One loads: nothing is rebuilt, the other stays empty.
      {"corrupt inverted, good fts", true, false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    Collection coll(indexed_schema());
    coll.upsert({make_doc("a", {{"color", "red"}, {"text", "red one"}})});
    coll.rebuild_in_memory_indexes();
    ASSERT_TRUE(checkpoint(fs, coll, DIR));
    fs.put(DIR + "/inverted_indexes.json", "{\"color\": 3}");
    if (!c.keep_fts) {
      ASSERT_TRUE(fs.remove(DIR + "/fts_indexes.json"));
    }
    auto loaded = load_collection(fs, DIR);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->inverted_indexes().contains("color"), c.inverted_built);
    EXPECT_TRUE(loaded->fts_indexes().contains("text"));
    if (c.inverted_built) {
      EXPECT_EQ(loaded->inverted_indexes().at("color").lookup_eq("red").size(), 1u);
    }
  }
}

// The document array is read in chunks (the road of files beyond 4 GiB);
// the chunk size and the thread count change nothing.
TEST(Load, ChunkedParallelParseKeepsDocumentOrder) {
  MemFs fs;
  Collection c(small_schema());
  for (int i = 0; i < 500; ++i) c.insert({colored("id" + std::to_string(499 - i), "c")});
  ASSERT_TRUE(checkpoint(fs, c, DIR));
  for (size_t chunk : {size_t{1}, size_t{300}, size_t{4096}, size_t{16} << 20}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      LoadOptions options;
      options.doc_chunk_bytes = chunk;
      options.parse_threads = threads;
      auto docs = load_docs(fs, DIR, options);
      ASSERT_TRUE(docs) << docs.error().message();
      EXPECT_EQ(ids_of(*docs), ids_of(c.docs())) << chunk << " " << threads;
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

#include "engine/persistence/checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "concurrency/cancel.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal.h"
#include "model/schema_json.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::apply_logged;
using engine::testing::colored;
using engine::testing::doc_texts;
using engine::testing::field_column;
using engine::testing::ids_of;
using engine::testing::indexed_schema;
using engine::testing::make_doc;
using engine::testing::small_schema;
using Op = MemFs::Op;
const std::string DIR = "/c";

// A collection in memory and its directory on a MemFs, written to like the
// service does: log the record, then apply it.
struct Store {
  MemFs fs;
  Collection c{small_schema()};
  WalWriter wal;  // the log writer the checkpoints move on

  void log(WalRecord record) {
    ASSERT_TRUE(wal.append(fs, DIR, record, false));
    apply_logged(c, std::move(record));
  }
  std::vector<std::string> loaded_texts() {
    auto loaded = Collection::load_from_path(DIR, fs);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? doc_texts(loaded->docs()) : std::vector<std::string>{"<load failed>"};
  }
  // Loads each state a crash may leave the directory in, whichever unsynced
  // directory changes it keeps: each holds the acknowledged documents, and
  // `check` looks at the rest.
  void expect_crash_states_load(const std::function<void(const Collection&)>& check = {}) {
    for_each_crash_state(fs, [&](MemFs& crashed) {
      auto loaded = Collection::load_from_path(DIR, crashed);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(doc_texts(loaded->docs()), doc_texts(c.docs()));
      if (check) check(*loaded);
    });
  }
  std::vector<std::string> docs_files() {
    std::vector<std::string> out;
    for (const auto& n : fs.names(DIR)) {
      if (n == DOCS_FILE || parse_docs_segment_file(n)) out.push_back(n);
    }
    return out;
  }
  std::vector<std::string> ids_in(const std::string& file) {
    json::Parser p;
    auto root = p.parse(*fs.contents(DIR + "/" + file));
    return ids_of(*model::read_doc_list(*root));
  }
};

TEST(Checkpoint, NewDirectoryHoldsSchemaEmptyDocsAndManifest) {
  tarn_core::testing::TempDir dir;
  Collection c(small_schema());
  ASSERT_TRUE(c.init_storage(dir.path()));
  auto listing = posix_fs().list_dir(dir.path());
  std::sort(listing->names.begin(), listing->names.end());
  EXPECT_EQ(listing->names,
            (std::vector<std::string>{"docs.json", "manifest.json", "schema.json"}));
  EXPECT_EQ(*posix_fs().read_file(dir.file("docs.json")), "[]");
  EXPECT_EQ(*load_or_init_manifest(posix_fs(), dir.path()), (Manifest{1, 0, 0, 0}));
  std::string schema;
  json::Writer w(schema, json::Style::Pretty);
  model::write_collection_schema(w, small_schema());
  EXPECT_EQ(*posix_fs().read_file(dir.file("schema.json")), schema);
}

// The document files after checkpoints with a sequence of segment counts.
TEST(Checkpoint, DocumentFilesFollowTheSegmentCount) {
  using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::vector<uint32_t> counts;
    Files files;
  };
  const Files ONE = {{"docs.json", {"a", "b", "c", "abc"}}};
  const Files TWO = {{"docs-0.json", {"a", "c"}}, {"docs-1.json", {"b", "abc"}}};
  const Files FOUR = {{"docs-0.json", {"a"}},
                      {"docs-1.json", {"b"}},
                      {"docs-2.json", {"c"}},
                      {"docs-3.json", {"abc"}}};
  const Case CASES[] = {
      {{0}, ONE},    {{1}, ONE},     {{2}, TWO},     {{4}, FOUR},       {{4, 2}, TWO},
      {{4, 0}, ONE}, {{0, 4}, FOUR}, {{2, 4}, FOUR}, {{4, 1, 4}, FOUR}, {{4, 4}, FOUR},
  };
  for (const auto& c : CASES) {
    Store s;
    for (const char* id : {"a", "b", "c", "abc"}) s.c.upsert({colored(id, "red")});
    for (uint32_t n : c.counts) {
      s.c.segment_num = n;
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    }
    std::vector<std::string> names;
    for (const auto& [name, ids] : c.files) {
      names.push_back(name);
      EXPECT_EQ(s.ids_in(name), ids) << name;
    }
    EXPECT_EQ(s.docs_files(), names) << c.counts.back();
    auto docs = load_docs(s.fs, DIR);
    ASSERT_TRUE(docs);
    std::vector<std::string> expected;
    for (const auto& f : c.files) expected.insert(expected.end(), f.second.begin(), f.second.end());
    EXPECT_EQ(ids_of(*docs), expected);
  }
}

TEST(Checkpoint, EmptySegmentsAreWrittenAsEmptyArrays) {
  Store s;
  s.c.upsert({colored("a", "red")});
  s.c.segment_num = 4;
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(s.fs.contents(DIR + "/docs-" + std::to_string(i) + ".json"), "[]");
  EXPECT_EQ(s.fs.contents(DIR + "/docs.json"), std::nullopt);
}

TEST(Checkpoint, EachCheckpointMovesTheLogOn) {
  Store s;
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_EQ(*load_or_init_manifest(s.fs, DIR), (Manifest{1, 0, 0, 0}));
  s.log(WalRecord::upsert({colored("a", "red")}));
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_EQ(*load_or_init_manifest(s.fs, DIR), (Manifest{2, 1, 0, 0}));
  s.log(WalRecord::upsert({colored("b", "red")}));
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_EQ(*load_or_init_manifest(s.fs, DIR), (Manifest{3, 2, 0, 0}));
  for (const auto& n : s.fs.names(DIR)) EXPECT_FALSE(parse_wal_file_name(n)) << n;
  s.fs.crash();
  EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
}

// A history of logged writes with checkpoints under changing segment
// counts, cut at every call that changes the disk: whatever the crash
// point, the directory loads to exactly the acknowledged documents.
TEST(Checkpoint, EveryCrashPointLoadsTheAcknowledgedState) {
  struct Case {
    uint32_t from;
    uint32_t to;
  };
  const Case CASES[] = {{0, 0}, {0, 4}, {4, 4}, {4, 2}, {2, 4}, {4, 0}};
  for (const auto& c : CASES) {
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", cut " +
                   std::to_string(cut));
      Store s;
      s.c.segment_num = c.from;
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
      for (int i = 0; i < 12; ++i)
        s.log(WalRecord::insert({colored("d" + std::to_string(i), "red")}));
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
      s.log(WalRecord::upsert({colored("d1", "blue"), colored("new", "green")}));
      s.log(WalRecord::remove({"d2", "d3"}));
      s.log(WalRecord::update({make_doc("d4", {{"extra", 1}})}));
      s.log(WalRecord::insert({colored("d5", "again")}));  // an insert of an existing id

      s.c.segment_num = c.to;
      s.fs.stop_after(cut);
      auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal);
      const bool finished = r.has_value();
      s.expect_crash_states_load();
      s.fs.crash();
      EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
      // The directory also takes the next checkpoint and loads the same.
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
      s.fs.crash();
      EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
      if (finished) break;
    }
  }
}

// The loaded index maps must describe the loaded documents: an equality
// index holding a value a document no longer has returns it for that value.
void expect_maps_follow_docs(const Collection& c) {
  ASSERT_TRUE(c.inverted_indexes().contains("color"));
  ASSERT_TRUE(c.fts_indexes().contains("text"));
  const auto& inverted = c.inverted_indexes().at("color");
  const auto& fts = c.fts_indexes().at("text");
  EXPECT_EQ(fts.doc_count(), c.docs().size());
  for (const char* word : {"red", "blue"}) {
    std::vector<std::string> term{word}, colored_so, mentioning;
    for (const auto& d : c.docs()) {
      if (*d.field("color") == word) colored_so.push_back(d.id);
      if (d.field("text")->get_ref<const std::string&>().find(word) != std::string::npos) {
        mentioning.push_back(d.id);
      }
    }
    std::sort(colored_so.begin(), colored_so.end());
    std::sort(mentioning.begin(), mentioning.end());
    std::vector<std::string> found;
    for (uint32_t n : inverted.lookup_eq(word)) {
      found.push_back(c.store().at(*c.store().position_of(n)).id);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, colored_so) << word;
    EXPECT_EQ(fts.posting_candidates(term, true), mentioning) << word;
  }
}

model::Doc painted(const std::string& id, const std::string& color) {
  return make_doc(id, {{"color", color}, {"text", "a " + color + " one"}});
}

TEST(Checkpoint, EveryCrashPointLoadsIndexMapsThatFollowTheDocuments) {
  for (int cut = 0;; ++cut) {
    SCOPED_TRACE(cut);
    Store s;
    s.c = Collection(indexed_schema());
    s.c.rebuild_in_memory_indexes();
    for (const char* id : {"a", "b", "c"}) s.log(WalRecord::upsert({painted(id, "red")}));
    ASSERT_FALSE(s.c.inverted_indexes().at("color").lookup_eq("red").empty());
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::upsert({painted("a", "blue")}));
    s.log(WalRecord::update({make_doc("b", {{"color", "blue"}, {"text", "now blue"}})}));
    s.log(WalRecord::remove({"c"}));
    s.c.segment_num = cut % 2 == 0 ? 0 : 2;
    s.fs.stop_after(cut);
    const bool finished = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal).has_value();
    s.expect_crash_states_load(expect_maps_follow_docs);
    s.fs.crash();
    auto loaded = Collection::load_from_path(DIR, s.fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(doc_texts(loaded->docs()), doc_texts(s.c.docs()));
    expect_maps_follow_docs(*loaded);
    if (finished) break;
  }
}

// A checkpoint may add, replace or remove the file of the documents changed
// since an index build, beside documents and a schema of another build.
// Whichever step a crash interrupts and whichever unsynced directory
// changes it keeps, the load counts a document as changed for the index of
// the schema it loaded exactly when its vector is not the one it had at
// that index's build: a file of another snapshot would count moved
// documents as held by the index, or held ones as moved.
TEST(Checkpoint, EveryCrashPointLoadsChangedVectorsThatAgreeWithTheDocuments) {
  struct Case {
    const char* name;
    bool move_before;  // a vector moves before the first checkpoint
    bool rebuild;      // the index is built again before the second
    bool move_after;   // another moves after the first
  };
  const Case CASES[] = {
      {"file added", false, false, true},
      {"file replaced, same build", true, false, true},
      {"file replaced, new build", true, true, true},
      {"file removed", true, true, false},
  };
  for (const Case& tc : CASES) {
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::string(tc.name) + ", cut " + std::to_string(cut));
      Store s;
      // The vector of "v" of each id at each build, by build number.
      std::map<int64_t, std::map<std::string, model::StoredVector>> builds;
      auto build = [&](int64_t n) {
        ASSERT_TRUE(s.c.store_index_param("v", model::JsonValue{{"type", 1}, {"build", n}}));
        for (const auto& d : s.c.docs()) builds[n][d.id] = *d.vector("v");
      };
      for (const char* id : {"a", "b", "c", "d"}) s.c.upsert({colored(id, "red", 1)});
      build(1);
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
      if (tc.move_before) s.log(WalRecord::upsert({colored("a", "red", 7)}));
      ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
      if (tc.rebuild) build(2);
      if (tc.move_after) s.log(WalRecord::update({colored("b", "red", 8)}));
      s.fs.stop_after(cut);
      const bool finished = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal).has_value();
      s.expect_crash_states_load([&](const Collection& loaded) {
        const int64_t n = loaded.schema().vectors[0].index_param->at("build").get<int64_t>();
        const DocStore& store = loaded.store();
        for (size_t pos = 0; pos < store.size(); ++pos) {
          const model::Doc& d = store.at(pos);
          EXPECT_EQ(store.vector_stamp(pos) > store.index_built_at("v"),
                    !(builds[n].at(d.id) == *d.vector("v")))
              << "build " << n << ", " << d.id;
        }
      });
      if (finished) break;
    }
  }
}

// Stale segment files go from the first one a load would no longer read up
// to the first one missing; a file beyond that gap is read by no load and
// is neither removed nor an error.
TEST(Checkpoint, StaleSegmentsAreRemovedUpToTheFirstGap) {
  struct Case {
    uint32_t to;
    std::vector<std::string> files;  // after the checkpoint
  };
  const Case CASES[] = {
      {0, {"docs-7.json", "docs.json"}},
      {2, {"docs-0.json", "docs-1.json", "docs-7.json"}},
      {4, {"docs-0.json", "docs-1.json", "docs-2.json", "docs-3.json", "docs-7.json"}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.to);
    Store s;
    s.c.segment_num = 4;
    for (const char* id : {"a", "b", "c", "abc"}) s.c.upsert({colored(id, "red")});
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.fs.put(DIR + "/docs-7.json", "not even JSON");
    s.c.segment_num = c.to;
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    EXPECT_EQ(s.docs_files(), c.files);
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  }
}

TEST(Checkpoint, AnEmptyIndexMapRemovesItsFile) {
  Store s;
  s.c = Collection(indexed_schema());
  s.c.upsert({painted("a", "red")});
  s.c.rebuild_in_memory_indexes();
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_TRUE(s.fs.contents(DIR + "/inverted_indexes.json"));
  EXPECT_TRUE(s.fs.contents(DIR + "/fts_indexes.json"));
  Collection plain(small_schema());
  ASSERT_TRUE(checkpoint(s.fs, plain.state(), plain.segment_num, DIR, &s.wal));
  EXPECT_EQ(s.fs.contents(DIR + "/inverted_indexes.json"), std::nullopt);
  EXPECT_EQ(s.fs.contents(DIR + "/fts_indexes.json"), std::nullopt);
}

// A checkpoint whose work is cancelled stops where it is, as if that step
// had failed, until its snapshot is committed; from there on it finishes. A
// cancel before any step leaves every file as it was, the index maps
// included (step 4 would remove them); later ones leave a directory that
// loads the same documents with the manifest not advanced.
TEST(Checkpoint, ACancelStopsItBeforeItsCommit) {
  for (int step = 0; step <= static_cast<int>(CheckpointStep::kPruned); ++step) {
    SCOPED_TRACE(step);
    Store s;
    s.c = Collection(indexed_schema());
    s.c.rebuild_in_memory_indexes();
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::upsert({painted("a", "red")}));
    std::map<std::string, std::optional<std::string>> before;
    for (const auto& name : s.fs.names(DIR)) before[name] = s.fs.contents(DIR + "/" + name);

    concurrency::CancelFlag flag;
    if (step == 0) flag.cancel();
    concurrency::CancelScope scope(&flag);
    auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal, [&](CheckpointStep at) {
      if (static_cast<int>(at) == step) flag.cancel();
      return false;
    });
    const bool stopped = step < static_cast<int>(CheckpointStep::kCommitted);
    ASSERT_EQ(r.has_value(), !stopped);
    if (stopped) {
      EXPECT_EQ(r.error(), error::cancelled_error());
    }
    if (step == 0) {
      std::map<std::string, std::optional<std::string>> after;
      for (const auto& name : s.fs.names(DIR)) after[name] = s.fs.contents(DIR + "/" + name);
      EXPECT_TRUE(after == before) << "the directory changed";
    }
    const Manifest m = *load_or_init_manifest(s.fs, DIR);
    EXPECT_EQ(m.wal_checkpoint_seq, stopped ? 0u : 1u);
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  }
}

// A checkpoint that writes a pending snapshot (its schema is not the one
// on disk) is not cancelled: stopping it would hold the log.
TEST(Checkpoint, ACheckpointOfAChangedSchemaRunsToItsEnd) {
  Store s;
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  ASSERT_TRUE(s.c.add_field_column(field_column("extra", DataType::Int64)));
  concurrency::CancelFlag flag;
  concurrency::CancelScope scope(&flag);
  auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal, [&](CheckpointStep at) {
    if (at == CheckpointStep::kStaged) flag.cancel();
    return false;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(s.wal.append(s.fs, DIR, WalRecord::upsert({colored("b", "red")}), false));
}

// An insert may repeat an id present, in a later call or in the same one:
// both documents were acknowledged and both must come back, whichever step
// of a checkpoint a crash interrupts and whichever unsynced directory
// changes it keeps. Replayed as an upsert, the later insert would come back
// as a replacement of the first document; replayed over documents files
// that already hold it, as a third copy.
TEST(Checkpoint, RepeatedInsertIdsComeBackExactlyWhereverACrashLands) {
  auto doc = [](const char* id, int a) { return make_doc(id, {{"a", a}}); };
  struct Case {
    const char* name;
    bool checkpoint_after_first;
    std::vector<std::vector<model::Doc>> inserts;  // one call each
  };
  const Case CASES[] = {
      {"a later call, the first saved by a checkpoint",
       true,
       {{doc("1", 1)}, {doc("1", 10)}, {doc("3", 3)}}},
      {"a later call", false, {{doc("1", 1)}, {doc("1", 10)}, {doc("3", 3)}}},
      {"the same call", false, {{doc("1", 1), doc("1", 10), doc("3", 3)}}},
  };
  for (const auto& tc : CASES) {
    for (uint32_t segments : {0u, 2u}) {
      // Step 0: no checkpoint after the inserts; the crash finds them in the log.
      for (int step = 0; step <= static_cast<int>(CheckpointStep::kPruned); ++step) {
        SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(segments) +
                     " segments, stopped after step " + std::to_string(step));
        Store s;
        s.c.segment_num = segments;
        ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
        for (size_t i = 0; i < tc.inserts.size(); ++i) {
          s.log(WalRecord::insert(tc.inserts[i]));
          if (i == 0 && tc.checkpoint_after_first) {
            ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
          }
        }
        ASSERT_EQ(s.c.docs().size(), 3u);
        if (step > 0) {
          ASSERT_FALSE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal,
                                  [&](CheckpointStep at) { return static_cast<int>(at) == step; }));
        }
        s.expect_crash_states_load([](const Collection& loaded) {
          // The first document of the id is still the first one inserted.
          auto first = loaded.get("1");
          ASSERT_TRUE(first);
          EXPECT_EQ(*first->field("a"), 1);
        });
      }
    }
  }
}

TEST(Checkpoint, EachStepIsACrashPoint) {
  for (int step = 1; step <= static_cast<int>(CheckpointStep::kPruned); ++step) {
    SCOPED_TRACE(step);
    Store s;
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::upsert({colored("a", "red")}));
    s.c.segment_num = 2;
    auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal,
                        [&](CheckpointStep at) { return static_cast<int>(at) == step; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint stopped after step " + std::to_string(step));
    s.fs.crash();
    const Manifest m = *load_or_init_manifest(s.fs, DIR);
    EXPECT_EQ(m.wal_checkpoint_seq,
              step >= static_cast<int>(CheckpointStep::kManifestSaved) ? 1u : 0u);
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  }
}

// Each failing call: the checkpoint's message, the manifest not advanced
// unless the failure came after it, and a directory that loads.
TEST(Checkpoint, FailuresAreReportedAndLeaveALoadableDirectory) {
  struct Case {
    const char* name;
    Op op;
    int nth;
    const char* path_part;
    std::string message;
    bool manifest_advanced;
  };
  // From 4 segments to 2, schema unchanged: docs-0 and docs-1 are staged,
  // the directory synced, the marker committed and synced, the staged files
  // renamed, docs-2 and docs-3 removed, the manifest replaced and synced,
  // the log and the marker removed, the directory synced.
  const Case CASES[] = {
      {"mkdir", Op::kMkdir, 1, "", "create_dir_all failed: /c: Input/output error", false},
      {"staged write", Op::kWrite, 1, "docs-1",
       "write temp file failed: /c/pending-1-docs-1.tmp: Input/output error", false},
      {"staged sync", Op::kSync, 1, "docs-0",
       "sync temp file failed: /c/pending-1-docs-0.tmp: Input/output error", false},
      {"directory sync of the staged files", Op::kSyncDir, 1, "",
       "sync directory failed: /c: Input/output error", false},
      {"marker", Op::kOpen, 1, "pending.tmp",
       "create temp file failed: /c/pending.tmp: Input/output error", false},
      {"directory sync of the marker", Op::kSyncDir, 2, "",
       "sync directory failed: /c: Input/output error", false},
      {"staged rename", Op::kRename, 1, "pending-1-docs-0.json",
       "rename staged file failed: /c/pending-1-docs-0.json: Input/output error", false},
      {"listing", Op::kList, 1, "", "read_dir failed: /c: Input/output error", false},
      {"stale segment", Op::kRemove, 1, "docs-2",
       "remove stale file failed: /c/docs-2.json: Input/output error", false},
      {"manifest", Op::kRename, 1, "manifest",
       "atomic rename failed: /c/manifest.tmp: Input/output error", false},
      // The manifest is renamed; its name is not durable yet.
      {"directory sync of the manifest", Op::kSyncDir, 3, "",
       "sync directory failed: /c: Input/output error", true},
      {"prune", Op::kRemove, 1, "wal-",
       "remove old wal segment failed: /c/" + wal_file_name(1) + ": Input/output error", true},
      {"marker removal", Op::kRemove, 1, "pending.json",
       "remove pending file failed: /c/pending.json: Input/output error", true},
      {"last directory sync", Op::kSyncDir, 4, "", "sync directory failed: /c: Input/output error",
       true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    Store s;
    s.c.segment_num = 4;
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    for (const char* id : {"a", "b", "c", "abc"}) s.log(WalRecord::upsert({colored(id, "red")}));
    s.c.segment_num = 2;
    s.fs.fail_nth(c.op, c.nth, EIO, 3, c.path_part);
    auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(load_or_init_manifest(s.fs, DIR)->wal_checkpoint_seq, c.manifest_advanced ? 1u : 0u);
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
    s.fs.crash();
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  }
}

// A failure while the snapshot is staged leaves every live file and the
// manifest as they were: the documents are not replaced without their maps.
TEST(Checkpoint, AFailedIndexFileLeavesTheDirectoryAsItWas) {
  Store s;
  s.c = Collection(indexed_schema());
  s.c.rebuild_in_memory_indexes();
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  const auto names = s.fs.names(DIR);
  const auto docs = s.fs.contents(DIR + "/docs.json");
  s.log(WalRecord::upsert({painted("a", "red")}));
  s.fs.fail_nth(Op::kOpen, 1, EIO, 0, "inverted_indexes");
  auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "create temp file failed: /c/pending-1-inverted_indexes.tmp: Input/output error");
  EXPECT_EQ(s.fs.contents(DIR + "/docs.json"), docs);
  EXPECT_EQ(*load_or_init_manifest(s.fs, DIR), (Manifest{1, 0, 0, 0}));
  s.fs.crash();
  auto loaded = Collection::load_from_path(DIR, s.fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(doc_texts(loaded->docs()), doc_texts(s.c.docs()));
  expect_maps_follow_docs(*loaded);
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_EQ(s.fs.names(DIR), names);
}

// A segment whose sync failed takes no more lines; the checkpoint moves the
// log to a new segment and appends resume there.
TEST(Checkpoint, MovesTheLogOffASegmentWhoseSyncFailed) {
  Store s;
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  s.log(WalRecord::upsert({colored("a", "red")}));
  s.fs.fail_nth(Op::kSync, 1);
  ASSERT_FALSE(s.wal.append(s.fs, DIR, WalRecord::upsert({colored("lost", "x")}), false));
  EXPECT_FALSE(s.wal.append(s.fs, DIR, WalRecord::upsert({colored("b", "x")}), false));
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  s.log(WalRecord::upsert({colored("c", "blue")}));
  s.fs.crash();
  EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  EXPECT_EQ(s.c.docs().size(), 2u);
}

// From the commit of its snapshot until its manifest is saved, a failed
// checkpoint holds the log: a line appended then to the segment the
// snapshot covers would never be replayed. Before the commit, and once the
// manifest is saved, appends go on. A checkpoint that completes releases
// the log, and appends go to the next segment.
TEST(Checkpoint, AFailureAfterTheCommitHoldsTheLogUntilACheckpointCompletes) {
  struct Case {
    const char* name;
    std::function<void(MemFs&)> fault;  // or:
    CheckpointStep stop;                // with no fault, the step the probe stops after
    bool held;
  };
  auto fail = [](Op op, int nth, const char* path_part) {
    return [=](MemFs& fs) { fs.fail_nth(op, nth, EIO, 0, path_part); };
  };
  const Case CASES[] = {
      {"staged file fails", fail(Op::kSync, 1, "pending-1-docs"), {}, false},
      {"stopped after staging", nullptr, CheckpointStep::kStaged, false},
      {"stopped after the commit", nullptr, CheckpointStep::kCommitted, true},
      {"staged rename fails", fail(Op::kRename, 1, "pending-1-docs.json"), {}, true},
      {"stopped after the replacement", nullptr, CheckpointStep::kReplaced, true},
      {"manifest rename fails", fail(Op::kRename, 1, "manifest"), {}, true},
      {"directory sync of the manifest fails", fail(Op::kSyncDir, 3, ""), {}, true},
      {"stopped after the manifest", nullptr, CheckpointStep::kManifestSaved, false},
      {"prune fails", fail(Op::kRemove, 1, "wal-"), {}, false},
  };
  for (const auto& tc : CASES) {
    SCOPED_TRACE(tc.name);
    Store s;
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::insert({colored("a", "red")}));
    s.log(WalRecord::insert({colored("a", "blue")}));
    if (tc.fault) tc.fault(s.fs);
    ASSERT_FALSE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal,
                            [&](CheckpointStep at) { return !tc.fault && at == tc.stop; }));
    const WalRecord next = WalRecord::insert({colored("a", "green")});
    auto appended = s.wal.append(s.fs, DIR, next, false);
    EXPECT_EQ(!appended, tc.held);
    if (appended) {
      apply_logged(s.c, next);
    } else {
      EXPECT_EQ(appended.error().message(),
                "append wal segment failed: /c: a change outside the log is not saved yet; a "
                "checkpoint must complete first (call flush)");
    }
    s.expect_crash_states_load();
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::insert({colored("a", "white")}));
    s.fs.crash();
    EXPECT_EQ(s.loaded_texts(), doc_texts(s.c.docs()));
  }
}

// Two flushes may run at once (both hold the collection's shared lock);
// their checkpoints of one directory must not interleave.
TEST(Checkpoint, ConcurrentCheckpointsOfOneDirectoryDoNotInterleave) {
  tarn_core::testing::TempDir tmp;
  Collection c(small_schema());
  for (int i = 0; i < 3000; ++i) c.insert({colored("d" + std::to_string(i), "red")});
  ASSERT_TRUE(c.init_storage(tmp.path()));
  std::vector<std::string> errors[2];
  auto flush = [&](int t) {
    for (int round = 0; round < 4; ++round) {
      auto r = c.checkpoint(tmp.path());
      if (!r) errors[t].push_back(r.error().message());
    }
  };
  std::thread a(flush, 0), b(flush, 1);
  a.join();
  b.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty())
      << (errors[0].empty() ? errors[1] : errors[0]).front();
  auto loaded = Collection::load_from_path(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(doc_texts(loaded->docs()), doc_texts(c.docs()));
  EXPECT_EQ(*load_or_init_manifest(posix_fs(), tmp.path()), (Manifest{9, 8, 0, 0}));
}

}  // namespace
}  // namespace tarn_core::engine::persistence

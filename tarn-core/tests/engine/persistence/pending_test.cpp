// A schema change and its documents reach the disk together: every crash
// point of the checkpoint that follows one loads either the whole state
// before it or the whole state after it.

#include "engine/persistence/pending.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/persistence/checkpoint.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"
#include "json/writer.h"
#include "model/schema_json.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::apply_logged;
using engine::testing::colored;
using engine::testing::doc_texts;
using engine::testing::field_column;
using engine::testing::make_doc;
using engine::testing::small_schema;
const std::string DIR = "/c";

// Schema text and documents: what must never mix across states.
struct State {
  std::string schema;
  std::vector<std::string> docs;
  friend bool operator==(const State&, const State&) = default;
};

State state_of(const Collection& c) {
  State s;
  json::Writer w(s.schema, json::Style::Pretty);
  model::write_collection_schema(w, c.schema());
  s.docs = doc_texts(c.docs());
  return s;
}

std::string describe(const State& s) {
  std::string out = s.schema;
  for (const auto& d : s.docs) out += "\n" + d;
  return out;
}

struct Store {
  MemFs fs;
  Collection c{small_schema()};
  WalWriter wal;

  void log(WalRecord record) {
    ASSERT_TRUE(wal.append(fs, DIR, record, false));
    apply_logged(c, std::move(record));
  }
  // A checkpointed directory with logged writes on top of it.
  void fill(uint32_t segments) {
    c.segment_num = segments;
    ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, &wal));
    for (int i = 0; i < 10; ++i) {
      log(WalRecord::insert({colored("d" + std::to_string(i), i % 2 ? "red" : "blue")}));
    }
    ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, &wal));
    log(WalRecord::upsert({colored("d1", "green"), colored("late", "red")}));
    log(WalRecord::remove({"d2"}));
  }
};

bool has_pending_files(const MemFs& fs) {
  for (const auto& name : fs.names(DIR)) {
    if (is_pending_file(name)) return true;
  }
  return false;
}

// Loads `fs` (writable, so a committed snapshot is finished) and expects one
// of `allowed`; the directory then takes a checkpoint of what it loaded,
// which leaves no pending file, and loads the same again.
void expect_loads_one_of(MemFs& fs, const std::vector<State>& allowed) {
  auto loaded = Collection::load_from_path(DIR, fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const State got = state_of(*loaded);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
      << "loaded a state that is none of the whole states:\n"
      << describe(got);
  ASSERT_TRUE(loaded->checkpoint(DIR));
  EXPECT_FALSE(has_pending_files(fs));
  auto again = Collection::load_from_path(DIR, fs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(state_of(*again), got);
}

using Change = std::function<void(Collection&)>;

struct ChangeCase {
  const char* name;
  uint32_t segments;
  Change change;
};

const ChangeCase CHANGES[] = {
    {"rename a scalar column", 0,
     [](Collection& c) { ASSERT_TRUE(c.rename_field_column("color", "hue")); }},
    {"rename a vector column, four segments", 4,
     [](Collection& c) { ASSERT_TRUE(c.rename_vector_column("v", "w")); }},
    {"add a backfilled column", 0,
     [](Collection& c) {
       ASSERT_TRUE(c.add_field_column(field_column("n", DataType::Int64)));
       c.backfill_field_column("n", 7);
     }},
    {"drop a column, two segments", 2, [](Collection& c) { ASSERT_TRUE(c.drop_column("color")); }},
    {"quantise with an index build", 0,
     [](Collection& c) {
       c.quantize_field_int8("v");
       ASSERT_TRUE(c.store_index_param("v", {{"type", 1}, {"quantize_type", 2}, {"built", true}}));
     }},
};

TEST(PendingSnapshot, EveryCrashPointOfASchemaChangeLoadsOneWholeState) {
  for (const auto& tc : CHANGES) {
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::string(tc.name) + ", cut " + std::to_string(cut));
      Store s;
      s.fill(tc.segments);
      const State before = state_of(s.c);
      tc.change(s.c);
      const State after = state_of(s.c);
      ASSERT_NE(before, after);

      s.fs.stop_after(cut);
      const bool finished = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal).has_value();
      for_each_crash_state(s.fs, [&](MemFs& crashed) {
        expect_loads_one_of(crashed, finished ? std::vector{after} : std::vector{before, after});
      });
      if (finished) {
        EXPECT_FALSE(has_pending_files(s.fs));
        break;
      }
    }
  }
}

TEST(PendingSnapshot, ACommittedSnapshotOutlivesTheRestOfItsCheckpoint) {
  // Once the marker is renamed into place, no crash goes back to the state
  // before the change, and a second change commits over the first whole.
  for (int cut = 0;; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    Store s;
    s.fill(0);
    ASSERT_TRUE(s.c.rename_field_column("color", "hue"));
    const State first = state_of(s.c);
    auto stop_after_commit = [](CheckpointStep step) { return step == CheckpointStep::kCommitted; };
    auto r = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal, stop_after_commit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint stopped after step 4");
    for_each_crash_state(s.fs, [&](MemFs& crashed) { expect_loads_one_of(crashed, {first}); });

    ASSERT_TRUE(s.c.add_field_column(field_column("n", DataType::Int64)));
    s.c.backfill_field_column("n", 3);
    const State second = state_of(s.c);
    s.fs.stop_after(cut);
    const bool finished = checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal).has_value();
    for_each_crash_state(s.fs, [&](MemFs& crashed) {
      expect_loads_one_of(crashed, finished ? std::vector{second} : std::vector{first, second});
    });
    if (finished) break;
  }
}

TEST(PendingSnapshot, TheLogIsHeldWhileASchemaChangeIsUnsaved) {
  struct Case {
    const char* name;
    MemFs::Op op;
    const char* path_part;
  };
  // Failing before the commit (the staged documents) and after it (their
  // rename over the live file).
  const Case CASES[] = {{"staged write fails", MemFs::Op::kWrite, "pending-1-docs"},
                        {"staged rename fails", MemFs::Op::kRename, "pending-1-docs.json"}};
  for (const auto& tc : CASES) {
    SCOPED_TRACE(tc.name);
    Store s;
    s.fill(0);
    ASSERT_TRUE(s.c.rename_field_column("color", "hue"));
    s.fs.fail_nth(tc.op, 1, 28 /* ENOSPC */, 0, tc.path_part);
    ASSERT_FALSE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));

    auto refused = s.wal.append(s.fs, DIR, WalRecord::upsert({colored("x", "red")}), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "append wal segment failed: /c: a change outside the log is not saved yet; a "
              "checkpoint must complete first (call flush)");

    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    s.log(WalRecord::upsert({make_doc("x", {{"hue", "red"}})}));
    s.fs.crash();
    auto loaded = Collection::load_from_path(DIR, s.fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(state_of(*loaded), state_of(s.c));
  }
}

// A schema already on disk is not written again: the snapshot lists no
// "schema.json", and the load reads the live one.
TEST(PendingSnapshot, AnUnchangedSchemaIsNotRewritten) {
  Store s;
  s.fill(0);
  const auto schema_file = s.fs.contents(DIR + "/schema.json");
  s.fs.fail_nth(MemFs::Op::kOpen, 1, 5, 0, "schema");  // any schema write would fail
  s.log(WalRecord::upsert({colored("more", "red")}));
  ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
  EXPECT_FALSE(has_pending_files(s.fs));
  EXPECT_EQ(s.fs.contents(DIR + "/schema.json"), schema_file);
  s.fs.crash();
  auto loaded = Collection::load_from_path(DIR, s.fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(state_of(*loaded), state_of(s.c));
}

TEST(PendingSnapshot, AReadOnlyLoadReadsTheSnapshotAndWritesNothing) {
  Store s;
  s.fill(0);
  ASSERT_TRUE(s.c.drop_column("color"));
  auto stop_after_commit = [](CheckpointStep step) { return step == CheckpointStep::kCommitted; };
  ASSERT_FALSE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal, stop_after_commit));
  const auto names = s.fs.names(DIR);
  const auto schema_file = s.fs.contents(DIR + "/schema.json");

  LoadOptions read_only;
  read_only.write_missing_manifest = false;
  read_only.sync_replayed_log = false;
  auto loaded = Collection::load_from_path(DIR, s.fs, read_only);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(state_of(*loaded), state_of(s.c));
  EXPECT_EQ(s.fs.names(DIR), names);
  EXPECT_EQ(s.fs.contents(DIR + "/schema.json"), schema_file);
}

TEST(PendingSnapshot, MarkersThatDoNotReadFailTheLoadAndStaleOnesAreRemoved) {
  Store s;
  s.fill(0);
  const auto m = parse_manifest(*s.fs.contents(DIR + "/manifest.json"));
  ASSERT_TRUE(m);

  struct Case {
    const char* name;
    std::string marker;
    const char* error;  // nullptr: the marker is stale and ignored
  };
  // fill() leaves the manifest at (2, 1): a marker of (2, 1) is unfinished,
  // one of (1, 0) saved but not removed (both live); one of (0, 0), two
  // checkpoints old, is stale.
  const PendingMarker live{1, m->wal_active_seq, m->wal_checkpoint_seq, std::nullopt};
  const PendingMarker stale{1, 0, 0, std::nullopt};
  auto with_files = [&](std::vector<std::string> files) {
    return pending_marker_to_json({1, m->wal_active_seq, m->wal_checkpoint_seq, files});
  };
  const Case CASES[] = {
      {"not json", "{", "parse pending.json failed: pending marker: invalid json"},
      {"a member missing", R"({"number": 1, "wal_active_seq": 2})",
       "parse pending.json failed: pending marker: missing field `wal_checkpoint_seq`"},
      {"older form, live, snapshot files gone", pending_marker_to_json(live),
       "read pending-schema-1.json failed"},
      {"no documents", with_files({"schema.json"}),
       "parse pending.json failed: pending marker: no single documents layout"},
      {"two layouts", with_files({"docs.json", "docs-0.json", "docs-1.json"}),
       "parse pending.json failed: pending marker: no single documents layout"},
      {"a segment missing", with_files({"docs-0.json", "docs-2.json"}),
       "parse pending.json failed: pending marker: no single documents layout"},
      {"a name listed twice", with_files({"docs.json", "docs.json"}),
       "parse pending.json failed: pending marker: file listed twice: docs.json"},
      {"a file of no collection", with_files({"docs.json", "../docs.json"}),
       "parse pending.json failed: pending marker: not a collection file: ../docs.json"},
      {"stale", pending_marker_to_json(stale), nullptr},
  };
  for (const auto& tc : CASES) {
    SCOPED_TRACE(tc.name);
    s.fs.put(DIR + "/" + std::string(PENDING_FILE), tc.marker);
    auto loaded = Collection::load_from_path(DIR, s.fs);
    if (tc.error != nullptr) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message().starts_with(tc.error)) << loaded.error().message();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(state_of(*loaded), state_of(s.c));
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    EXPECT_FALSE(has_pending_files(s.fs));
  }
}

// A marker of the older form (no "files": the snapshot is
// "pending-schema-{n}.json" and "pending-docs-{n}.json", never renamed), as
// a checkpoint written before left it when it died after its commit, or
// after saving its manifest: the load reads the snapshot, replays the log
// after the segment it covers, and, writable, finishes it.
TEST(PendingSnapshot, MarkersOfTheOlderFormStillLoad) {
  for (bool manifest_saved : {false, true}) {
    SCOPED_TRACE(manifest_saved ? "manifest saved" : "manifest not saved");
    Store s;
    ASSERT_TRUE(checkpoint(s.fs, s.c.state(), s.c.segment_num, DIR, &s.wal));
    for (int i = 0; i < 6; ++i) {
      s.log(WalRecord::insert({colored("d" + std::to_string(i % 4), i % 2 ? "red" : "blue")}));
    }
    ASSERT_TRUE(s.c.rename_field_column("color", "hue"));
    const State snapshot = state_of(s.c);
    std::vector<const model::Doc*> all;
    for (const auto& d : s.c.docs()) all.push_back(&d);
    s.fs.put(DIR + "/pending-schema-1.json", snapshot.schema);
    s.fs.put(DIR + "/pending-docs-1.json", docs_to_json(all));
    s.fs.put(DIR + "/pending.json",
             R"({"number": 1, "wal_active_seq": 1, "wal_checkpoint_seq": 0})");
    if (manifest_saved) {
      // That checkpoint had replaced the live files too, then the manifest;
      // writes went on in the next segment.
      s.fs.put(DIR + "/schema.json", snapshot.schema);
      s.fs.put(DIR + "/docs.json", docs_to_json(all));
      s.fs.put(DIR + "/manifest.json", manifest_to_json({2, 1, 0, 0}));
      WalWriter later;
      const WalRecord write = WalRecord::insert({make_doc("d1", {{"hue", "green"}})});
      ASSERT_TRUE(later.append(s.fs, DIR, write, false));
      apply_logged(s.c, write);
    }
    auto loaded = Collection::load_from_path(DIR, s.fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(state_of(*loaded), state_of(s.c));
    EXPECT_FALSE(has_pending_files(s.fs));
    s.fs.crash();
    auto again = Collection::load_from_path(DIR, s.fs);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(state_of(*again), state_of(s.c));
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

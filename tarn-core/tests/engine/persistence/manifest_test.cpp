/*
 * Tests the manifest's JSON form and how it is read, written and created. manifest_to_json writes
 * the four counters pretty, in a fixed key order. parse_manifest takes an object with the keys in
 * any order, and extra members, or a four-member array; it refuses missing or duplicate members,
 * negative values and floats. load_or_init_manifest creates a missing file all zero and syncs it,
 * while read_manifest_or_zero returns zero and writes nothing. Both fail on a read error instead
 * of treating it as a missing file.
 */
#include "engine/persistence/manifest.h"

#include <gtest/gtest.h>

#include "testing/mem_fs.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

using Op = MemFs::Op;

TEST(Manifest, WrittenPrettyInKeyOrder) {
  // The four initializer values map in order to wal_active_seq, wal_checkpoint_seq,
  // wal_ops_since_checkpoint and wal_bytes_since_checkpoint.
  EXPECT_EQ(manifest_to_json({7, 6, 0, 0}),
            "{\n"
            "  \"wal_active_seq\": 7,\n"
            "  \"wal_checkpoint_seq\": 6,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n"
            "  \"wal_bytes_since_checkpoint\": 0\n"
            "}");
}

TEST(Manifest, ParseAcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<Manifest> manifest;
    const char* error;
  };
  // The first case lists its keys in reverse yet parses to {1, 2, 3, 4}, so object members bind by
  // name. The array case binds by position and keeps UINT64_MAX whole. The error strings are
  // compared exactly.
  const Case CASES[] = {
      {R"({"wal_bytes_since_checkpoint":4,"wal_ops_since_checkpoint":3,
           "wal_checkpoint_seq":2,"wal_active_seq":1})",
       Manifest{1, 2, 3, 4}, ""},
      {R"({"wal_active_seq":1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0,
           "wal_bytes_since_checkpoint":0,"extra":[1]})",
       Manifest{1, 0, 0, 0}, ""},
      {"[9, 8, 0, 18446744073709551615]", Manifest{9, 8, 0, UINT64_MAX}, ""},
      {R"({"wal_active_seq":1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0})", std::nullopt,
       "missing field `wal_bytes_since_checkpoint`"},
      {R"({"wal_active_seq":1,"wal_active_seq":1,"wal_checkpoint_seq":0,
           "wal_ops_since_checkpoint":0,"wal_bytes_since_checkpoint":0})",
       std::nullopt, "duplicate field `wal_active_seq`"},
      {R"({"wal_active_seq":-1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0,
           "wal_bytes_since_checkpoint":0})",
       std::nullopt, "invalid value: -1, expected an unsigned 64-bit integer"},
      {R"({"wal_active_seq":1.0,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0,
           "wal_bytes_since_checkpoint":0})",
       std::nullopt, "invalid type: float, expected an unsigned 64-bit integer"},
      {"[1, 2, 3]", std::nullopt, "invalid length 3, expected a Manifest record of 4 members"},
  };
  for (const auto& c : CASES) {
    auto m = parse_manifest(c.text);
    if (c.manifest) {
      // The failure message is printed only when a case expected to parse does not.
      ASSERT_TRUE(m) << c.text << ": " << m.error().message();
      EXPECT_EQ(*m, *c.manifest);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

TEST(Manifest, MissingFileIsCreatedAllZeroAndSynced) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/c"));
  auto m = load_or_init_manifest(fs, "/c");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Manifest{});
  // A crash drops whatever was not synced, so the file still being there shows that creation
  // synced it.
  fs.crash();
  EXPECT_EQ(fs.contents("/c/manifest.json"), manifest_to_json({}));
}

TEST(Manifest, ReadingWithoutCreating) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/c"));
  EXPECT_EQ(*read_manifest_or_zero(fs, "/c"), Manifest{});
  // Reading alone must not create the file.
  EXPECT_EQ(fs.contents("/c/manifest.json"), std::nullopt);
  ASSERT_TRUE(save_manifest(fs, "/c", {3, 2, 0, 0}, false));
  EXPECT_EQ(*read_manifest_or_zero(fs, "/c"), (Manifest{3, 2, 0, 0}));
  // The next read fails with EIO, and that error is returned instead of a zero manifest.
  fs.fail_nth(Op::kRead, 1, EIO);
  EXPECT_EQ(read_manifest_or_zero(fs, "/c").error().message(),
            "read manifest failed: /c/manifest.json: Input/output error");
}

TEST(Manifest, LoadFailures) {
  const std::string missing_key =
      R"({"wal_active_seq":1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0})";
  {
    MemFs fs;
    fs.put("/c/manifest.json", missing_key);
    auto m = load_or_init_manifest(fs, "/c");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::Internal);
    // The parse error keeps the field name and gains a "parse manifest failed" prefix.
    EXPECT_EQ(m.error().message(),
              "parse manifest failed: missing field `wal_bytes_since_checkpoint`");
  }
  {
    // Unreadable is not missing: nothing may be created over it.
    MemFs fs;
    fs.put("/c/manifest.json", manifest_to_json({4, 3, 0, 0}));
    fs.fail_nth(Op::kRead, 1, EACCES);
    auto m = load_or_init_manifest(fs, "/c");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "read manifest failed: /c/manifest.json: Permission denied");
    // The earlier contents remain, so the failed read wrote nothing over the file.
    EXPECT_EQ(fs.contents("/c/manifest.json"), manifest_to_json({4, 3, 0, 0}));
  }
  {
    tarn_core::testing::TempDir dir;  // a directory where the file should be
    ASSERT_TRUE(posix_fs().create_dirs(dir.file("manifest.json")));
    auto m = load_or_init_manifest(posix_fs(), dir.path());
    ASSERT_FALSE(m);
    // The operating system's error text is carried through after the path.
    EXPECT_EQ(m.error().message(),
              "read manifest failed: " + dir.file("manifest.json") + ": Is a directory");
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

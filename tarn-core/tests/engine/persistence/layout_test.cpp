/*
 * Pins the on-disk naming and placement rules: the FNV-1a hash and the segment each id falls into,
 * the docs segment file names, and the log file names. The log names are formatted strictly but
 * parsed more loosely when prune reads them.
 */
#include "engine/persistence/layout.h"

#include <gtest/gtest.h>

namespace tarn_core::engine::persistence {
namespace {

TEST(Layout, SegmentPlacementFollowsFnv1a) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);  // published test vector
  struct Case {
    const char* id;
    uint64_t segment;
  };
  // With four segments these ids must land in these segments; changing the hash, or how it is
  // reduced to a segment, fails here.
  const Case CASES[] = {{"a", 0}, {"b", 1}, {"c", 2}, {"abc", 3}};
  for (const auto& c : CASES) EXPECT_EQ(segment_of(c.id, 4), c.segment) << c.id;
}

TEST(Layout, FileNames) {
  EXPECT_EQ(docs_segment_file(3), "docs-3.json");
  EXPECT_EQ(parse_docs_segment_file("docs-12.json"), 12u);
  for (const char* other :
       {"docs.json", "docs-.json", "docs-01.json", "docs-1.tmp", "docs-+1.json"}) {
    EXPECT_EQ(parse_docs_segment_file(other), std::nullopt) << other;
  }
  // Log names are zero-padded to twenty digits; UINT64_MAX already has twenty, so it gets no
  // padding.
  EXPECT_EQ(wal_file_name(1), "wal-00000000000000000001.jsonl");
  EXPECT_EQ(wal_file_name(UINT64_MAX), "wal-18446744073709551615.jsonl");
}

TEST(Layout, LogSegmentNamesAsPruneReadsThem) {
  struct Case {
    const char* name;
    std::optional<uint64_t> seq;
  };
  // Unlike docs names, these accept unpadded digits, zero and a single leading '+'. They refuse
  // anything at or above 2^64, double or minus signs, spaces, another extension, a suffix or a
  // prefix.
  const Case CASES[] = {
      {"wal-00000000000000000005.jsonl", 5},
      {"wal-3.jsonl", 3},
      {"wal-+7.jsonl", 7},
      {"wal-0.jsonl", 0},
      {"wal-18446744073709551615.jsonl", UINT64_MAX},
      {"wal-18446744073709551616.jsonl", std::nullopt},
      {"wal-99999999999999999999.jsonl", std::nullopt},  // twenty nines
      {"wal-.jsonl", std::nullopt},
      {"wal-x.jsonl", std::nullopt},
      {"wal-+.jsonl", std::nullopt},
      {"wal-++7.jsonl", std::nullopt},
      {"wal--7.jsonl", std::nullopt},
      {"wal- 7.jsonl", std::nullopt},
      {"wal-7.json", std::nullopt},
      {"wal-7.jsonl.tmp", std::nullopt},
      {"xwal-7.jsonl", std::nullopt},
  };
  for (const auto& c : CASES) EXPECT_EQ(parse_wal_file_name(c.name), c.seq) << c.name;
}

}  // namespace
}  // namespace tarn_core::engine::persistence

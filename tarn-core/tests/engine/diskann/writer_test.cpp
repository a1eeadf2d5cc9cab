/*
 * Tests for the DiskANN index file writer. Each test builds a small, predictable input, writes it
 * through the test helpers, and parses the header back with DiskAnnHeader::from_bytes. The checks
 * cover where the pivot, code, node and id sections sit and how node records are packed into
 * 4096-byte sectors. Other tests cover the temporary path name and the inputs the writer refuses.
 * The rest use the in-memory MemFs to inject a failure or a crash and check which file survives.
 */
#include "engine/diskann/writer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/diskann/diskann_fixture.h"
#include "engine/diskann/format.h"
#include "testing/mem_fs.h"

namespace tarn_core::engine::diskann::format {
namespace {

using persistence::MemFs;
using testing::file_bytes;
using testing::FileInput;

// Reads 4 bytes at any byte offset through memcpy, so an unaligned offset inside the string is
// fine; the bytes are taken in host order.
uint32_t u32_at(const std::string& b, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
float f32_at(const std::string& b, uint64_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// `n` nodes of `dim` values: node i's value j is i * 1000 + j; node i has
// the neighbours i+1, i+2, ... (up to `degree` of them, fewer near the end).
FileInput numbered_input(size_t n, uint32_t dim, uint32_t degree) {
  std::vector<std::vector<float>> v(n, std::vector<float>(dim));
  std::vector<std::vector<uint32_t>> g(n);
  for (size_t i = 0; i < n; ++i) {
    // The first value of each node differs, so a record read from another node's offset fails the
    // value check.
    for (uint32_t j = 0; j < dim; ++j) v[i][j] = static_cast<float>(i * 1000 + j);
    // The loop stops at n, so nodes near the end get fewer neighbours, and node n-1 gets none.
    for (uint32_t k = 1; k <= degree && i + k < n; ++k)
      g[i].push_back(static_cast<uint32_t>(i + k));
  }
  return testing::make_input(std::move(v), std::move(g), degree, 1, 2);
}

// Checks node i's record at `at`: values, count, used slots, zero slots.
void expect_record(const std::string& b, uint64_t at, const FileInput& in, size_t i) {
  for (uint32_t j = 0; j < in.dim; ++j) ASSERT_EQ(f32_at(b, at + 4 * j), in.vectors[i][j]) << i;
  // The neighbour count sits right after the dim floats, and the max_degree slots follow it.
  const uint64_t c = at + 4ull * in.dim;
  ASSERT_EQ(u32_at(b, c), in.neighbours[i].size()) << i;
  for (uint32_t k = 0; k < in.max_degree; ++k) {
    // Slots past the neighbour count must be zero-filled, so the whole record is checked, not just
    // the used part.
    const uint32_t expected = k < in.neighbours[i].size() ? in.neighbours[i][k] : 0;
    ASSERT_EQ(u32_at(b, c + 4 + 4 * k), expected) << i << " slot " << k;
  }
}

TEST(DiskAnnWriterTest, SectorPlacement) {
  struct Case {
    const char* name;
    size_t n;
    uint32_t dim, degree;
    uint64_t nodes_len;
    uint32_t per_sector, sectors;
    uint64_t stride;  // bytes from one sector's first record to the next's
  };
  // nodes_len covers whole sectors: 200 records at 113 per sector need two sectors, which is 8192
  // bytes.
  const Case cases[] = {
      // M = 36: 113 records per sector, node 113 starts the second sector.
      {"small records", 200, 4, 4, 8192, 113, 1, 4096},
      // M = 4100: two whole sectors per record.
      {"records over a sector", 3, 1020, 4, 3 * 8192, 1, 2, 8192},
      // M = 4096: one record fills one sector.
      {"records of one sector", 3, 1019, 4, 3 * 4096, 1, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileInput in = numbered_input(c.n, c.dim, c.degree);
    const std::string b = file_bytes(in);
    auto h = DiskAnnHeader::from_bytes(b);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->nodes_len, c.nodes_len);
    EXPECT_EQ(h->nodes_per_sector, c.per_sector);
    EXPECT_EQ(h->sectors_per_node, c.sectors);
    // The record size M is dim floats plus degree slots plus the 4-byte count; for example (4 + 4)
    // * 4 + 4 = 36.
    const uint64_t m = (uint64_t{c.dim} + c.degree) * 4 + 4;
    EXPECT_EQ(h->node_bytes, m);
    for (size_t i = 0; i < c.n; ++i) {
      // In the small-records case, node 113 is in sector 1, slot 0, at nodes_offset + 4096, and
      // node 114 is at + 4132.
      const uint64_t at = h->nodes_offset + (i / c.per_sector) * c.stride + (i % c.per_sector) * m;
      expect_record(b, at, in, i);
    }
    // Bytes after the last record of each sector (or record) are zero.
    for (uint64_t s = 0; s < c.nodes_len; s += c.stride) {
      // A sector holds per_sector records, or what is left in the last one. The second small
      // sector holds 200 - 113 = 87 records (3132 bytes), so 964 zero bytes follow; the first
      // sector leaves 4096 - 4068 = 28.
      const uint64_t used =
          std::min<uint64_t>(c.per_sector, (c.n - s / c.stride * c.per_sector)) * m;
      for (uint64_t k = used; k < c.stride; ++k) ASSERT_EQ(b[h->nodes_offset + s + k], 0) << s + k;
    }
  }
}

TEST(DiskAnnWriterTest, SectionsFollowEachOther) {
  FileInput in = numbered_input(5, 10, 3);
  // An empty id and a two-byte id check that the stored lengths count bytes and that zero-length
  // ids are written.
  in.ids = {"a", "", "ccc", "\xC3\xA9", "e"};
  in.entry_point = 3;
  in.metric = 2;
  const std::string b = file_bytes(in);
  auto h = DiskAnnHeader::from_bytes(b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->metric, 2u);
  EXPECT_EQ(h->dim, 10u);
  EXPECT_EQ(h->num_nodes, 5u);
  EXPECT_EQ(h->max_degree, 3u);
  // vector_bytes is dim * 4, which here is 40.
  EXPECT_EQ(h->vector_bytes, 40u);
  EXPECT_EQ(h->entry_point, 3u);
  EXPECT_EQ(h->num_chunks, in.codebook.num_chunks);
  EXPECT_EQ(h->chunk_dim, in.codebook.chunk_dim);
  EXPECT_EQ(h->last_chunk_dim, in.codebook.last_chunk_dim);
  EXPECT_EQ(h->centroids_per_chunk, in.codebook.centroids_per_chunk);
  EXPECT_EQ(h->max_centroids, 5u);
  // The pivots start 4096 bytes in, and each later section starts exactly where the one before
  // ends.
  EXPECT_EQ(h->pivots_offset, 4096u);
  EXPECT_EQ(b.substr(h->pivots_offset, h->pivots_len), serialize_pivots(in.codebook));
  EXPECT_EQ(h->codes_offset, h->pivots_offset + h->pivots_len);
  EXPECT_EQ(h->codes_len, 5u * in.codebook.num_chunks);
  for (size_t i = 0; i < 5; ++i) {
    // Codes are num_chunks bytes per node, in node order.
    EXPECT_EQ(b.substr(h->codes_offset + i * h->num_chunks, h->num_chunks),
              std::string(in.codes[i].begin(), in.codes[i].end()));
  }
  EXPECT_EQ(h->nodes_offset, h->codes_offset + h->codes_len);
  EXPECT_EQ(h->ids_offset, h->nodes_offset + h->nodes_len);
  // Each id is a 4-byte length, low byte first, followed by its bytes with no terminator: 5 + 4 +
  // 7 + 6 + 5 = 27 bytes.
  const std::string ids("\1\0\0\0a\0\0\0\0\3\0\0\0ccc\2\0\0\0\xC3\xA9\1\0\0\0e", 27);
  EXPECT_EQ(h->ids_len, ids.size());
  EXPECT_EQ(b.substr(h->ids_offset), ids);  // the ids end the file
}

TEST(DiskAnnWriterTest, CodebookWithoutChunkListHasNoMaxCentroids) {
  FileInput in = numbered_input(2, 2, 1);
  // With every chunk list cleared, the codebook writes no pivot bytes and the header reports zero
  // max_centroids.
  in.codebook.centroids.clear();
  in.codebook.centroids_per_chunk.clear();
  in.codebook.num_chunks = 0;
  for (auto& c : in.codes) c.clear();
  auto h = DiskAnnHeader::from_bytes(file_bytes(in));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->max_centroids, 0u);
  EXPECT_EQ(h->pivots_len, 0u);
}

TEST(DiskAnnWriterTest, TemporaryPath) {
  // Only the file name's last extension is replaced by ".diskann.tmp". A dot in a directory name
  // ("index.d") is not taken as an extension, and a name without one just gets the suffix.
  EXPECT_EQ(diskann_temp_path("index/title.diskann"), "index/title.diskann.tmp");
  EXPECT_EQ(diskann_temp_path("/c/index/a.b.diskann"), "/c/index/a.b.diskann.tmp");
  EXPECT_EQ(diskann_temp_path("/c/index.d/plain"), "/c/index.d/plain.diskann.tmp");
  EXPECT_EQ(diskann_temp_path("x.bin"), "x.diskann.tmp");
}

TEST(DiskAnnWriterTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    const char* name;
    void (*edit)(FileInput&);
    const char* message;
  };
  // In each case one edit breaks one rule. In the last case, a dim of 0x40000000 floats pushes the
  // record size past 32 bits.
  const Case cases[] = {
      {"lists differ", [](FileInput& in) { in.vectors.pop_back(); },
       "diskann node lists differ in length: 4 ids, 4 codes, 4 neighbour lists, 3 vectors"},
      {"long neighbour list",
       [](FileInput& in) {
         in.neighbours[2] = {0, 1, 3, 0};
       },
       "diskann node 2 has 4 neighbours, max degree 3"},
      {"short vector", [](FileInput& in) { in.vectors[1].pop_back(); },
       "diskann node 1 vector has 5 values, expected 6"},
      {"long code", [](FileInput& in) { in.codes[3].push_back(0); },
       "diskann node 3 code has 3 bytes, expected 2"},
      {"990 chunks",
       [](FileInput& in) {
         // 990 is one above the chunk limit the message names.
         in.codebook.num_chunks = 990;
         in.codebook.centroids_per_chunk.assign(990, 0);
         in.codebook.centroids.assign(990, {});
       },
       "diskann pq chunk count 990 is above 989"},
      {"record beyond 32 bits", [](FileInput& in) { in.dim = 0x40000000u; },
       "diskann node record too large: dim 1073741824, max degree 3"},
  };
  for (const Case& c : cases) {
    // The base input is 4 nodes of dim 6 with degree 3 and 2 code bytes per node, which are the
    // numbers the messages quote.
    FileInput in = numbered_input(4, 6, 3);
    c.edit(in);
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/c/index"));
    auto r = testing::write_input(fs, "/c/index/v.diskann", in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The directory stays empty, so the input is refused before any file, temporary or final, is
    // created.
    EXPECT_TRUE(fs.names("/c/index").empty()) << c.name;
  }
}

TEST(DiskAnnWriterTest, FailuresLeaveTheOldFile) {
  using Op = MemFs::Op;
  struct Case {
    const char* name;
    Op op;
    const char* message;
    bool replaced;
  };
  // Only the directory sync runs after the rename, so only its failure leaves the new file in
  // place. Open, write and rename failures carry a prefix in the message; sync failures do not.
  const Case cases[] = {
      {"create", Op::kOpen, "diskann write open: Permission denied", false},
      {"write", Op::kWrite, "Permission denied", false},
      {"sync", Op::kSync, "Permission denied", false},
      {"rename", Op::kRename, "diskann rename: Permission denied", false},
      {"directory sync", Op::kSyncDir, "Permission denied", true},
  };
  const FileInput in = numbered_input(300, 8, 4);
  for (const Case& c : cases) {
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/c/index"));
    fs.put("/c/index/v.diskann", "old index");
    // The first call of the chosen operation fails with errno 13.
    fs.fail_nth(c.op, 1, 13 /* EACCES */);
    auto r = testing::write_input(fs, "/c/index/v.diskann", in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fs.contents("/c/index/v.diskann") == "old index", !c.replaced) << c.name;
  }
}

TEST(DiskAnnWriterTest, WrittenFileSurvivesACrash) {
  // The file is synced before the rename and the directory after it, so a
  // machine crash right after the call keeps the new index.
  const FileInput in = numbered_input(300, 8, 4);
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/c/index"));
  fs.put("/c/index/v.diskann", "old index");
  ASSERT_TRUE(testing::write_input(fs, "/c/index/v.diskann", in));
  const auto written = fs.contents("/c/index/v.diskann");
  fs.crash();
  EXPECT_EQ(fs.contents("/c/index/v.diskann"), written);
  EXPECT_NE(written, "old index");
  // After the crash no temporary file remains beside the index.
  EXPECT_EQ(fs.names("/c/index"), std::vector<std::string>{"v.diskann"});
}

}  // namespace
}  // namespace tarn_core::engine::diskann::format

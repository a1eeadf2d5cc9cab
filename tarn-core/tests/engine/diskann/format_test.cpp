/*
 * Tests the DiskANN file format helpers: header encoding and decoding, node record geometry and PQ
 * pivot sections. `to_bytes` packs the header fields little-endian at fixed, partly unaligned
 * offsets after an 8-byte magic, with the per-chunk centroid counts from offset 134 and a CRC-32
 * of every byte before `CRC_OFFSET`. `from_bytes` rebuilds the header only when the length, magic,
 * CRC and chunk count hold. The layout and offset helpers place fixed-size node records in
 * 4096-byte sectors, and the pivot helpers write and read the codebook's flat centroid arrays.
 */
#include "engine/diskann/format.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace tarn_core::engine::diskann::format {
namespace {

// Each 64-bit field gets a value whose eight bytes all differ, so a field written at the wrong
// offset or in the wrong byte order fails the offset test. `node_bytes` 772 and 5 per sector match
// `node_layout(128, 64)` below.
DiskAnnHeader sample_header() {
  DiskAnnHeader h;
  h.version = 1;
  h.metric = 3;
  h.dim = 128;
  h.num_nodes = 100000;
  h.max_degree = 64;
  h.vector_bytes = 512;
  h.node_bytes = 772;
  h.nodes_per_sector = 5;
  h.sectors_per_node = 1;
  h.entry_point = 4242;
  h.num_chunks = 3;
  h.max_centroids = 256;
  h.pivots_offset = 4096;
  h.pivots_len = 0x0102030405060708ull;
  h.codes_offset = 0x1112131415161718ull;
  h.codes_len = 0x2122232425262728ull;
  h.nodes_offset = 0x3132333435363738ull;
  h.nodes_len = 0x4142434445464748ull;
  h.ids_offset = 0x5152535455565758ull;
  h.ids_len = 0x6162636465666768ull;
  h.chunk_dim = 42;
  h.last_chunk_dim = 44;
  h.centroids_per_chunk = {256, 7, 1};
  return h;
}

// Uses memcpy because fields such as the one at offset 62 are unaligned. The value is read in host
// order; the explicit byte check below pins little-endian.
uint64_t u64_at(const std::array<char, HEADER_BYTES>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
uint32_t u32_at(const std::array<char, HEADER_BYTES>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// 0xCBF43926 is the standard CRC-32 check value for "123456789", and the empty input gives 0.
TEST(DiskAnnFormatTest, CrcIsIeee) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(""), 0u);
}

TEST(DiskAnnFormatTest, HeaderFieldsAtTheirOffsets) {
  const auto b = sample_header().to_bytes();
  EXPECT_EQ(std::string_view(b.data(), 8), "TARNDANN");
  // Offset 56 is written as 0 and offset 146 is a fourth count slot. The sample has only three
  // counts, so that slot stays zero.
  const std::pair<size_t, uint32_t> u32s[] = {
      {8, 1},    {12, 3},    {16, 128},  {20, 100000}, {24, 64},  {28, 512}, {32, 772},
      {36, 5},   {40, 1},    {44, 4242}, {48, 3},      {52, 256}, {56, 0},   {126, 42},
      {130, 44}, {134, 256}, {138, 7},   {142, 1},     {146, 0}};
  for (auto [at, v] : u32s) EXPECT_EQ(u32_at(b, at), v) << "offset " << at;
  EXPECT_EQ(b[60], 0);
  EXPECT_EQ(b[61], 0);
  const std::pair<size_t, uint64_t> u64s[] = {{62, 4096},
                                              {70, 0x0102030405060708ull},
                                              {78, 0x1112131415161718ull},
                                              {86, 0x2122232425262728ull},
                                              {94, 0x3132333435363738ull},
                                              {102, 0x4142434445464748ull},
                                              {110, 0x5152535455565758ull},
                                              {118, 0x6162636465666768ull}};
  for (auto [at, v] : u64s) EXPECT_EQ(u64_at(b, at), v) << "offset " << at;
  // Little-endian: the low byte first.
  EXPECT_EQ(b[70], 0x08);
  // Everything from the end of the three counts up to the CRC must be zero padding.
  for (size_t i = 146; i < CRC_OFFSET; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(u32_at(b, CRC_OFFSET), crc32_ieee(std::string_view(b.data(), CRC_OFFSET)));
}

TEST(DiskAnnFormatTest, HeaderRoundTrips) {
  const DiskAnnHeader h = sample_header();
  const auto b = h.to_bytes();
  // Bytes after the header must not disturb parsing; only the first `HEADER_BYTES` are read.
  std::string file(b.data(), b.size());
  file += "trailing sections";
  auto back = DiskAnnHeader::from_bytes(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

TEST(DiskAnnFormatTest, HeaderRefusals) {
  const auto good = sample_header().to_bytes();
  const std::string whole(good.data(), good.size());
  // Recomputes the CRC after an edit, so that the only fault left is the one under test.
  auto refit_crc = [](std::string s) {
    uint32_t crc = crc32_ieee(std::string_view(s).substr(0, CRC_OFFSET));
    std::memcpy(s.data() + CRC_OFFSET, &crc, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // Byte 200 lies in the zero padding, so only the CRC can catch this flip.
  std::string flipped = whole;
  flipped[200] ^= 1;
  std::string bad_magic = whole;
  bad_magic[7] = 'X';
  std::string version2 = whole;
  version2[8] = 2;
  // 134 + 4 × 990 = 4094 runs past 4092, where the CRC begins. 989 counts end exactly at 4090.
  std::string many_chunks = whole;
  const uint32_t chunks = 990;
  std::memcpy(many_chunks.data() + 48, &chunks, 4);
  std::string max_chunks = many_chunks;
  const uint32_t limit = 989;
  std::memcpy(max_chunks.data() + 48, &limit, 4);
  const Case cases[] = {
      {"whole", whole, true},
      {"one byte short", whole.substr(0, 4095), false},
      {"empty", "", false},
      {"flipped byte", flipped, false},
      {"bad magic, good crc", refit_crc(bad_magic), false},
      {"version 2 is not checked", refit_crc(version2), true},
      {"990 chunks run past the header", refit_crc(many_chunks), false},
      {"989 chunks fit", refit_crc(max_chunks), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskAnnHeader::from_bytes(c.bytes).has_value(), c.accepted) << c.name;
  }
}

// Only `num_chunks` counts are written, even though the vector holds 1000 entries. The count at
// index 988 sits at 134 + 3952 = 4086, and bytes 4090 and 4091 stay zero.
TEST(DiskAnnFormatTest, AtMost989CentroidCountsAreWritten) {
  DiskAnnHeader h = sample_header();
  h.num_chunks = 989;
  h.centroids_per_chunk.assign(1000, 0xFFFFFFFFu);
  const auto b = h.to_bytes();
  EXPECT_EQ(u32_at(b, 134 + 4 * 988), 0xFFFFFFFFu);
  EXPECT_EQ(b[4090], 0);
  EXPECT_EQ(b[4091], 0);
  auto back = DiskAnnHeader::from_bytes(std::string_view(b.data(), b.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->centroids_per_chunk.size(), 989u);
}

TEST(DiskAnnFormatTest, NodeLayouts) {
  struct Case {
    uint32_t dim, degree;
    uint32_t m, p, s;
  };
  // The cases fit M = 4·dim + 4 + 4·degree. For example, 4·4 + 4 + 16 = 36, and 4096 / 36 = 113
  // records per sector. A record over 4096 bytes takes whole sectors with one record each: 12004
  // needs 3.
  const Case cases[] = {
      {4, 4, 36, 113, 1},    {1020, 4, 4100, 1, 2},  // larger than a sector: two whole sectors
      {1019, 4, 4096, 1, 1},                         // exactly one sector
      {0, 0, 4, 1024, 1},    {128, 64, 772, 5, 1},  {3000, 0, 12004, 1, 3},
  };
  for (const Case& c : cases) {
    auto l = node_layout(c.dim, c.degree);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->node_bytes, c.m) << c.dim << "/" << c.degree;
    EXPECT_EQ(l->nodes_per_sector, c.p) << c.dim << "/" << c.degree;
    EXPECT_EQ(l->sectors_per_node, c.s) << c.dim << "/" << c.degree;
  }
  // M must fit its 32-bit field.
  EXPECT_FALSE(node_layout(0x40000000u, 0).has_value());
  // 4·0x3FFFFFFE + 4 = 0xFFFFFFFC fits in 32 bits, while 4·0x40000000 + 4 does not.
  EXPECT_TRUE(node_layout(0x3FFFFFFEu, 0).has_value());
}

TEST(DiskAnnFormatTest, NodeRecordOffsets) {
  EXPECT_EQ(node_record_offset(0, 113, 1, 36), 0u);
  EXPECT_EQ(node_record_offset(112, 113, 1, 36), 112u * 36);
  // Node 113 is the first record of sector 1 when a sector holds 113 records.
  EXPECT_EQ(node_record_offset(113, 113, 1, 36), 4096u);
  EXPECT_EQ(node_record_offset(7, 1, 2, 4100), 7u * 8192);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // A product past 64 bits saturates to the maximum rather than wrapping.
  EXPECT_EQ(node_record_offset(0xFFFFFFFFu, 1, 0xFFFFFFFFu, 4), max);
  EXPECT_EQ(node_record_offset(5, 10, 1, 0xFFFFFFFFu), 5ull * 0xFFFFFFFFu);
}

TEST(DiskAnnFormatTest, PivotsRoundTrip) {
  pq::PqCodebook cb;
  cb.dim = 10;
  cb.num_chunks = 3;
  cb.chunk_dim = 3;
  cb.last_chunk_dim = 4;
  cb.centroids = {{1, 2, 3, 4, 5, 6}, {7, 8, 9}, {-1, -2, -3, -4}};
  cb.centroids_per_chunk = {2, 1, 1};
  const std::string bytes = serialize_pivots(cb);
  // Widths 3, 3, 4 with counts 2, 1, 1 give 2·3 + 3 + 4 = 13 floats, written back to back in chunk
  // order.
  ASSERT_EQ(bytes.size(), 13u * 4);
  float second;
  std::memcpy(&second, bytes.data() + 4, 4);
  EXPECT_EQ(second, 2.0f);
  auto back = parse_pivots(bytes, 3, 3, 4, cb.centroids_per_chunk);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cb.centroids);
  // Trailing bytes are ignored.
  EXPECT_EQ(parse_pivots(bytes + "junk", 3, 3, 4, cb.centroids_per_chunk), back);
}

TEST(DiskAnnFormatTest, PivotParseRefusals) {
  const std::string bytes(13 * 4, '\0');
  struct Case {
    const char* name;
    size_t len;
    uint32_t chunks;
    std::vector<uint32_t> counts;
  };
  // Each case is refused from the section length and counts alone: too few bytes for the counts,
  // or fewer counts than chunks.
  const Case cases[] = {
      {"one value short", 12 * 4, 3, {2, 1, 1}},
      {"a count missing", 13 * 4, 3, {2, 1}},
      // would ask for 16 GiB: refused from the sizes alone
      {"count beyond the section", 13 * 4, 3, {2, 0xFFFFFFFFu, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_pivots(std::string_view(bytes).substr(0, c.len), c.chunks, 3, 4, c.counts))
        << c.name;
  }
  // Width 0 holds no values whatever the count.
  auto zero_width = parse_pivots("", 1, 0, 0, {0xFFFFFFFFu});
  // With chunk and last widths of 0, even a count of 0xFFFFFFFF needs no bytes, so an empty
  // section parses.
  ASSERT_TRUE(zero_width.has_value());
  EXPECT_TRUE((*zero_width)[0].empty());
}

}  // namespace
}  // namespace tarn_core::engine::diskann::format

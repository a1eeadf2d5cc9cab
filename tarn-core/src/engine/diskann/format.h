#pragma once
// The DiskANN index file: one file per indexed vector column, little-endian
// throughout, five parts with no gaps between them:
//
//   file     := header pivots codes nodes ids
//   header   := 4096 bytes (DiskAnnHeader below; unlisted bytes are 0)
//   pivots   := for each chunk j: centroids_per_chunk[j] * width(j) float32
//   codes    := for each node: num_chunks bytes (its PQ code)
//   nodes    := sectors of 4096 bytes counted from the section's start;
//               node i's record of M = node_bytes bytes starts at
//               (i / P) * S * 4096 + (i % P) * M, P = nodes_per_sector,
//               S = sectors_per_node; bytes between records are 0
//   record   := dim float32 (the vector) | uint32 count
//               | max_degree uint32 slots (neighbour node numbers, unused 0)
//   ids      := for each node: uint32 byte length | UTF-8 document id
//
// M = (dim + R) * 4 + 4. With M <= 4096, P = 4096 / M records share a
// sector and S = 1; with M > 4096, P = 1 and each record takes
// S = ceil(M / 4096) whole sectors.
//
// Header fields (offset, width): magic "TARNDANN" (0, 8), version (8, 4),
// metric (12, 4), dim (16, 4), num_nodes (20, 4), max_degree (24, 4),
// vector_bytes (28, 4), node_bytes (32, 4), nodes_per_sector (36, 4),
// sectors_per_node (40, 4), entry_point (44, 4), num_chunks (48, 4),
// max_centroids (52, 4), reserved (56, 4), padding (60, 2), then the 64-bit
// offset and length of pivots (62, 70), codes (78, 86), nodes (94, 102) and
// ids (110, 118), chunk_dim (126, 4), last_chunk_dim (130, 4), the per-chunk
// centroid counts from 134 (4 bytes each, at most 989 of them), and at 4092
// the CRC-32 (IEEE) of bytes 0 .. 4091. The 64-bit fields are unaligned and
// are assembled with memcpy.
//
// Thread safety: plain values and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diskann/pq.h"

namespace tarn_core::engine::diskann::format {

inline constexpr size_t HEADER_BYTES = 4096;
inline constexpr uint64_t SECTOR_BYTES = 4096;
inline constexpr std::string_view MAGIC = "TARNDANN";
inline constexpr uint32_t VERSION = 1;
inline constexpr size_t CENTROID_COUNTS_OFFSET = 134;
inline constexpr size_t CRC_OFFSET = 4092;
// The counts from offset 134 must end by the CRC at 4092: (4092 - 134) / 4.
inline constexpr uint32_t MAX_HEADER_CHUNKS = pq::MAX_FILE_CHUNKS;
static_assert(CENTROID_COUNTS_OFFSET + 4 * MAX_HEADER_CHUNKS <= CRC_OFFSET);

struct DiskAnnHeader {
  uint32_t version = VERSION;
  uint32_t metric = 0;
  uint32_t dim = 0;
  uint32_t num_nodes = 0;
  uint32_t max_degree = 0;
  uint32_t vector_bytes = 0;
  uint32_t node_bytes = 0;
  uint32_t nodes_per_sector = 0;
  uint32_t sectors_per_node = 0;
  uint32_t entry_point = 0;
  uint32_t num_chunks = 0;
  uint32_t max_centroids = 0;
  uint64_t pivots_offset = 0;
  uint64_t pivots_len = 0;
  uint64_t codes_offset = 0;
  uint64_t codes_len = 0;
  uint64_t nodes_offset = 0;
  uint64_t nodes_len = 0;
  uint64_t ids_offset = 0;
  uint64_t ids_len = 0;
  uint32_t chunk_dim = 0;
  uint32_t last_chunk_dim = 0;
  // Written from offset 134; entries beyond the 989th are not written.
  std::vector<uint32_t> centroids_per_chunk;

  // The 4096 header bytes, CRC filled in.
  std::array<char, HEADER_BYTES> to_bytes() const;
  // The header at the start of `bytes`, or none when there are fewer than
  // 4096 bytes, the magic differs, the CRC does not match, or num_chunks is
  // above 989 (its counts would run past the header). The version is not
  // checked. Reads nothing beyond byte 4095.
  static std::optional<DiskAnnHeader> from_bytes(std::string_view bytes);

  bool operator==(const DiskAnnHeader&) const = default;
};

// The record geometry of a file: M, P and S of the grammar above.
struct NodeLayout {
  uint32_t node_bytes;        // M
  uint32_t nodes_per_sector;  // P
  uint32_t sectors_per_node;  // S
};
// The layout for vectors of `dim` values and `max_degree` neighbour slots, or
// none when M does not fit 32 bits.
std::optional<NodeLayout> node_layout(uint32_t dim, uint32_t max_degree);

// Offset of node i's record from the start of the nodes section,
// saturating at the largest 64-bit value. REQUIRES: nodes_per_sector > 0.
uint64_t node_record_offset(uint64_t node, uint32_t nodes_per_sector, uint32_t sectors_per_node,
                            uint32_t node_bytes);

// CRC-32 with the IEEE 802.3 polynomial (reflected, initial value and final
// exclusive-or all ones): crc32_ieee("123456789") is 0xCBF43926.
uint32_t crc32_ieee(std::string_view bytes);

// The pivots section: every chunk's centroid values in chunk order, each as
// 4 little-endian bytes.
std::string serialize_pivots(const pq::PqCodebook& codebook);

// The per-chunk centroid lists of a pivots section: chunk j takes
// centroids_per_chunk[j] * width(j) floats (width = last_chunk_dim for the
// last chunk, else chunk_dim) from where chunk j - 1 ended. None when
// centroids_per_chunk has fewer than num_chunks entries or the section is too
// short; bytes after the last chunk are ignored. Sizes are checked against
// the section before anything is allocated.
std::optional<std::vector<std::vector<float>>> parse_pivots(
    std::string_view bytes, uint32_t num_chunks, uint32_t chunk_dim, uint32_t last_chunk_dim,
    const std::vector<uint32_t>& centroids_per_chunk);

// Fixed-width little-endian fields (the build targets are little-endian).
inline uint32_t load_u32(const char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline float load_f32(const char* p) {
  float v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

}  // namespace tarn_core::engine::diskann::format

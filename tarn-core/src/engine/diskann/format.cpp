/*
 * Writes and reads the DiskANN file's fixed-offset header, places node records within the nodes
 * section, and turns PQ centroids into the pivots section and back. to_bytes fills a zeroed
 * 4096-byte array field by field and seals it with a CRC. from_bytes checks the size, magic and
 * CRC before it trusts any field. node_layout gives the M, P and S that node_record_offset takes.
 * parse_pivots reads chunks in the same order serialize_pivots writes them.
 */
#include "engine/diskann/format.h"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <limits>

namespace tarn_core::engine::diskann::format {
namespace {

// On a big-endian target memcpy would store every field byte-reversed, so the build stops instead
// of writing files no other reader can parse.
static_assert(std::endian::native == std::endian::little,
              "the file's fields are copied as they lie in memory");

// Writes at absolute offsets from base with no bounds check; every caller keeps its offsets inside
// the 4096-byte header.
struct Writer {
  char* base;
  void u32(size_t at, uint32_t v) { std::memcpy(base + at, &v, 4); }
  void u64(size_t at, uint64_t v) { std::memcpy(base + at, &v, 8); }
};

}  // namespace

std::array<char, HEADER_BYTES> DiskAnnHeader::to_bytes() const {
  // Value-initialised, so the reserved field, padding and every byte past the last written count
  // stay 0 as the grammar needs.
  std::array<char, HEADER_BYTES> out{};
  Writer w{out.data()};
  std::memcpy(out.data(), MAGIC.data(), MAGIC.size());
  w.u32(8, version);
  w.u32(12, metric);
  w.u32(16, dim);
  w.u32(20, num_nodes);
  w.u32(24, max_degree);
  w.u32(28, vector_bytes);
  w.u32(32, node_bytes);
  w.u32(36, nodes_per_sector);
  w.u32(40, sectors_per_node);
  w.u32(44, entry_point);
  w.u32(48, num_chunks);
  w.u32(52, max_centroids);
  // 56: reserved, 60: padding, both 0.
  w.u64(62, pivots_offset);
  w.u64(70, pivots_len);
  w.u64(78, codes_offset);
  w.u64(86, codes_len);
  w.u64(94, nodes_offset);
  w.u64(102, nodes_len);
  w.u64(110, ids_offset);
  w.u64(118, ids_len);
  w.u32(126, chunk_dim);
  w.u32(130, last_chunk_dim);
  // Counts beyond the 989th are dropped: 134 + 4 * 989 = 4090 still ends before the CRC at 4092,
  // while a 990th count would overwrite it.
  const size_t counts = std::min<size_t>(centroids_per_chunk.size(), MAX_HEADER_CHUNKS);
  for (size_t j = 0; j < counts; ++j) {
    w.u32(CENTROID_COUNTS_OFFSET + 4 * j, centroids_per_chunk[j]);
  }
  // Computed last, after every field is in place; writing a field after this line would leave a
  // CRC that from_bytes rejects.
  w.u32(CRC_OFFSET, crc32_ieee(std::string_view(out.data(), CRC_OFFSET)));
  return out;
}

std::optional<DiskAnnHeader> DiskAnnHeader::from_bytes(std::string_view bytes) {
  if (bytes.size() < HEADER_BYTES) return std::nullopt;
  const char* p = bytes.data();
  if (std::memcmp(p, MAGIC.data(), MAGIC.size()) != 0) return std::nullopt;
  // The stored CRC is compared with one recomputed over bytes 0 .. 4091 before any field is read,
  // so a header with any damaged byte in that range is refused whole.
  if (load_u32(p + CRC_OFFSET) != crc32_ieee(bytes.substr(0, CRC_OFFSET))) return std::nullopt;
  DiskAnnHeader h;
  h.version = load_u32(p + 8);
  h.metric = load_u32(p + 12);
  h.dim = load_u32(p + 16);
  h.num_nodes = load_u32(p + 20);
  h.max_degree = load_u32(p + 24);
  h.vector_bytes = load_u32(p + 28);
  h.node_bytes = load_u32(p + 32);
  h.nodes_per_sector = load_u32(p + 36);
  h.sectors_per_node = load_u32(p + 40);
  h.entry_point = load_u32(p + 44);
  h.num_chunks = load_u32(p + 48);
  h.max_centroids = load_u32(p + 52);
  h.pivots_offset = load_u64(p + 62);
  h.pivots_len = load_u64(p + 70);
  h.codes_offset = load_u64(p + 78);
  h.codes_len = load_u64(p + 86);
  h.nodes_offset = load_u64(p + 94);
  h.nodes_len = load_u64(p + 102);
  h.ids_offset = load_u64(p + 110);
  h.ids_len = load_u64(p + 118);
  h.chunk_dim = load_u32(p + 126);
  h.last_chunk_dim = load_u32(p + 130);
  // More counts than fit before the CRC cannot have been written by the
  // writer, and reading them would run past the header.
  if (h.num_chunks > MAX_HEADER_CHUNKS) return std::nullopt;
  // The check above caps the loop at 989 counts, the last at bytes 4086 .. 4089, inside the
  // header.
  h.centroids_per_chunk.resize(h.num_chunks);
  for (uint32_t j = 0; j < h.num_chunks; ++j) {
    h.centroids_per_chunk[j] = load_u32(p + CENTROID_COUNTS_OFFSET + 4 * size_t{j});
  }
  return h;
}

std::optional<NodeLayout> node_layout(uint32_t dim, uint32_t max_degree) {
  // Computed in 64 bits so the sum cannot wrap before the range check. dim 128, R 64 gives M =
  // 772, P = 5, S = 1; dim 1024, R 64 gives M = 4356, so P = 1 and S = 2.
  const uint64_t m = (uint64_t{dim} + max_degree) * 4 + 4;
  if (m > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  NodeLayout layout;
  layout.node_bytes = static_cast<uint32_t>(m);
  layout.nodes_per_sector = std::max<uint32_t>(1, static_cast<uint32_t>(SECTOR_BYTES / m));
  layout.sectors_per_node =
      m > SECTOR_BYTES ? static_cast<uint32_t>((m + SECTOR_BYTES - 1) / SECTOR_BYTES) : 1;
  return layout;
}

uint64_t node_record_offset(uint64_t node, uint32_t nodes_per_sector, uint32_t sectors_per_node,
                            uint32_t node_bytes) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  auto mul = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? MAX : r;
  };
  auto add = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? MAX : r;
  };
  // With P = 5, S = 1, M = 772, node 12 is in sector 2, slot 2: 8192 + 1544 = 9736. Overflow
  // saturates instead of wrapping round to a small offset.
  const uint64_t sector = node / nodes_per_sector;
  const uint64_t slot = node % nodes_per_sector;
  return add(mul(mul(sector, sectors_per_node), SECTOR_BYTES), mul(slot, node_bytes));
}

uint32_t crc32_ieee(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: feed large inputs in pieces.
  while (!bytes.empty()) {
    // Pieces of at most 2^30 bytes fit zlib's uInt length, and chaining the running crc gives the
    // same value as a single pass.
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::string serialize_pivots(const pq::PqCodebook& codebook) {
  size_t total = 0;
  for (const auto& c : codebook.centroids) total += c.size();
  std::string out(total * 4, '\0');
  char* p = out.data();
  for (const auto& c : codebook.centroids) {
    // Skipping empty chunks keeps memcpy from being handed an empty vector's data pointer.
    if (c.empty()) continue;
    std::memcpy(p, c.data(), c.size() * 4);
    p += c.size() * 4;
  }
  return out;
}

std::optional<std::vector<std::vector<float>>> parse_pivots(
    std::string_view bytes, uint32_t num_chunks, uint32_t chunk_dim, uint32_t last_chunk_dim,
    const std::vector<uint32_t>& centroids_per_chunk) {
  if (centroids_per_chunk.size() < num_chunks) return std::nullopt;
  // Every chunk's size is checked against what is left before any chunk is
  // allocated, so a crafted count cannot ask for more than the section holds.
  uint64_t left = bytes.size();
  for (uint32_t j = 0; j < num_chunks; ++j) {
    const uint64_t w = j + 1 == num_chunks ? last_chunk_dim : chunk_dim;
    uint64_t len;
    // The first pass only sums sizes: 256 centroids of width 4 take 4096 bytes, and the whole
    // total must fit the section.
    if (__builtin_mul_overflow(uint64_t{centroids_per_chunk[j]}, w * 4, &len) || len > left) {
      return std::nullopt;
    }
    left -= len;
  }
  // The first pass has shown every chunk fits, so these copies never read past the section.
  std::vector<std::vector<float>> out(num_chunks);
  const char* p = bytes.data();
  for (uint32_t j = 0; j < num_chunks; ++j) {
    const size_t w = j + 1 == num_chunks ? last_chunk_dim : chunk_dim;
    const size_t values = size_t{centroids_per_chunk[j]} * w;
    out[j].resize(values);
    if (values > 0) std::memcpy(out[j].data(), p, values * 4);
    p += values * 4;
  }
  return out;
}

}  // namespace tarn_core::engine::diskann::format

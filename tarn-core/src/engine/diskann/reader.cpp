#include "engine/diskann/reader.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/diskann/os_text.h"
#include "unicode/debug_quote.h"

namespace tarn_core::engine::diskann {
namespace {

using format::load_f32;
using format::load_u32;

// Whether [offset, offset + len) lies inside `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t len, uint64_t size) {
  return offset <= size && len <= size - offset;
}

// The visited set of one search: open addressing over node numbers, which are
// below num_nodes <= 2^32 - 1, so 2^32 - 1 marks an empty slot.
class NodeSet {
 public:
  NodeSet() : slots_(64, EMPTY) {}
  // True when `node` was not in the set (it is now).
  bool insert(uint32_t node) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, node)) return false;
    ++size_;
    return true;
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t EMPTY = std::numeric_limits<uint32_t>::max();
  static bool place(std::vector<uint32_t>& slots, uint32_t node) {
    const size_t mask = slots.size() - 1;
    for (size_t i = (node * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
      if (slots[i] == node) return false;
      if (slots[i] == EMPTY) {
        slots[i] = node;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, EMPTY);
    for (uint32_t v : slots_) {
      if (v != EMPTY) place(bigger, v);
    }
    slots_.swap(bigger);
  }
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

struct Candidate {
  float distance;
  uint32_t node;
  bool expanded = false;
  bool admitted = true;
};

// One pair goes before another only when its distance is strictly smaller;
// NaN distances go after every number. A strict weak order even with NaN.
bool closer(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

TarnError open_error(const std::string& path, const std::string& detail) {
  return TarnError::internal("diskann open " + unicode::debug_quote(path) + ": " + detail);
}

}  // namespace

Result<std::unique_ptr<DiskAnnIndex>> DiskAnnIndex::open(persistence::Fs& fs,
                                                         const std::string& path) {
  auto mapped = fs.map_file(path);
  if (!mapped) return open_error(path, os_text(mapped.error(), path));
  std::unique_ptr<DiskAnnIndex> index(new DiskAnnIndex());
  static std::atomic<uint64_t> next_serial{1};
  index->serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  index->mapping_ = std::move(mapped).value();
  const std::string_view file = index->mapping_->bytes();
  index->file_ = file;
  const uint64_t size = file.size();

  auto header = format::DiskAnnHeader::from_bytes(file);
  if (!header) return TarnError::internal("diskann bad header in " + unicode::debug_quote(path));
  const format::DiskAnnHeader& h = index->header_ = std::move(*header);

  if (!inside(h.pivots_offset, h.pivots_len, size)) {
    return TarnError::internal("diskann pivot section out of range");
  }
  auto centroids = format::parse_pivots(file.substr(h.pivots_offset, h.pivots_len), h.num_chunks,
                                        h.chunk_dim, h.last_chunk_dim, h.centroids_per_chunk);
  if (!centroids) return TarnError::internal("diskann pivot parse failed");
  pq::PqCodebook& cb = index->codebook_;
  cb.dim = h.dim;
  cb.num_chunks = h.num_chunks;
  cb.chunk_dim = h.chunk_dim;
  cb.last_chunk_dim = h.last_chunk_dim;
  cb.centroids = std::move(*centroids);
  cb.centroids_per_chunk.resize(h.num_chunks);
  for (uint32_t j = 0; j < h.num_chunks; ++j) {
    const uint32_t count = std::min(h.centroids_per_chunk[j], pq::MAX_CENTROIDS);
    cb.centroids_per_chunk[j] = count;
    cb.centroids[j].resize(size_t{count} * cb.chunk_width(j));
  }

  // Codes: node i's num_chunks bytes at codes_offset + i * num_chunks. The
  // nodes whose codes lie inside the file are a prefix; its length bounds
  // what is copied.
  if (h.num_chunks > 0 && h.codes_offset <= size) {
    const uint64_t fit = (size - h.codes_offset) / h.num_chunks;
    index->coded_nodes_ = std::min<uint64_t>(h.num_nodes, fit);
    const char* p = file.data() + h.codes_offset;
    index->codes_.assign(p, p + index->coded_nodes_ * h.num_chunks);
  }

  // Ids: a 32-bit length and that many bytes per node, one after another.
  // Once the length field lies outside the file so does every later id, so
  // the loop ends there; every id read takes at least 4 bytes of the file.
  uint64_t offset = h.ids_offset;
  for (uint64_t i = 0; i < h.num_nodes && inside(offset, 4, size); ++i) {
    const uint32_t len = load_u32(file.data() + offset);
    offset += 4;
    std::string_view id;
    if (inside(offset, len, size)) {
      std::string_view bytes = file.substr(offset, len);
      if (simdjson::validate_utf8(bytes.data(), bytes.size())) id = bytes;
    }
    index->ids_.push_back(id);
    offset += len;
  }
  index->id_set_.reserve(index->ids_.size() + 1);
  for (std::string_view id : index->ids_) index->id_set_.insert(id);
  if (index->ids_.size() < h.num_nodes) index->id_set_.insert(std::string_view());
  return index;
}

std::span<const uint8_t> DiskAnnIndex::code(uint64_t node) const {
  if (node >= coded_nodes_) return {};
  return {codes_.data() + node * header_.num_chunks, header_.num_chunks};
}

std::string_view DiskAnnIndex::id(uint64_t node) const {
  return node < ids_.size() ? ids_[node] : std::string_view();
}

std::string_view DiskAnnIndex::record(uint32_t node) const {
  const format::DiskAnnHeader& h = header_;
  if (h.nodes_per_sector == 0) return {};
  uint64_t start =
      format::node_record_offset(node, h.nodes_per_sector, h.sectors_per_node, h.node_bytes);
  if (__builtin_add_overflow(start, h.nodes_offset, &start)) return {};
  if (start >= file_.size()) return {};
  return file_.substr(start, std::min<uint64_t>(h.node_bytes, file_.size() - start));
}

float DiskAnnIndex::exact_distance(std::string_view rec, std::span<const float> query) const {
  const uint64_t dim = header_.dim;
  if (dim == 0) return 0.0f;
  // Beyond both the record's values and the query every term is +0, which
  // leaves the sum as it is: stop there rather than count to a crafted dim.
  const uint64_t rec_values = rec.size() / 4;
  const uint64_t end = std::min<uint64_t>(dim, std::max<uint64_t>(rec_values, query.size()));
  const bool inner_product = header_.metric == 2 || header_.metric == 3;
  float sum = 0.0f;
  for (uint64_t j = 0; j < end; ++j) {
    const float v = j < rec_values ? load_f32(rec.data() + 4 * j) : 0.0f;
    const float q = j < query.size() ? query[j] : 0.0f;
    if (inner_product) {
      sum += v * q;
    } else {
      const float d = v - q;
      sum += d * d;
    }
  }
  return inner_product ? -sum : sum;
}

float DiskAnnIndex::pq_distance(uint32_t node, const FlatTable& table) const {
  std::span<const uint8_t> c = code(node);
  const size_t chunks = std::min(c.size(), table.chunks);
  const float* row = table.values.data();
  float sum = 0.0f;
  for (size_t j = 0; j < chunks; ++j, row += pq::MAX_CENTROIDS) sum += row[c[j]];
  return sum;
}

SearchResult DiskAnnIndex::search_raw(std::span<const float> query, uint64_t topk,
                                      uint64_t list_size, uint64_t beam_width,
                                      const NodeFilter* filter) const {
  const uint64_t n = header_.num_nodes;
  if (topk == 0 || n == 0) return {};
  const uint64_t list_cap = std::max(topk, list_size);
  const uint64_t width = std::max<uint64_t>(beam_width, 1);
  const uint32_t entry = header_.entry_point;
  if (entry >= n) return {};
  // The distance table as one block of 256 entries per chunk, a code beyond
  // its chunk's centroids selecting the largest finite float: one load per
  // chunk when a node's PQ distance is summed.
  FlatTable table;
  {
    const pq::DistanceTable rows = codebook_.adc_table(query, header_.metric);
    table.chunks = rows.size();
    table.values.assign(rows.size() * pq::MAX_CENTROIDS, FLT_MAX);
    for (size_t j = 0; j < rows.size(); ++j) {
      assert(rows[j].size() <= pq::MAX_CENTROIDS);  // open caps every chunk
      std::copy(rows[j].begin(), rows[j].end(),
                table.values.begin() + static_cast<ptrdiff_t>(j * pq::MAX_CENTROIDS));
    }
  }

  // Candidates sorted by PQ distance; `cursor` is at or before the first one
  // not yet expanded. Every node enters at most once (the visited set), so
  // the list never holds more than the nodes visited. Only admitted
  // candidates count toward list_cap; once it holds list_cap of them, the
  // list ends with its list_cap-th admitted candidate.
  std::vector<Candidate> cands;
  size_t cursor = 0;
  uint64_t admitted_in_list = 0;
  auto offer = [&](float distance, uint32_t node) {
    const bool admitted = !filter || filter->admits(node);
    if (admitted_in_list >= list_cap && !(distance < cands.back().distance)) return;
    // Upper bound: after every candidate not farther than the new one.
    size_t lo = 0, hi = cands.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (distance < cands[mid].distance) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    cands.insert(cands.begin() + static_cast<ptrdiff_t>(lo),
                 Candidate{distance, node, false, admitted});
    if (lo < cursor) cursor = lo;
    if (!admitted) return;
    if (++admitted_in_list <= list_cap) return;
    // One admitted candidate too many: the last one goes, and the refused
    // candidates after the new last admitted one with it.
    cands.pop_back();
    --admitted_in_list;
    while (!cands.back().admitted) cands.pop_back();
  };

  NodeSet visited;
  std::vector<Candidate> best;  // at most topk distinct nodes, unordered
  visited.insert(entry);
  offer(pq_distance(entry, table), entry);

  const uint64_t ids = n;  // neighbours must name a node that has an id slot
  const uint64_t max_degree = header_.max_degree;
  const uint64_t count_at = uint64_t{header_.dim} * 4;
  std::vector<uint32_t> batch;
  for (;;) {
    // The next W candidates not yet expanded. When a closer candidate lands
    // before the cursor, the cursor moves back to it; the expanded ones it
    // then passes again are skipped, not expanded a second time, so no node
    // is offered to the results twice and none takes two of the topk places.
    batch.clear();
    for (; batch.size() < width && cursor < cands.size(); ++cursor) {
      if (cands[cursor].expanded) continue;
      cands[cursor].expanded = true;
      batch.push_back(cands[cursor].node);
    }
    if (batch.empty()) break;
    for (uint32_t node : batch) {
      const std::string_view rec = record(node);
      const float distance = exact_distance(rec, query);
      if (filter && !filter->admits(node)) {
        // Refused: expanded, never a hit.
      } else if (best.size() < topk) {
        best.push_back({distance, node});
      } else {
        float worst = -std::numeric_limits<float>::infinity();
        for (const Candidate& b : best) {
          if (b.distance > worst) worst = b.distance;  // NaN never compares greater
        }
        if (distance < worst) {
          for (Candidate& b : best) {
            if (b.distance == worst) {
              b = {distance, node};
              break;
            }
          }
        }
      }

      // Neighbours: a count (cut to max_degree) and that many slots; slots
      // outside the record read as node 0, which only the first of them can
      // add, so the loop stops at the record's end.
      if (!inside(count_at, 4, rec.size())) continue;
      const uint64_t count = std::min<uint64_t>(load_u32(rec.data() + count_at), max_degree);
      const uint64_t in_record = (rec.size() - count_at - 4) / 4;
      const uint64_t readable = std::min(count, in_record);
      for (uint64_t j = 0; j <= readable && j < count; ++j) {
        const uint32_t next = j < readable ? load_u32(rec.data() + count_at + 4 + 4 * j) : 0;
        if (next >= ids || !visited.insert(next)) continue;
        offer(pq_distance(next, table), next);
      }
    }
  }

  std::stable_sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) {
    return closer(a.distance, b.distance);
  });
  if (best.size() > topk) best.resize(topk);
  SearchResult out;
  out.hits.reserve(best.size());
  const bool inner_product = header_.metric == 2 || header_.metric == 3;
  for (const Candidate& b : best) {
    out.hits.push_back(
        {b.node, inner_product ? b.distance : std::sqrt(std::max(b.distance, 0.0f))});
  }
  out.visited = visited.size();
  return out;
}

}  // namespace tarn_core::engine::diskann

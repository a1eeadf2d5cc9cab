#include "service/build_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <thread>
#include <variant>

#include "engine/collection.h"
#include "engine/diskann/format.h"
#include "engine/diskann/pq.h"
#include "service/config.h"

namespace tarn_core::service {
namespace {

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
constexpr uint64_t MIB = uint64_t{1} << 20;

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? MAX : r;
}
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? MAX : r;
}
template <class... T>
uint64_t sum(T... terms) {
  uint64_t out = 0;
  ((out = add(out, terms)), ...);
  return out;
}

// Sizes of the containers the builders fill (libstdc++, 64-bit): a vector's
// header, a heap block's overhead, a string's header, and the JSON forms
// stored in the index parameters. A JSON array element holding an id takes
// its 16-byte value, a string header and its block; an object member holding
// an id list takes a tree node with its key, a value and the list's header
// and block.
constexpr uint64_t VECTOR_HEADER = 24;
constexpr uint64_t BLOCK = 16;
constexpr uint64_t STRING_HEADER = 32;
constexpr uint64_t JSON_VALUE = 16;
constexpr uint64_t JSON_ID = JSON_VALUE + STRING_HEADER + BLOCK;
constexpr uint64_t JSON_MEMBER = 64 + STRING_HEADER + JSON_VALUE + VECTOR_HEADER + 2 * BLOCK;

// Entries of each node's list at rest: the degree, but never more than the
// other nodes.
uint64_t links(uint64_t rows, uint64_t degree) {
  return std::min(degree, rows == 0 ? 0 : rows - 1);
}

// The rows a builder reads (NodeVectors: an id, a row pointer and a length
// each, and decoded copies of the quantised rows).
uint64_t node_vectors(const ColumnShape& s) {
  return add(mul(s.rows, 24), mul(mul(s.rows - s.plain_rows, s.dim), 4));
}

// A copy of the rows in the interleaved layout of the quadratic loops.
uint64_t packed_rows(const ColumnShape& s) {
  return mul(mul(s.rows, s.dim), 4);
}

// The ids as strings (AnnGraph::node_ids, a copy of the ids).
uint64_t id_strings(const ColumnShape& s) {
  return add(mul(s.rows, STRING_HEADER), s.id_heap_bytes);
}

// Lists of `per_node` entries, one vector each.
uint64_t lists(uint64_t rows, uint64_t per_node) {
  return mul(rows, add(VECTOR_HEADER + BLOCK, mul(per_node, 4)));
}

// The "graph" JSON: per node a member keyed by its id, holding `per_node`
// neighbour ids (each id's characters counted at its average).
uint64_t graph_json(const ColumnShape& s, uint64_t per_node) {
  return sum(mul(s.rows, JSON_MEMBER), s.id_heap_bytes, mul(mul(s.rows, per_node), JSON_ID),
             mul(per_node, s.id_heap_bytes));
}

// A graph build while it links: its own structures (`building`) beside the
// rows it reads and, at its end, the copy of the rows its entry choice
// packs, then the ids of the graph it returns.
uint64_t while_linking(const ColumnShape& s, uint64_t building) {
  return sum(building, node_vectors(s), std::max(packed_rows(s), id_strings(s)));
}

// What the reverse-edge pass remembers of each list between its prunes
// (engine/index/vamana.cpp): lists of fewer than 255 slots keep 2 bits per
// pair of slots and a byte per slot, behind a pointer.
uint64_t pair_classes(uint64_t rows, uint64_t per_node) {
  const uint64_t slots = add(per_node, 1);
  if (slots >= 255) return 0;
  const uint64_t pairs = slots * (slots - 1) / 2;
  return mul(rows, sum(8, 2 * (VECTOR_HEADER + BLOCK), (pairs + 3) / 4 + slots));
}

// A Vamana build's own structures: lists one entry longer while a reverse
// edge waits, what the reverse-edge pass remembers of each list, and the
// interleaved copy of the rows.
uint64_t vamana_lists(const ColumnShape& s, uint64_t per_node) {
  return sum(lists(s.rows, per_node + 1), pair_classes(s.rows, per_node), packed_rows(s));
}

// The graph a build returns beside its JSON form.
uint64_t graph_and_json(const ColumnShape& s, uint64_t per_node) {
  return sum(lists(s.rows, per_node), id_strings(s), graph_json(s, per_node));
}

template <class... T>
uint64_t largest(uint64_t first, T... rest) {
  uint64_t out = first;
  ((out = std::max<uint64_t>(out, rest)), ...);
  return out;
}

}  // namespace

uint64_t rss_mb_from_status(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 6 || !line.starts_with("VmRSS:")) continue;
    // The second whitespace-separated token.
    auto is_space = [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r';
    };
    size_t i = 0;
    for (int token = 0; token < 2; ++token) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (token == 0) {
        while (i < line.size() && !is_space(line[i])) ++i;
      }
    }
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    std::string_view number = line.substr(i, j - i);
    if (number.starts_with('+')) number.remove_prefix(1);
    uint64_t kb = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), kb);
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) return 0;
    return kb >> 10;
  }
  return 0;
}

uint64_t current_rss_mb() {
  // Not a collection file: a /proc file reports size 0, so it is read to
  // its end rather than by its size.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return rss_mb_from_status(text);
}

Result<void> check_memory_budget(uint64_t limit_mb, uint64_t rss_mb) {
  if (limit_mb != 0 && rss_mb > limit_mb) {
    return TarnError::invalid_argument("memory limit exceeded: RSS " + std::to_string(rss_mb) +
                                       " MiB > limit " + std::to_string(limit_mb) +
                                       " MiB; free memory or raise memory_limit_mb in tarn.init()");
  }
  return ok();
}

Result<void> check_graph_degree(std::string_view kind, std::string_view name, uint64_t degree) {
  if (degree > MAX_GRAPH_DEGREE) {
    return TarnError::invalid_argument(std::string(kind) + " " + std::string(name) +
                                       " must be at most " + std::to_string(MAX_GRAPH_DEGREE));
  }
  return ok();
}

ColumnShape column_shape(const engine::Collection& c, std::string_view field) {
  ColumnShape s;
  for (const auto& column : c.schema().vectors) {
    if (column.name == field) {
      s.dim = column.dimension;
      break;
    }
  }
  const bool declared = s.dim != 0;
  for (const model::Doc& doc : c.docs()) {
    const model::StoredVector* v = doc.vector(field);
    if (v == nullptr || std::holds_alternative<model::Sparse>(*v)) continue;
    ++s.rows;
    if (const auto* dense = std::get_if<model::Dense>(v)) {
      ++s.plain_rows;
      if (!declared) s.dim = std::max<uint64_t>(s.dim, dense->size());
    }
    s.id_bytes += doc.id.size();
    if (doc.id.size() > 15) s.id_heap_bytes += doc.id.size() + 1;
  }
  return s;
}

uint64_t planned_hnsw_bytes(const ColumnShape& s, uint64_t m) {
  const uint64_t m0 = mul(m, 2);
  const uint64_t per_node = links(s.rows, m0);
  // The bottom level: flat slots of m0 + 1 entries and a count while they
  // fit its flat form (engine/index/hnsw.h), else one list per node; its
  // lists copied out; the norms of the near-duplicate test.
  const uint64_t bottom =
      m0 < 256 ? mul(mul(s.rows, m0 + 2), 4) : lists(s.rows, std::min(add(m0, 1), s.rows));
  return std::max(while_linking(s, sum(bottom, lists(s.rows, per_node), mul(s.rows, 8))),
                  graph_and_json(s, per_node));
}

uint64_t planned_vamana_bytes(const ColumnShape& s, uint64_t max_degree) {
  const uint64_t per_node = links(s.rows, max_degree);
  return std::max(while_linking(s, vamana_lists(s, per_node)), graph_and_json(s, per_node));
}

uint64_t planned_ivf_bytes(const ColumnShape& s, uint64_t n_list) {
  const uint64_t k = std::min(n_list, s.rows);
  const uint64_t centroids = mul(k, add(VECTOR_HEADER + BLOCK, mul(s.dim, 4)));
  const uint64_t postings = sum(mul(s.rows, STRING_HEADER), s.id_heap_bytes, mul(k, 40));
  // Seeding (farthest points over a packed copy), then Lloyd rounds (an
  // assignment and a member list per row, each centroid's sum); the
  // postings; their JSON beside the centroids' JSON numbers.
  const uint64_t seeding = sum(node_vectors(s), packed_rows(s), mul(s.rows, 5));
  const uint64_t rounds = sum(node_vectors(s), mul(s.rows, 8), mul(k, 40), centroids);
  const uint64_t assigning = sum(node_vectors(s), mul(s.rows, 4), postings);
  const uint64_t json = sum(postings, mul(mul(k, s.dim), JSON_VALUE), mul(k, 2 * 40),
                            mul(s.rows, JSON_ID), s.id_heap_bytes);
  return add(centroids, largest(seeding, rounds, assigning, json));
}

uint64_t planned_diskann_bytes(const ColumnShape& all, uint64_t max_degree, uint64_t chunks) {
  // The file holds the plain vectors only.
  ColumnShape s = all;
  s.rows = s.plain_rows;
  const uint64_t per_node = links(s.rows, max_degree);
  const uint64_t samples = std::min<uint64_t>(s.rows, engine::diskann::pq::MAX_TRAINING_SAMPLES);
  const uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t chunk_width = chunks == 0 ? s.dim : s.dim / chunks + 1;
  // The nodes section holds max_degree slots per node (format.h).
  uint64_t nodes = MAX;
  if (max_degree <= std::numeric_limits<uint32_t>::max() &&
      s.dim <= std::numeric_limits<uint32_t>::max()) {
    if (const auto layout = engine::diskann::format::node_layout(
            static_cast<uint32_t>(s.dim), static_cast<uint32_t>(max_degree))) {
      nodes =
          layout->sectors_per_node > 1
              ? mul(mul(s.rows, layout->sectors_per_node), engine::diskann::format::SECTOR_BYTES)
              : mul(add(s.rows, layout->nodes_per_sector - 1) / layout->nodes_per_sector,
                    engine::diskann::format::SECTOR_BYTES);
    }
  }
  // Held throughout: the ids and vectors copied out, and the lists by node
  // number once the graph is made.
  const uint64_t copied = add(id_strings(s), lists(s.rows, s.dim));
  const uint64_t neighbours = lists(s.rows, per_node);
  const uint64_t graph = add(lists(s.rows, per_node), id_strings(s));
  const uint64_t codebook = mul(mul(engine::diskann::pq::MAX_CENTROIDS, s.dim), 4);
  const uint64_t codes = mul(s.rows, add(VECTOR_HEADER + BLOCK, chunks));
  // The Vamana build; then its graph, the id maps and the lists while they
  // are linked and the codebook trained (a chunk's sub-vectors on each
  // thread at once) and the vectors coded; then the file's sections.
  const uint64_t building = while_linking(s, vamana_lists(s, per_node));
  const uint64_t training =
      sum(graph, mul(s.rows, 2 * 48), neighbours, mul(samples, 8),
          mul(mul(mul(samples, chunk_width), 4), std::min(threads, std::max<uint64_t>(chunks, 1))),
          codebook, codes);
  const uint64_t writing =
      sum(neighbours, codebook, codes, nodes, mul(s.rows, chunks), mul(s.rows, 4), s.id_bytes);
  return add(copied, largest(building, training, writing));
}

MemoryBudget current_memory_budget() {
  MemoryBudget b;
  b.limit_mb = memory_limit_mb();
  b.rss_mb = current_rss_mb();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    b.machine_mb = mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page)) / MIB;
  }
  return b;
}

Result<void> check_planned_memory(uint64_t planned_bytes, const MemoryBudget& b) {
  const uint64_t planned_mb = planned_bytes / MIB + (planned_bytes % MIB != 0 ? 1 : 0);
  const uint64_t total_mb = add(b.rss_mb, planned_mb);
  const std::string needs = "index build needs " + std::to_string(planned_mb) + " MiB beside RSS " +
                            std::to_string(b.rss_mb) + " MiB, ";
  if (b.limit_mb != 0 && total_mb > b.limit_mb) {
    return TarnError::resource_exhausted(needs + "above the limit of " +
                                         std::to_string(b.limit_mb) +
                                         " MiB; lower its parameters or raise memory_limit_mb in "
                                         "tarn.init()");
  }
  if (b.machine_mb != 0 && total_mb > b.machine_mb) {
    return TarnError::resource_exhausted(needs + "more than the machine's " +
                                         std::to_string(b.machine_mb) + " MiB of memory");
  }
  return ok();
}

}  // namespace tarn_core::service

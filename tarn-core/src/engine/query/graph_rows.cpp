#include "engine/query/graph_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/query/cache.h"

namespace tarn_core::engine::query {

namespace {

constexpr size_t LINE = 64;
// A copy of this size or more is asked to sit on 2 MiB pages: a walk reads
// rows all over it, and on 4 KiB pages most of those reads also miss the
// address translation cache.
constexpr size_t HUGE_PAGE = size_t{2} << 20;

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

void GraphRows::Free::operator()(std::byte* p) const {
  std::free(p);
}

std::shared_ptr<const GraphRows> GraphRows::build(const GraphData& graph,
                                                  const ColumnVectors& column, Want want) {
  const size_t nodes = graph.node_id.size();
  const size_t dim = column.dim();
  if (want == Want::NEVER || nodes == 0 || dim == 0) return nullptr;
  size_t longest = 0;
  for (uint32_t n = 0; n < nodes; ++n) {
    if (graph.vec_pos[n] == NO_POS) continue;  // never visited: its record stays empty
    if (graph.vec_pos[n] >= column.size() || column.rows()[graph.vec_pos[n]] == nullptr) {
      return nullptr;
    }
    longest = std::max<size_t>(longest, graph.list[n].end - graph.list[n].begin);
  }
  if (longest > MAX_LIST) return nullptr;
  std::shared_ptr<GraphRows> out(new GraphRows());
  out->dim_ = dim;
  out->nodes_ = nodes;
  out->row_bytes_ = round_up(dim * sizeof(float), LINE);
  out->stride_ = out->row_bytes_ + round_up((longest + 1) * sizeof(uint32_t), LINE);
  const size_t bytes = out->bytes();
  const size_t graph_bytes =
      nodes * INDEX_BYTES_PER_NODE + graph.adj.size() * INDEX_BYTES_PER_NEIGHBOUR;
  if (want == Want::BY_SIZE && bytes > graph_bytes) return nullptr;
  const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : LINE;
  auto* base = static_cast<std::byte*>(std::aligned_alloc(align, round_up(bytes, align)));
  if (base == nullptr) return nullptr;  // the walk reads the column's rows instead
  out->base_.reset(base);
#if defined(__linux__)
  if (align == HUGE_PAGE) (void)::madvise(base, round_up(bytes, align), MADV_HUGEPAGE);
#endif
  for (uint32_t n = 0; n < nodes; ++n) {
    std::byte* record = base + size_t{n} * out->stride_;
    std::memset(record, 0, out->stride_);
    if (graph.vec_pos[n] == NO_POS) continue;
    std::memcpy(record, column.rows()[graph.vec_pos[n]], dim * sizeof(float));
    auto* list = reinterpret_cast<uint32_t*>(record + out->row_bytes_);
    const GraphData::Span span = graph.list[n];
    list[0] = span.end - span.begin;
    for (uint32_t i = span.begin; i < span.end; ++i) list[1 + i - span.begin] = graph.adj[i].node;
  }
  return out;
}

}  // namespace tarn_core::engine::query

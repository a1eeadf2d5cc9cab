#include "engine/query/ivf_rows.h"

#include <algorithm>

#include "engine/query/cache.h"

namespace tarn_core::engine::query {

IvfRows IvfRows::build(const IvfData& data, const ColumnVectors& column, bool copy) {
  IvfRows out;
  const auto& lists = *data.postings;
  const std::span<const float* const> rows = column.rows();
  out.begin.reserve(lists.size() + 1);
  out.begin.push_back(0);
  size_t with_row = 0;
  for (const auto& list : lists) {
    bool all = true;
    for (const IvfData::Entry& e : list) {
      if (e.doc_pos == NO_POS) continue;
      out.pos.push_back(e.doc_pos);
      out.row.push_back(rows[e.doc_pos]);
      if (rows[e.doc_pos] == nullptr) {
        all = false;
      } else {
        ++with_row;
      }
    }
    out.begin.push_back(out.pos.size());
    out.all_rows.push_back(all ? 1 : 0);
  }
  const size_t dim = column.dim();
  if (!copy || with_row == 0 || dim == 0) return out;
  out.block_ = std::make_unique<float[]>(with_row * dim);
  float* next = out.block_.get();
  for (const float*& r : out.row) {
    if (r == nullptr) continue;
    std::copy(r, r + dim, next);
    r = next;
    next += dim;
  }
  return out;
}

}  // namespace tarn_core::engine::query

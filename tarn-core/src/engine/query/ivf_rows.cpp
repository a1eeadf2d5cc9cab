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
  for (size_t l = 0; l < lists.size(); ++l) {
    const auto& list = lists[l];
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
  out.copied_ = copy && with_row == 0;
  if (!copy || with_row == 0 || dim == 0) return out;
  auto block = std::make_unique<float[]>(with_row * dim);
  float* next = block.get();
  for (const float*& r : out.row) {
    if (r == nullptr) continue;
    std::copy(r, r + dim, next);
    r = next;
    next += dim;
  }
  out.block_ = std::move(block);
  out.copied_ = true;
  return out;
}

std::optional<IvfRows> IvfRows::follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column,
                                       std::span<const size_t> redo) {
  const auto& lists = *data.postings;
  if (!before.copied_ || lists.size() != before.lists()) return std::nullopt;
  const std::span<const float* const> rows = column.rows();
  IvfRows out;
  out.block_ = before.block_;
  out.copied_ = true;
  out.all_rows = before.all_rows;
  out.begin.reserve(before.begin.size());
  out.pos.reserve(before.pos.size());
  out.row.reserve(before.row.size());
  out.begin.push_back(0);
  auto next_redo = redo.begin();
  for (size_t l = 0; l < lists.size(); ++l) {
    const size_t b = before.begin[l], e = before.begin[l + 1];
    if (next_redo == redo.end() || *next_redo != l) {
      out.pos.insert(out.pos.end(), before.pos.begin() + b, before.pos.begin() + e);
      out.row.insert(out.row.end(), before.row.begin() + b, before.row.begin() + e);
      out.begin.push_back(out.pos.size());
      continue;
    }
    ++next_redo;
    // Entries only leave a list as its documents change, so the rows kept
    // are found in order among the list's rows in `before`.
    size_t at = b;
    bool all = true;
    for (const IvfData::Entry& entry : lists[l]) {
      if (entry.doc_pos == NO_POS) continue;
      const float* row = nullptr;
      if (rows[entry.doc_pos] != nullptr) {
        size_t k = at;
        while (k < e && before.pos[k] != entry.doc_pos) ++k;
        if (k == e || before.row[k] == nullptr) return std::nullopt;
        row = before.row[k];
        at = k + 1;
      } else {
        all = false;
      }
      out.pos.push_back(entry.doc_pos);
      out.row.push_back(row);
    }
    out.all_rows[l] = all ? 1 : 0;
    out.begin.push_back(out.pos.size());
  }
  return out;
}

}  // namespace tarn_core::engine::query

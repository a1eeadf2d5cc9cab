#include "engine/query/ivf_rows.h"

#include <algorithm>

#include "engine/query/cache.h"

namespace tarn_core::engine::query {

void IvfRows::make_entries(size_t live) {
  entries_ = std::make_shared<Entries>(std::max<size_t>(2 * live, 1));
  pos = {entries_->pos.get(), entries_->capacity};
  row = {entries_->row.get(), entries_->capacity};
}

IvfRows IvfRows::build(const IvfData& data, const ColumnVectors& column, bool copy) {
  IvfRows out;
  const auto& lists = *data.postings;
  const std::span<const float* const> rows = column.rows();
  size_t live = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    for (const IvfData::Entry& e : lists[l]) live += e.doc_pos != NO_POS ? 1 : 0;
  }
  out.make_entries(live);
  uint64_t* pos = out.entries_->pos.get();
  const float** row = out.entries_->row.get();
  out.begin.reserve(lists.size());
  out.count_.reserve(lists.size());
  out.all_rows.reserve(lists.size());
  size_t at = 0;
  size_t with_row = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    out.begin.push_back(at);
    bool all = true;
    for (const IvfData::Entry& e : lists[l]) {
      if (e.doc_pos == NO_POS) continue;
      pos[at] = e.doc_pos;
      row[at] = rows[e.doc_pos];
      if (row[at] == nullptr) {
        all = false;
      } else {
        ++with_row;
      }
      ++at;
    }
    out.count_.push_back(at - out.begin.back());
    out.all_rows.push_back(all ? 1 : 0);
  }
  out.entries_->used.store(at, std::memory_order_relaxed);
  const size_t dim = column.dim();
  out.copied_ = copy && with_row == 0;
  if (!copy || with_row == 0 || dim == 0) return out;
  auto block = std::make_unique<float[]>(with_row * dim);
  float* next = block.get();
  for (size_t e = 0; e < at; ++e) {
    if (row[e] == nullptr) continue;
    std::copy(row[e], row[e] + dim, next);
    row[e] = next;
    next += dim;
  }
  out.block_ = std::move(block);
  out.copied_ = true;
  return out;
}

std::optional<IvfRows> IvfRows::follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column, std::span<const size_t> redo) {
  const auto& lists = *data.postings;
  if (!before.copied_ || lists.size() != before.lists()) return std::nullopt;
  const std::span<const float* const> rows = column.rows();
  IvfRows out;
  out.block_ = before.block_;
  out.copied_ = true;
  out.begin = before.begin;
  out.count_ = before.count_;
  out.all_rows = before.all_rows;
  // The entries of the lists made again, one list after another.
  std::vector<uint64_t> new_pos;
  std::vector<const float*> new_row;
  std::vector<size_t> new_begin;
  for (size_t l : redo) {
    new_begin.push_back(new_pos.size());
    // Entries only leave a list as its documents change, so the rows kept
    // are found in order among the list's rows in `before`.
    const size_t b = before.begin[l], e = b + before.count_[l];
    size_t at = b;
    bool all = true;
    for (const IvfData::Entry& entry : lists[l]) {
      if (entry.doc_pos == NO_POS) continue;
      const float* r = nullptr;
      if (rows[entry.doc_pos] != nullptr) {
        size_t k = at;
        while (k < e && before.pos[k] != entry.doc_pos) ++k;
        if (k == e || before.row[k] == nullptr) return std::nullopt;
        r = before.row[k];
        at = k + 1;
      } else {
        all = false;
      }
      new_pos.push_back(entry.doc_pos);
      new_row.push_back(r);
    }
    out.count_[l] = new_pos.size() - new_begin.back();
    out.all_rows[l] = all ? 1 : 0;
  }
  const size_t need = new_pos.size();
  // The room behind the entries of `before`, taken whole by this follow.
  const size_t at = before.entries_->used.fetch_add(need, std::memory_order_relaxed);
  if (at <= before.entries_->capacity && need <= before.entries_->capacity - at) {
    out.entries_ = before.entries_;
    out.pos = before.pos;
    out.row = before.row;
    std::copy(new_pos.begin(), new_pos.end(), out.entries_->pos.get() + at);
    std::copy(new_row.begin(), new_row.end(), out.entries_->row.get() + at);
    for (size_t i = 0; i < redo.size(); ++i) out.begin[redo[i]] = at + new_begin[i];
    return out;
  }
  // No room left: every list copied to new entries, in list order.
  size_t live = 0;
  for (size_t l = 0; l < lists.size(); ++l) live += out.count_[l];
  out.make_entries(live);
  uint64_t* pos = out.entries_->pos.get();
  const float** row = out.entries_->row.get();
  size_t next = 0;
  auto next_redo = redo.begin();
  for (size_t l = 0; l < lists.size(); ++l) {
    const uint64_t* from_pos = before.pos.data() + before.begin[l];
    const float* const* from_row = before.row.data() + before.begin[l];
    if (next_redo != redo.end() && *next_redo == l) {
      const size_t i = static_cast<size_t>(next_redo - redo.begin());
      from_pos = new_pos.data() + new_begin[i];
      from_row = new_row.data() + new_begin[i];
      ++next_redo;
    }
    std::copy(from_pos, from_pos + out.count_[l], pos + next);
    std::copy(from_row, from_row + out.count_[l], row + next);
    out.begin[l] = next;
    next += out.count_[l];
  }
  out.entries_->used.store(next, std::memory_order_relaxed);
  return out;
}

}  // namespace tarn_core::engine::query

#include "engine/doc_store.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <utility>

#include "types.h"

namespace tarn_core::engine {

using model::Doc;

namespace {

// Copies the floats of `dense` into `row` (dim of them), which it then borrows.
void move_into_row(model::Dense& dense, float* row, uint32_t dim) {
  std::memcpy(row, dense.data(), size_t{dim} * sizeof(float));
  dense = model::DenseVector::borrow(row, dim);
}

}  // namespace

DocStore::DocStore(std::vector<Doc> docs, const model::CollectionSchema& schema,
                   std::vector<model::FloatArena>* arenas)
    : docs_(std::move(docs)) {
  id_index_.rebuild(docs_);
  number_of_.resize(docs_.size());
  std::iota(number_of_.begin(), number_of_.end(), 0u);
  position_of_ = number_of_;
  vector_stamp_.assign(docs_.size(), 0);
  set_columns(schema, arenas);
  for (size_t pos = 0; pos < docs_.size(); ++pos) own_loose_vectors(pos);
}

DocStore::DocStore(DocStore&&) noexcept = default;
DocStore& DocStore::operator=(DocStore&&) noexcept = default;
DocStore::~DocStore() = default;

const DenseColumn* DocStore::dense_column(std::string_view name) const {
  for (const Column& c : columns_) {
    if (c.name == name) return &c.storage;
  }
  return nullptr;
}

DocStore::Column* DocStore::find_column(std::string_view name) {
  for (Column& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void DocStore::reserve_more(size_t n) {
  const size_t want = docs_.size() + n;
  if (want <= docs_.capacity()) return;
  // Still geometric, so appending one batch after another stays linear.
  const size_t cap = std::max(want, 2 * docs_.capacity());
  docs_.reserve(cap);
  number_of_.reserve(cap);
  for (Column& c : columns_) c.storage.rows_.reserve(cap);
}

uint32_t DocStore::new_number() {
  if (!free_numbers_.empty()) {
    const uint32_t n = free_numbers_.back();
    free_numbers_.pop_back();
    return n;
  }
  position_of_.push_back(NONE);
  vector_stamp_.push_back(0);
  return static_cast<uint32_t>(position_of_.size() - 1);
}

void DocStore::mark_index_built(std::string_view name) {
  auto it = index_built_at_.find(name);
  if (it == index_built_at_.end()) it = index_built_at_.emplace(std::string(name), 0).first;
  it->second = vector_clock_;
  // What the cached positions say changed since the build changes with it.
  ++generation_;
  forget_writes();
}

std::optional<std::vector<uint64_t>> DocStore::written_since(uint64_t generation) const {
  if (generation < writes_from_ || generation > generation_) return std::nullopt;
  auto it = std::upper_bound(writes_.begin(), writes_.end(), generation,
                             [](uint64_t g, const auto& w) { return g < w.first; });
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(writes_.end() - it));
  for (; it != writes_.end(); ++it) out.push_back(it->second);
  return out;
}

uint64_t DocStore::row_mask(size_t pos) const {
  uint64_t mask = 0;
  for (size_t i = 0; i < columns_.size() && i < 64; ++i) {
    if (columns_[i].storage.rows_[pos] != nullptr) mask |= uint64_t{1} << i;
  }
  return mask;
}

void DocStore::note_write(size_t pos) {
  // A long log costs more to follow than starting over does.
  if (writes_.size() >= 1024 + docs_.size() / 16) {
    forget_writes();
    return;
  }
  writes_.emplace_back(generation_, pos);
}

uint64_t DocStore::index_built_at(std::string_view name) const {
  auto it = index_built_at_.find(name);
  return it == index_built_at_.end() ? unmarked_built_at_ : it->second;
}

void DocStore::restore_changed(std::vector<ChangedSinceBuild> changed) {
  assert(vector_clock_ == 0 && index_built_at_.empty());
  // One column once, with the documents of all its lists.
  std::sort(changed.begin(), changed.end(),
            [](const auto& a, const auto& b) { return a.column < b.column; });
  std::vector<ChangedSinceBuild> columns;
  for (ChangedSinceBuild& c : changed) {
    if (!columns.empty() && columns.back().column == c.column) {
      auto& into = columns.back().positions;
      into.insert(into.end(), c.positions.begin(), c.positions.end());
    } else {
      columns.push_back(std::move(c));
    }
  }
  // Stamps order the builds: the column built earliest counts the most
  // documents. Column i of that order is marked built at i, and a document
  // takes as stamp one more than the last column listing it, so it counts
  // as changed for that column and every column before it.
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    return a.positions.size() > b.positions.size();
  });
  for (uint64_t i = 0; i < columns.size(); ++i) {
    index_built_at_.insert_or_assign(columns[i].column, i);
    for (size_t pos : columns[i].positions) vector_stamp_[number_of_[pos]] = i + 1;
  }
  // Every other column's index holds the documents as they are.
  vector_clock_ = columns.size();
  unmarked_built_at_ = vector_clock_;
  ++generation_;
  forget_writes();
}

void DocStore::keep_vectors_before(size_t pos) {
  VectorsBefore& b = before_;
  b.count = 0;
  for (const auto& [name, vector] : docs_[pos].vectors) {
    if (b.count == b.names.size()) {
      b.names.emplace_back();
      b.values.emplace_back();
    }
    b.names[b.count] = name;
    // Dense into dense reuses the floats kept there last time.
    auto* kept = std::get_if<model::Dense>(&b.values[b.count]);
    const auto* dense = std::get_if<model::Dense>(&vector);
    if (kept && dense) {
      kept->assign(dense->begin(), dense->end());
    } else {
      b.values[b.count] = vector;
    }
    ++b.count;
  }
}

namespace {

// The same value: Dense floats compared bit for bit (a NaN equals the same
// NaN, -0 differs from +0), the other forms as values.
bool same_vector(const model::StoredVector& a, const model::StoredVector& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<model::Dense>(&a)) {
    const auto& y = std::get<model::Dense>(b);
    return x->size() == y.size() &&
           (x->size() == 0 || std::memcmp(x->data(), y.data(), x->size() * sizeof(float)) == 0);
  }
  return a == b;
}

}  // namespace

bool DocStore::vectors_changed(size_t pos) const {
  const VectorsBefore& b = before_;
  for (const auto& [name, vector] : docs_[pos].vectors) {
    size_t i = 0;
    while (i < b.count && b.names[i] != name) ++i;
    if (i == b.count || !same_vector(b.values[i], vector)) return true;
  }
  return false;
}

size_t DocStore::append(Doc doc) {
  ++generation_;
  const size_t pos = docs_.size();
  docs_.push_back(std::move(doc));
  id_index_.add_appended(docs_, pos);
  const uint32_t number = new_number();
  number_of_.push_back(number);
  position_of_[number] = static_cast<uint32_t>(pos);
  vector_stamp_[number] = ++vector_clock_;
  for (Column& c : columns_) c.storage.rows_.push_back(nullptr);
  // One pass over the new document's vectors: each plain vector of its
  // column's dimension moves into a row, and any other that borrows memory
  // gets floats of its own (what sync_row and own_loose_vectors do, without
  // looking each name up twice).
  for (auto& [name, vector] : docs_[pos].vectors) {
    auto* dense = std::get_if<model::Dense>(&vector);
    if (dense == nullptr) continue;
    Column* column = find_column(name);
    if (column != nullptr && dense->size() == column->storage.dim()) {
      float* row = column->storage.take_row();
      move_into_row(*dense, row, column->storage.dim());
      column->storage.rows_[pos] = row;
    } else if (dense->is_borrowed()) {
      dense->make_owned();
    }
  }
  note_write(pos);
  return pos;
}

void DocStore::after_change(size_t pos) {
  ++generation_;
  for (Column& c : columns_) sync_row(c, pos);
  own_loose_vectors(pos);
}

void DocStore::own_loose_vectors(size_t pos) {
  for (auto& [name, vector] : docs_[pos].vectors) {
    auto* dense = std::get_if<model::Dense>(&vector);
    if (dense == nullptr || !dense->is_borrowed()) continue;
    const Column* column = find_column(name);
    if (column == nullptr || column->storage.rows_[pos] != dense->data()) dense->make_owned();
  }
}

void DocStore::sync_row(Column& column, size_t pos) {
  DenseColumn& storage = column.storage;
  float*& row = storage.rows_[pos];
  model::Doc& doc = docs_[pos];
  auto it = doc.vectors.find(column.name);
  auto* dense = it == doc.vectors.end() ? nullptr : std::get_if<model::Dense>(&it->second);
  if (dense == nullptr || dense->size() != storage.dim()) {
    if (row != nullptr) {
      storage.give_back(row);
      row = nullptr;
    }
    return;
  }
  if (row != nullptr && dense->is_borrowed() && dense->data() == row) return;  // in place
  if (row == nullptr) row = storage.take_row();
  move_into_row(*dense, row, storage.dim());
}

void DocStore::erase(std::span<const uint64_t> removed) {
  if (removed.empty()) return;
  ++generation_;
  forget_writes();
  for (uint64_t pos : removed) {
    id_index_.erase_at(docs_[pos].id, pos);
    const uint32_t number = number_of_[pos];
    position_of_[number] = NONE;
    free_numbers_.push_back(number);
    for (Column& c : columns_) {
      if (float* row = c.storage.rows_[pos]) c.storage.give_back(row);
    }
  }
  // Close the gaps; the survivors keep their order.
  const uint64_t first = removed.front();
  uint64_t out = first;
  auto next_removed = removed.begin();
  for (uint64_t in = first; in < docs_.size(); ++in) {
    if (next_removed != removed.end() && *next_removed == in) {
      ++next_removed;
      continue;
    }
    docs_[out] = std::move(docs_[in]);
    number_of_[out] = number_of_[in];
    position_of_[number_of_[out]] = static_cast<uint32_t>(out);
    for (Column& c : columns_) c.storage.rows_[out] = c.storage.rows_[in];
    ++out;
  }
  docs_.erase(docs_.begin() + static_cast<std::ptrdiff_t>(out), docs_.end());
  number_of_.resize(out);
  for (Column& c : columns_) {
    c.storage.rows_.resize(out);
    if (c.storage.wants_repack()) repack(c);
  }
  id_index_.close_gaps(removed);
}

uint64_t DocStore::keep_only(const std::vector<bool>& keep) {
  std::vector<uint64_t> removed;
  for (uint64_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) removed.push_back(i);
  }
  if (removed.empty()) return 0;
  // erase() keeps the first-position records of ids it does not touch; the
  // survivors of an id may now start later, so the index is rebuilt.
  erase(removed);
  id_index_.rebuild(docs_);
  return removed.size();
}

bool DocStore::stable_sort_by_id() {
  const auto by_id = [&](uint32_t a, uint32_t b) { return docs_[a].id < docs_[b].id; };
  std::vector<uint32_t> order(docs_.size());
  std::iota(order.begin(), order.end(), 0u);
  if (std::is_sorted(order.begin(), order.end(), by_id)) return false;
  std::stable_sort(order.begin(), order.end(), by_id);
  permute(order);
  return true;
}

void DocStore::permute(const std::vector<uint32_t>& order) {
  ++generation_;
  forget_writes();
  std::vector<Doc> docs;
  docs.reserve(docs_.size());
  std::vector<uint32_t> numbers(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    docs.push_back(std::move(docs_[order[i]]));
    numbers[i] = number_of_[order[i]];
  }
  for (Column& c : columns_) {
    std::vector<float*> rows(order.size());
    for (size_t i = 0; i < order.size(); ++i) rows[i] = c.storage.rows_[order[i]];
    c.storage.rows_ = std::move(rows);
  }
  docs_ = std::move(docs);
  number_of_ = std::move(numbers);
  rebuild_positions();
  id_index_.rebuild(docs_);
}

void DocStore::rebuild_positions() {
  for (size_t pos = 0; pos < number_of_.size(); ++pos) {
    position_of_[number_of_[pos]] = static_cast<uint32_t>(pos);
  }
}

void DocStore::set_columns(const model::CollectionSchema& schema) {
  set_columns(schema, nullptr);
}

void DocStore::set_columns(const model::CollectionSchema& schema,
                           std::vector<model::FloatArena>* arenas) {
  ++generation_;
  forget_writes();
  // Existing columns of the same name and dimension carry over, in schema
  // order; the others give their vectors back before they go. Kept columns
  // are marked by position: any name, the empty one included, may be a
  // column's.
  std::vector<size_t> kept_at;
  std::vector<bool> kept(columns_.size(), false);
  std::vector<const model::VectorSchema*> added;
  for (const model::VectorSchema& v : schema.vectors) {
    if (!types::is_dense_vector(v.data_type) || v.dimension == 0) continue;
    const Column* existing = find_column(v.name);
    const size_t at = existing == nullptr ? 0 : static_cast<size_t>(existing - columns_.data());
    if (existing != nullptr && existing->storage.dim() == v.dimension && !kept[at]) {
      kept[at] = true;
      kept_at.push_back(at);
    } else {
      added.push_back(&v);
    }
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!kept[i]) release_column(columns_[i]);
  }
  std::vector<Column> next;
  next.reserve(kept_at.size() + added.size());
  for (size_t at : kept_at) next.push_back(std::move(columns_[at]));
  columns_ = std::move(next);
  for (const model::VectorSchema* v : added) {
    Column& c = columns_.emplace_back(Column{v->name, DenseColumn(v->dimension)});
    c.storage.rows_.assign(docs_.size(), nullptr);
    if (arenas != nullptr) adopt_arena_rows(c, *arenas);
    for (size_t pos = 0; pos < docs_.size(); ++pos) sync_row(c, pos);
  }
}

void DocStore::adopt_arena_rows(Column& column, std::vector<model::FloatArena>& arenas) {
  DenseColumn& storage = column.storage;
  std::vector<model::FloatArena::Block> blocks;
  for (model::FloatArena& arena : arenas) {
    for (const auto& b : arena.take_lane(column.name, storage.dim())) blocks.push_back(b);
  }
  storage.adopt_blocks(std::move(blocks));
  if (storage.adopted_.empty()) return;
  // A vector read into the lane is a row already (sync_row leaves it in
  // place); any other is copied into a row as usual.
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    auto it = docs_[pos].vectors.find(column.name);
    if (it == docs_[pos].vectors.end()) continue;
    auto* dense = std::get_if<model::Dense>(&it->second);
    if (dense != nullptr && dense->is_borrowed() && dense->size() == storage.dim() &&
        storage.adopt_row(dense->data())) {
      storage.rows_[pos] = dense->data();
    }
  }
  storage.adopted_ = {};
}

void DocStore::release_column(Column& column) {
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    if (column.storage.rows_[pos] == nullptr) continue;
    auto it = docs_[pos].vectors.find(column.name);
    if (it == docs_[pos].vectors.end()) continue;
    if (auto* dense = std::get_if<model::Dense>(&it->second)) dense->make_owned();
  }
}

void DocStore::rename_vectors(std::string_view old_name, std::string_view new_name) {
  ++generation_;
  forget_writes();
  if (old_name == new_name) return;
  // Storage under the new name belongs to the vectors being replaced: give
  // its vectors back and drop it. The old name's rows then simply take the
  // new name, since each stays with its document.
  if (Column* target = find_column(new_name)) {
    release_column(*target);
    columns_.erase(columns_.begin() + (target - columns_.data()));
  }
  if (Column* source = find_column(old_name)) source->name = std::string(new_name);
  // The index moves with its column; what the new name's own index held
  // goes with it.
  index_built_at_.erase(std::string(new_name));
  if (auto it = index_built_at_.find(old_name); it != index_built_at_.end()) {
    const uint64_t built_at = it->second;
    index_built_at_.erase(it);
    index_built_at_.emplace(std::string(new_name), built_at);
  }
  for (Doc& doc : docs_) {
    auto it = doc.vectors.find(old_name);
    if (it == doc.vectors.end()) continue;
    auto value = std::move(it->second);
    doc.vectors.erase(it);
    doc.vectors.insert_or_assign(std::string(new_name), std::move(value));
  }
  // A document without the old vector keeps what it held under the new
  // name, which the renamed storage may now have to take in.
  for (size_t pos = 0; pos < docs_.size(); ++pos) after_change(pos);
}

void DocStore::repack(Column& column) {
  DenseColumn fresh(column.storage.dim());
  fresh.rows_.assign(docs_.size(), nullptr);
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    const float* old = column.storage.rows_[pos];
    if (old == nullptr) continue;
    float* row = fresh.take_row();
    std::memcpy(row, old, size_t{fresh.dim()} * sizeof(float));
    fresh.rows_[pos] = row;
    auto* dense = std::get_if<model::Dense>(&docs_[pos].vectors.find(column.name)->second);
    *dense = model::DenseVector::borrow(row, fresh.dim());
  }
  column.storage = std::move(fresh);
}

}  // namespace tarn_core::engine

// Document operations of the collection: insert, upsert, update, delete,
// lookup by id, vector validation, per-document index maintenance and the
// three list operations of optimize.
//
// The list keeps its specified semantics (repeated ids allowed; lookups and
// in-place changes act on the first document with an id), but lookups go
// through id_index_, which records the first position of every id, so a
// write costs the same in a large collection as in a small one.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "engine/collection.h"
#include "engine/index_param.h"
#include "filter/parser.h"
#include "json/number.h"

namespace tarn_core::engine {

using model::Doc;
using model::JsonValue;

bool vector_values_finite(const model::StoredVector& vector) {
  const auto finite = [](auto x) { return std::isfinite(x); };
  return std::visit(
      [&](const auto& form) {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, model::Dense>) {
          return std::all_of(form.begin(), form.end(), finite);
        } else if constexpr (std::is_same_v<T, model::DenseInt8> ||
                             std::is_same_v<T, model::DenseInt4>) {
          return finite(form.scale);
        } else if constexpr (std::is_same_v<T, model::Sparse>) {
          return std::all_of(form.begin(), form.end(),
                             [&](const auto& entry) { return finite(entry.second); });
        } else {
          return true;  // fp16: integer bit patterns
        }
      },
      vector);
}

void Collection::insert(std::vector<Doc> docs) {
  if (read_only) return;
  for (const Doc& doc : docs) index_insert_doc(doc);
  // One reallocation for a large batch, still growing geometrically.
  if (docs_.size() + docs.size() > docs_.capacity()) {
    docs_.reserve(std::max(docs_.size() + docs.size(), 2 * docs_.capacity()));
  }
  for (Doc& doc : docs) {
    docs_.push_back(std::move(doc));
    id_index_.add_appended(docs_, docs_.size() - 1);
  }
}

namespace {

// A batch of writes by id touches, per document, an id-index slot, the stored
// document, the blocks of its two maps and its vector buffer, each a likely cache miss in
// a large collection. While document k is applied, these loads are requested
// for later documents of the batch, one step further along the chain at each
// distance, so the misses overlap instead of queuing one after another.
// Hints only read memory that is valid at the time; a hint made stale by an
// earlier document of the batch costs nothing but the wasted load.
constexpr size_t SLOT_AHEAD = 16;
constexpr size_t DOC_AHEAD = 12;
constexpr size_t NODES_AHEAD = 8;
constexpr size_t PAYLOAD_AHEAD = 4;

// Every 64-byte line that [p, p + bytes) touches.
void prefetch_lines(const void* p, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t line = first; line < end; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

void prefetch_ahead(const IdIndex& index, std::span<const Doc> list,
                    std::span<const uint64_t> hashes, size_t k) {
  const size_t n = hashes.size();
  if (k + SLOT_AHEAD < n) index.prefetch_slot(hashes[k + SLOT_AHEAD]);
  if (k + DOC_AHEAD < n) {
    if (const auto pos = index.peek(hashes[k + DOC_AHEAD]))
      prefetch_lines(&list[*pos], sizeof(Doc));
  }
  if (k + NODES_AHEAD < n) {
    if (const auto pos = index.peek(hashes[k + NODES_AHEAD])) {
      const Doc& d = list[*pos];
      d.vectors.prefetch_front();  // the payload step below reads the first vector
      d.fields.prefetch_front();
    }
  }
  if (k + PAYLOAD_AHEAD < n) {
    if (const auto pos = index.peek(hashes[k + PAYLOAD_AHEAD])) {
      const Doc& d = list[*pos];
      if (!d.vectors.empty()) {
        if (const auto* dense = std::get_if<model::Dense>(&d.vectors.begin()->second)) {
          // A replacement writes the new floats over this buffer.
          prefetch_lines(dense->data(), dense->size() * sizeof(float));
        }
      }
    }
  }
}

// Stores `source` in `target`. Dense into dense copies the floats into the
// target's buffer, which keeps the stored document's allocation.
void assign_vector(model::StoredVector& target, model::StoredVector& source) {
  if (auto* to = std::get_if<model::Dense>(&target)) {
    if (const auto* from = std::get_if<model::Dense>(&source)) {
      to->assign(from->begin(), from->end());
      return;
    }
  }
  target = std::move(source);
}

void assign_field(JsonValue& target, JsonValue& source) {
  target = std::move(source);
}

// Makes the map `target` hold exactly the entries of `source`, values taken
// with `assign`. In a large collection freeing the memory of a stored
// document costs a cache miss per allocation, so the entries both maps name
// keep the target's block (and, through assign, its buffers); only the
// source's hot memory is freed later.
template <class Map, class Assign>
void assign_entries(Map& target, Map& source, Assign assign) {
  for (auto it = target.begin(); it != target.end();) {
    const auto from = source.find(it->first);
    if (from == source.end()) {
      it = target.erase(it);
      continue;
    }
    assign(it->second, from->second);
    ++it;
  }
  if (target.size() == source.size()) return;  // target's names are a subset
  for (auto& [name, value] : source) {
    if (!target.contains(name)) target.emplace(name, std::move(value));
  }
}

// Replaces `target` wholly by `source` (same id): score, fields and vectors.
void replace_doc(Doc& target, Doc& source) {
  target.score = source.score;
  assign_entries(target.fields, source.fields, assign_field);
  assign_entries(target.vectors, source.vectors, assign_vector);
}

// Sets every entry of `patch` in `target` (replacing or adding), values
// taken with `assign`; the target's other entries stay.
template <class Map, class Assign>
void patch_entries(Map& target, Map& patch, Assign assign) {
  for (auto& [name, value] : patch) {
    if (auto it = target.find(name); it != target.end()) {
      assign(it->second, value);
    } else {
      target.emplace(name, std::move(value));
    }
  }
}

// Calls apply(doc, position) for each document of `batch` in order, with the
// position in `list` of the first stored document with the same id, or none.
// `apply` may change `list`; later lookups see the change.
template <class Apply>
void for_each_by_id(const IdIndex& index, const std::vector<Doc>& list, std::vector<Doc>& batch,
                    Apply apply) {
  std::vector<uint64_t> hashes(batch.size());
  for (size_t k = 0; k < batch.size(); ++k) hashes[k] = IdIndex::hash_of(batch[k].id);
  for (size_t k = 0; k < batch.size(); ++k) {
    prefetch_ahead(index, list, hashes, k);
    apply(batch[k], index.find(list, batch[k].id, hashes[k]));
  }
}

}  // namespace

void Collection::upsert(std::vector<Doc> docs) {
  if (read_only) return;
  // One document at a time, so a later one sees an earlier one of the batch.
  for_each_by_id(id_index_, docs_, docs, [&](Doc& doc, std::optional<uint64_t> pos) {
    if (pos) {
      // Replaced wholly (score included); the id, and so the id index, stay.
      index_remove_doc(docs_[*pos]);
      replace_doc(docs_[*pos], doc);
      index_insert_doc(docs_[*pos]);
    } else {
      docs_.push_back(std::move(doc));
      id_index_.add_appended(docs_, docs_.size() - 1);
      index_insert_doc(docs_.back());
    }
  });
}

void Collection::update(std::vector<Doc> patches) {
  if (read_only) return;
  for_each_by_id(id_index_, docs_, patches, [&](Doc& patch, std::optional<uint64_t> pos) {
    if (!pos) return;
    Doc& target = docs_[*pos];
    index_remove_doc(target);
    if (patch.score) target.score = patch.score;
    // A null value is stored as null; patches never remove entries.
    patch_entries(target.fields, patch.fields, assign_field);
    patch_entries(target.vectors, patch.vectors, assign_vector);
    index_insert_doc(target);
  });
}

void Collection::delete_docs(std::span<const std::string> ids) {
  if (read_only || ids.empty()) return;
  // Positions of the first documents with the given ids.
  std::vector<uint64_t> removed;
  for (const std::string& id : ids) {
    if (const auto pos = id_index_.find(docs_, id)) removed.push_back(*pos);
  }
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  if (id_index_.size() != docs_.size()) {
    // Some id occurs more than once: every document with a given id goes, and
    // later occurrences all lie after the first one.
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    const uint64_t start = removed.front();
    removed.clear();
    for (uint64_t i = start; i < docs_.size(); ++i) {
      if (wanted.contains(docs_[i].id)) removed.push_back(i);
    }
  }

  for (uint64_t pos : removed) {
    index_remove_doc(docs_[pos]);
    id_index_.erase_at(docs_[pos].id, pos);
  }
  // Close the gaps; the survivors keep their order.
  uint64_t out = removed.front();
  auto next_removed = removed.begin();
  for (uint64_t in = removed.front(); in < docs_.size(); ++in) {
    if (next_removed != removed.end() && *next_removed == in) {
      ++next_removed;
      continue;
    }
    docs_[out++] = std::move(docs_[in]);
  }
  docs_.erase(docs_.begin() + static_cast<std::ptrdiff_t>(out), docs_.end());
  id_index_.close_gaps(removed);
}

std::optional<Doc> Collection::get(std::string_view id) const {
  const auto pos = id_index_.find(docs_, id);
  if (!pos) return std::nullopt;
  return docs_[*pos];
}

Result<std::vector<std::string>> Collection::ids_matching_filter(
    std::string_view filter_text) const {
  auto expr = filter::parse_filter(filter_text);
  if (!expr) return std::move(expr).error();
  std::vector<std::string> ids;
  for (const Doc& doc : docs_) {
    if (expr->matches(doc)) ids.push_back(doc.id);
  }
  return ids;
}

Result<void> Collection::validate_doc_vectors(std::span<const Doc> docs) const {
  for (const model::VectorSchema& column : schema_.vectors) {
    if (column.dimension == 0) continue;
    for (const Doc& doc : docs) {
      const model::Dense* dense = doc.dense_vec(column.name);
      if (!dense || dense->size() == column.dimension) continue;
      std::string message = "vector dimension mismatch for doc '" + doc.id + "' field '" +
                            column.name + "': expected ";
      json::append_u64(message, column.dimension);
      message += ", got ";
      json::append_u64(message, dense->size());
      return TarnError::invalid_argument(std::move(message));
    }
  }
  for (const Doc& doc : docs) {
    // The vectors map has no defined order; report the smallest offending
    // name so the message does not depend on the order names were given in.
    const std::string* bad_name = nullptr;
    for (const auto& [name, vector] : doc.vectors) {
      if (!vector_values_finite(vector) && (!bad_name || name < *bad_name)) bad_name = &name;
    }
    if (bad_name) {
      return TarnError::invalid_argument("non-finite vector value for doc '" + doc.id +
                                         "' field '" + *bad_name + "'");
    }
  }
  return ok();
}

void Collection::index_insert_doc(const Doc& doc) {
  for (auto& [field, index] : inverted_indexes_) {
    if (const JsonValue* value = doc.field(field)) index.insert_doc(*value, doc.id);
  }
  for (auto& [field, index] : fts_indexes_) index.add_doc(doc, field);
}

void Collection::index_remove_doc(const Doc& doc) {
  for (auto& [field, index] : inverted_indexes_) {
    if (const JsonValue* value = doc.field(field)) index.remove_doc(*value, doc.id);
  }
  for (auto& [field, index] : fts_indexes_) index.remove_doc(doc.id, doc, field);
}

void Collection::sort_docs_by_id() {
  if (read_only || docs_.size() < 2) return;
  const auto by_id = [](const Doc& a, const Doc& b) { return a.id < b.id; };
  if (std::is_sorted(docs_.begin(), docs_.end(), by_id)) return;  // a stable sort keeps it
  std::stable_sort(docs_.begin(), docs_.end(), by_id);
  id_index_.rebuild(docs_);
}

uint64_t Collection::prune_orphan_columns() {
  if (read_only || docs_.empty()) return 0;
  model::StringSet field_columns;
  model::StringSet vector_columns;
  for (const auto& c : schema_.fields) field_columns.insert(c.name);
  for (const auto& c : schema_.vectors) vector_columns.insert(c.name);
  uint64_t removed = 0;
  for (Doc& doc : docs_) {
    removed +=
        erase_if(doc.fields, [&](const auto& e) { return !field_columns.contains(e.first); });
    removed +=
        erase_if(doc.vectors, [&](const auto& e) { return !vector_columns.contains(e.first); });
  }
  return removed;
}

uint64_t Collection::compact_keep_latest_by_id() {
  if (read_only || docs_.empty()) return 0;
  if (id_index_.size() == docs_.size()) return 0;  // every id occurs once
  // From the back: the first time an id is seen is its last occurrence.
  std::vector<bool> keep(docs_.size(), false);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(id_index_.size());
    for (uint64_t i = docs_.size(); i-- > 0;) keep[i] = seen.insert(docs_[i].id).second;
  }
  uint64_t out = 0;
  for (uint64_t i = 0; i < docs_.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) docs_[out] = std::move(docs_[i]);
    ++out;
  }
  const uint64_t dropped = docs_.size() - out;
  docs_.erase(docs_.begin() + static_cast<std::ptrdiff_t>(out), docs_.end());
  id_index_.rebuild(docs_);
  // The field indexes are rebuilt over the survivors, keeping their fields
  // and settings, so no entry outlives its document. (Removing the dropped
  // documents one by one would not do: the full-text index is kept per id,
  // and removing an older duplicate would take the kept document's terms
  // with it.)
  for (auto& [field, index] : inverted_indexes_) {
    index = InvertedIndex::build(docs_, field, index.range_enabled());
  }
  for (auto& [field, index] : fts_indexes_) {
    index = fts::FtsIndex::build(docs_, field, index.tokenizer());
  }
  return dropped;
}

void Collection::build_inverted_index(std::string_view field, bool enable_range) {
  inverted_indexes_.insert_or_assign(std::string(field),
                                     InvertedIndex::build(docs_, field, enable_range));
}

void Collection::build_fts_index(std::string_view field, std::string_view tokenizer) {
  fts_indexes_.insert_or_assign(std::string(field), fts::FtsIndex::build(docs_, field, tokenizer));
}

namespace {

bool is_built(const JsonValue& param) {
  const JsonValue* built = member(param, "built");
  return built && built->is_boolean() && built->get<bool>();
}

}  // namespace

void Collection::rebuild_in_memory_indexes() {
  for (const model::FieldSchema& column : schema_.fields) {
    if (!column.index_param) continue;
    const JsonValue& param = *column.index_param;
    if (!type_is(param, "invert", 10) || !is_built(param)) continue;
    const JsonValue* range = member(param, "enable_range_optimization");
    build_inverted_index(column.name, range && range->is_boolean() && range->get<bool>());
  }
  for (const model::FieldSchema& column : schema_.fields) {
    if (!column.index_param) continue;
    const JsonValue& param = *column.index_param;
    if (!type_is(param, "fts", 11) || !is_built(param)) continue;
    const JsonValue* tokenizer = member(param, "tokenizer_name");
    build_fts_index(column.name, tokenizer && tokenizer->is_string()
                                     ? tokenizer->get_ref<const std::string&>()
                                     : std::string("standard"));
  }
}

}  // namespace tarn_core::engine

// Document operations (crud.h). Lookups go through the store's id index,
// which records the first position of every id, so a write costs the same
// in a large collection as in a small one.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "engine/crud.h"

#include "engine/field_maps.h"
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

namespace crud {

CollectionState make_state(model::CollectionSchema schema, std::vector<model::Doc> docs,
                           InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes,
                           std::vector<model::FloatArena>* arenas) {
  CollectionState s;
  s.schema = std::move(schema);
  s.store = DocStore(std::move(docs), s.schema, arenas);
  s.fts_indexes = std::move(fts_indexes);
  for (auto& [field, index] : inverted_indexes) {
    s.inverted_indexes.emplace(field, InvertedIndex::build(s.store, field, index.range_enabled()));
  }
  return s;
}

void insert(CollectionState& s, std::vector<Doc> docs) {
  s.store.reserve_more(docs.size());
  for (Doc& doc : docs) index_insert_doc(s, s.store.append(std::move(doc)));
}

}  // namespace crud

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

// The floats of `doc`'s first vector when it is dense, plus the line after
// them, which holds the allocator's header of the next chunk (freeing the
// buffer reads it).
void prefetch_first_dense(const Doc& doc) {
  if (doc.vectors.empty()) return;
  if (const auto* dense = std::get_if<model::Dense>(&doc.vectors.begin()->second)) {
    prefetch_lines(dense->data(), dense->size() * sizeof(float) + 16);
  }
}

void prefetch_ahead(const IdIndex& index, const std::vector<Doc>& list,
                    const std::vector<Doc>& batch, std::span<const uint64_t> hashes, size_t k) {
  const size_t n = hashes.size();
  // The incoming documents: their floats are read into the store whether
  // the document is new or replaces one.
  if (k + NODES_AHEAD < n) batch[k + NODES_AHEAD].vectors.prefetch_front();
  if (k + PAYLOAD_AHEAD < n) prefetch_first_dense(batch[k + PAYLOAD_AHEAD]);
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
// position in the store of the first stored document with the same id, or
// none. `apply` may change the store; later lookups see the change.
template <class Apply>
void for_each_by_id(const DocStore& store, std::vector<Doc>& batch, Apply apply) {
  std::vector<uint64_t> hashes(batch.size());
  for (size_t k = 0; k < batch.size(); ++k) hashes[k] = IdIndex::hash_of(batch[k].id);
  for (size_t k = 0; k < batch.size(); ++k) {
    prefetch_ahead(store.id_index(), store.docs(), batch, hashes, k);
    apply(batch[k], store.find(batch[k].id, hashes[k]));
  }
}

}  // namespace

namespace crud {

void upsert(CollectionState& s, std::vector<Doc> docs) {
  // One document at a time, so a later one sees an earlier one of the batch.
  for_each_by_id(s.store, docs, [&](Doc& doc, std::optional<uint64_t> pos) {
    if (pos) {
      // Replaced wholly (score included); the id, and so the id index, stay.
      index_remove_doc(s, *pos);
      s.store.modify(*pos, [&](Doc& target) { replace_doc(target, doc); });
      index_insert_doc(s, *pos);
    } else {
      index_insert_doc(s, s.store.append(std::move(doc)));
    }
  });
}

void update(CollectionState& s, std::vector<Doc> patches) {
  for_each_by_id(s.store, patches, [&](Doc& patch, std::optional<uint64_t> pos) {
    if (!pos) return;
    index_remove_doc(s, *pos);
    s.store.modify(*pos, [&](Doc& target) {
      if (patch.score) target.score = patch.score;
      // A null value is stored as null; patches never remove entries.
      patch_entries(target.fields, patch.fields, assign_field);
      patch_entries(target.vectors, patch.vectors, assign_vector);
    });
    index_insert_doc(s, *pos);
  });
}

void delete_docs(CollectionState& s, std::span<const std::string> ids) {
  if (ids.empty()) return;
  const DocStore& store = s.store;
  // Positions of the first documents with the given ids.
  std::vector<uint64_t> removed;
  for (const std::string& id : ids) {
    if (const auto pos = store.find(id)) removed.push_back(*pos);
  }
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  if (!store.ids_unique()) {
    // Some id occurs more than once: every document with a given id goes, and
    // later occurrences all lie after the first one.
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    const uint64_t start = removed.front();
    removed.clear();
    for (uint64_t i = start; i < store.size(); ++i) {
      if (wanted.contains(store.at(i).id)) removed.push_back(i);
    }
  }
  for (uint64_t pos : removed) index_remove_doc(s, pos);
  s.store.erase(removed);
}

std::optional<Doc> get(const CollectionState& s, std::string_view id) {
  const auto pos = s.store.find(id);
  if (!pos) return std::nullopt;
  return s.store.at(*pos);
}

Result<std::vector<std::string>> ids_matching_filter(const CollectionState& s,
                                                     std::string_view filter_text) {
  auto expr = filter::parse_filter(filter_text);
  if (!expr) return std::move(expr).error();
  return ids_matching(s, *expr);
}

std::vector<std::string> ids_matching(const CollectionState& s, const filter::FilterExpr& expr) {
  std::vector<std::string> ids;
  for (const Doc& doc : s.store.docs()) {
    if (expr.matches(doc)) ids.push_back(doc.id);
  }
  return ids;
}

Result<void> validate_doc_vectors(const CollectionState& s, std::span<const Doc> docs) {
  for (const model::VectorSchema& column : s.schema.vectors) {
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
      if (!vector_values_finite(vector) && (!bad_name || name < *bad_name)) bad_name = &name.str();
    }
    if (bad_name) {
      return TarnError::invalid_argument("non-finite vector value for doc '" + doc.id +
                                         "' field '" + *bad_name + "'");
    }
  }
  return ok();
}

void index_insert_doc(CollectionState& s, size_t pos) {
  const Doc& doc = s.store.at(pos);
  for (auto& [field, index] : s.inverted_indexes) {
    if (const JsonValue* value = doc.field(field)) index.insert_doc(*value, s.store.number_of(pos));
  }
  for (auto& [field, index] : s.fts_indexes) index.add_doc(doc, field);
  s.store.bump_generation_for_field_maps();
}

void index_remove_doc(CollectionState& s, size_t pos) {
  const Doc& doc = s.store.at(pos);
  for (auto& [field, index] : s.inverted_indexes) index.remove_doc(s.store.number_of(pos));
  for (auto& [field, index] : s.fts_indexes) index.remove_doc(doc.id, doc, field);
  s.store.bump_generation_for_field_maps();
}

void sort_docs_by_id(CollectionState& s) {
  s.store.stable_sort_by_id();
}

uint64_t prune_orphan_columns(CollectionState& s) {
  if (s.store.size() == 0) return 0;
  model::StringSet field_columns;
  model::StringSet vector_columns;
  for (const auto& c : s.schema.fields) field_columns.insert(c.name);
  for (const auto& c : s.schema.vectors) vector_columns.insert(c.name);
  uint64_t removed = 0;
  s.store.modify_all([&](Doc& doc) {
    removed +=
        erase_if(doc.fields, [&](const auto& e) { return !field_columns.contains(e.first); });
    removed +=
        erase_if(doc.vectors, [&](const auto& e) { return !vector_columns.contains(e.first); });
  });
  return removed;
}

uint64_t compact_keep_latest_by_id(CollectionState& s) {
  DocStore& store = s.store;
  uint64_t dropped = 0;
  if (!store.ids_unique()) {
    // From the back: the first time an id is seen is its last occurrence.
    std::vector<bool> keep(store.size(), false);
    {
      std::unordered_set<std::string_view> seen;
      seen.reserve(store.id_index().size());
      for (uint64_t i = store.size(); i-- > 0;) keep[i] = seen.insert(store.at(i).id).second;
    }
    // The inverted indexes name documents by number: the entries of the
    // dropped documents go with them before the numbers are freed.
    for (uint64_t i = 0; i < keep.size(); ++i) {
      if (!keep[i]) {
        for (auto& [field, index] : s.inverted_indexes) index.remove_doc(store.number_of(i));
      }
    }
    dropped = store.keep_only(keep);
  }
  // The field indexes are rebuilt over the documents present, keeping their
  // fields and settings, also when no document went: the full-text index's
  // mean length is updated in floats write by write, and after the rebuild
  // the BM25 statistics are exactly those of the documents present.
  field_maps::rebuild_all(s);
  return dropped;
}

}  // namespace crud
}  // namespace tarn_core::engine

/*
 * Works out, saves and restores which documents each document-holding vector index has not seen
 * since its build. changed_vectors_of compares each position's vector stamp with the column's
 * build point. changed_vectors_to_json and parse_changed_vectors turn the column-to-ids map into
 * JSON and back, normalizing the ids to sorted unique lists. restore_changed_vectors maps the
 * listed ids back to store positions and hands them to DocStore::restore_changed.
 */
#include "engine/persistence/changed_vectors.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "engine/doc_store.h"
#include "engine/index_settings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarn_core::engine::persistence {
namespace {

// A graph, IVF lists or a DiskANN file: an index that holds documents with
// the vectors they had at its build. (A flat index holds none, and its
// queries score every document anyway.)
bool index_holds_documents(const model::VectorSchema& column) {
  // A column with no index parameters has no index that holds documents.
  if (!column.index_param) return false;
  const IndexSettings settings = read_index_settings(*column.index_param);
  return settings.is_graph_kind() || settings.is_ivf();
}

}  // namespace

ChangedVectors changed_vectors_of(const DocStore& store, const model::CollectionSchema& schema) {
  ChangedVectors out;
  for (const model::VectorSchema& column : schema.vectors) {
    if (!index_holds_documents(column)) continue;
    const uint64_t built_at = store.index_built_at(column.name);
    // If the store-wide vector clock is not past the build point, no vector changed since the
    // build, so the column is skipped without scanning any documents.
    if (store.vector_clock() <= built_at) continue;
    std::vector<std::string_view> ids;
    for (size_t pos = 0; pos < store.size(); ++pos) {
      // Only stamps strictly after the build point count; a document stamped at built_at itself is
      // not listed.
      if (store.vector_stamp(pos) > built_at) ids.push_back(store.at(pos).id);
    }
    if (ids.empty()) continue;  // those documents are deleted
    std::sort(ids.begin(), ids.end());
    // Sorting and then dropping repeats gives each id once: ids b, a, b become a, b.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.try_emplace(column.name, ids.begin(), ids.end());
  }
  return out;
}

std::string changed_vectors_to_json(const ChangedVectors& changed) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // std::map iterates columns in byte order, so the file's columns come out sorted.
  for (const auto& [column, ids] : changed) {
    w.key(column);
    w.begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
  }
  w.end_object();
  return out;
}

std::optional<ChangedVectors> parse_changed_vectors(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  ChangedVectors out;
  auto r = json::read_map(*root, [&](std::string_view column, json::Element list) -> Result<void> {
    // operator[] reuses the list of a repeated column, so the ids from every occurrence are merged
    // before the sort below.
    auto& ids = out[std::string(column)];
    return json::read_array(list, [&](json::Element item) -> Result<void> {
      auto id = json::read_string(item);
      if (!id) return std::move(id).error();
      ids.emplace_back(*id);
      return ok();
    });
  });
  // Any reader error discards the partial map.
  if (!r) return std::nullopt;
  for (auto& [column, ids] : out) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

void restore_changed_vectors(DocStore& store, const model::CollectionSchema& schema,
                             const ChangedVectors* listed) {
  const std::vector<model::Doc>& docs = store.docs();
  std::vector<DocStore::ChangedSinceBuild> changed;
  for (const model::VectorSchema& column : schema.vectors) {
    if (!index_holds_documents(column)) continue;
    DocStore::ChangedSinceBuild entry{column.name, {}};
    if (listed == nullptr) {
      // iota fills 0, 1, ..., n-1, so every position counts as changed.
      entry.positions.resize(docs.size());
      std::iota(entry.positions.begin(), entry.positions.end(), size_t{0});
    } else {
      auto it = listed->find(column.name);
      if (it == listed->end()) continue;
      // An id matching several documents marks each of them, and ids naming no document match
      // nothing.
      const std::unordered_set<std::string_view> ids(it->second.begin(), it->second.end());
      for (size_t pos = 0; pos < docs.size(); ++pos) {
        if (ids.contains(docs[pos].id)) entry.positions.push_back(pos);
      }
    }
    if (!entry.positions.empty()) changed.push_back(std::move(entry));
  }
  // restore_changed is called only when at least one column has positions to mark.
  if (!changed.empty()) store.restore_changed(std::move(changed));
}

}  // namespace tarn_core::engine::persistence

#pragma once
// Derived data the query roads read, built once per collection generation
// instead of once per query: where each id sits in the document list, each
// column's vectors decoded into one contiguous row-per-document buffer, and
// the stored graph, centroids and postings decoded into flat arrays with
// their ids resolved to document positions.
//
// A CacheSnapshot describes one state of one collection. It is filled
// lazily, piece by piece, by the queries that need each piece; once built a
// piece never changes, so readers keep plain pointers into it for as long as
// they hold the snapshot. QueryCache hands out the snapshot of a generation
// number and replaces it when the number changes; the owner bumps the number
// on every change of documents, schema or indexes (under its exclusive lock,
// so no query runs against a stale snapshot).
//
// Thread safety: both are safe for concurrent use; a snapshot's lazy fills
// are serialised by its own mutex, and the cache swaps snapshots under its
// mutex. REQUIRES for every member that takes the collection: the caller
// holds the collection's lock (shared is enough) and the collection is the
// one the snapshot was made for, at the same generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "concurrency/mutex.h"
#include "model/doc.h"
#include "model/string_map.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::engine::query {

inline constexpr uint64_t NO_POS = UINT64_MAX;

// Positions of every id in the document list.
struct IdPositions {
  struct Span {
    uint64_t first = NO_POS;
    uint64_t last = NO_POS;
  };
  model::StringMap<Span> of_id;
  // Position -> the next position holding the same id, or NO_POS.
  std::vector<uint64_t> next_same;

  static IdPositions build(std::span<const model::Doc> docs);
  // The last document of `id`, or NO_POS.
  uint64_t last(std::string_view id) const {
    auto it = of_id.find(id);
    return it == of_id.end() ? NO_POS : it->second.last;
  }
};

// One column's vectors decoded to 32-bit floats, one row per document.
struct ColumnVectors {
  enum Kind : uint8_t {
    ABSENT,  // no vector under the column's name
    ROW,     // decoded into `rows` (length `dim`)
    ODD,     // decoded, of another length, in `odd`
    SPARSE,  // a sparse vector
  };
  uint64_t dim = 0;
  std::vector<float> rows;  // doc count x dim; zero where the kind is not ROW
  std::vector<uint8_t> kind;
  std::unordered_map<uint64_t, model::Dense> odd;
  // Id -> position of the last document of that id whose vector decodes
  // (the id map of the graph and IVF roads).
  model::StringMap<uint64_t> vec_pos_of_id;

  static ColumnVectors build(std::span<const model::Doc> docs, std::string_view name,
                             uint64_t schema_dim);
  bool has_dense(uint64_t pos) const { return kind[pos] == ROW || kind[pos] == ODD; }
  // The decoded vector at `pos`. REQUIRES: has_dense(pos).
  std::span<const float> dense(uint64_t pos) const {
    if (kind[pos] == ROW) return {rows.data() + pos * dim, dim};
    return odd.at(pos);
  }
};

// A stored "graph" decoded: every id it names is a node; adjacency as flat
// lists of node numbers (non-string elements dropped, order kept).
struct GraphData {
  std::vector<std::string_view> node_id;  // views into the stored JSON
  std::unordered_map<std::string_view, uint32_t> node_of;
  std::vector<uint32_t> adj_begin;  // node count + 1 offsets into adj
  std::vector<uint32_t> adj;
  std::vector<uint8_t> is_adj_key;  // the node is a key of "adj" (its document is held)
  bool entry_ids_nonempty = false;  // "entry_ids" is a non-empty array
  std::vector<uint32_t> entry_ids;  // its string elements, in order
  std::optional<uint32_t> entry_id;
  // Resolved against the documents:
  std::vector<uint64_t> vec_pos;  // node -> id map position (ColumnVectors::vec_pos_of_id)
  std::vector<uint64_t> doc_pos;  // node -> last document of the id
  // Positions, in list order, of documents with a decodable vector whose id
  // is no key of "adj" (written after the graph was built).
  std::vector<uint64_t> unheld;

  // None unless `graph` is an object whose "adj" is an object. The JSON
  // must outlive the result.
  static std::optional<GraphData> build(const model::JsonValue& graph,
                                        std::span<const model::Doc> docs, const IdPositions& ids,
                                        const ColumnVectors& column);
};

// Stored "coarse_centroids" and "postings" decoded.
struct IvfData {
  std::optional<std::vector<model::Dense>> centroids;
  struct Entry {
    std::string_view id;  // view into the stored JSON
    uint64_t doc_pos;     // last document of the id, or NO_POS
  };
  std::optional<std::vector<std::vector<Entry>>> postings;
  // Positions, in list order, of documents with a decodable vector whose id
  // is in no posting list.
  std::vector<uint64_t> unheld;

  static IvfData build(const model::JsonValue* centroids, const model::JsonValue* postings,
                       std::span<const model::Doc> docs, const IdPositions& ids,
                       const ColumnVectors& column);
};

class CacheSnapshot {
 public:
  explicit CacheSnapshot(uint64_t generation) : generation_(generation) {}
  CacheSnapshot(const CacheSnapshot&) = delete;
  CacheSnapshot& operator=(const CacheSnapshot&) = delete;

  uint64_t generation() const { return generation_; }

  // Each builds its piece on first use. The references stay valid while the
  // snapshot lives.
  const IdPositions& ids(const Collection& c) TARN_EXCLUDES(mu_);
  const ColumnVectors& column(const Collection& c, std::string_view name) TARN_EXCLUDES(mu_);
  // The stored graph of column `name`, read from `graph` (the column's own
  // stored value). Null when it does not decode.
  const GraphData* graph(const Collection& c, std::string_view name, const model::JsonValue& graph)
      TARN_EXCLUDES(mu_);
  const IvfData& ivf(const Collection& c, std::string_view name, const model::JsonValue* centroids,
                     const model::JsonValue* postings) TARN_EXCLUDES(mu_);

 private:
  const IdPositions& ids_locked(const Collection& c) TARN_REQUIRES(mu_);
  const ColumnVectors& column_locked(const Collection& c, std::string_view name) TARN_REQUIRES(mu_);

  const uint64_t generation_;
  concurrency::Mutex mu_;
  std::unique_ptr<IdPositions> ids_ TARN_GUARDED_BY(mu_);
  model::StringMap<std::unique_ptr<ColumnVectors>> columns_ TARN_GUARDED_BY(mu_);
  model::StringMap<std::unique_ptr<std::optional<GraphData>>> graphs_ TARN_GUARDED_BY(mu_);
  model::StringMap<std::unique_ptr<IvfData>> ivfs_ TARN_GUARDED_BY(mu_);
};

class QueryCache {
 public:
  QueryCache() = default;
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // The snapshot of `generation`: the current one when its number matches,
  // else a new empty one that replaces it (queries still holding the old
  // one finish with it).
  std::shared_ptr<CacheSnapshot> snapshot(uint64_t generation) TARN_EXCLUDES(mu_);

 private:
  concurrency::Mutex mu_;
  std::shared_ptr<CacheSnapshot> current_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::engine::query

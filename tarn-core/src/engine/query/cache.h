#pragma once
// Derived data the query roads read, built once per collection generation
// instead of once per query: where each id sits in the document list, each
// vector column's rows by position (the store's own rows, plus decoded
// copies of the vectors the store does not hold as rows), and the stored
// graph, centroids and postings decoded into flat arrays with their ids
// resolved to document positions.
//
// A CacheSnapshot describes one state of one collection. It is filled
// lazily, piece by piece, by the queries that need each piece; once built a
// piece never changes, so readers keep plain pointers into it for as long as
// they hold the snapshot. Pieces point into the collection's state (rows,
// ids, stored JSON), so a snapshot is only read while the state is at the
// generation it was made for (QueryCache, query_cache.h, hands out the
// snapshot of the current generation).
//
// A write of one document costs no rebuild: the snapshot of the next
// generation takes over the last one's pieces, and on first use brings each
// forward (the `follow` members) when the store says only documents were
// appended or modified in place since (DocStore::written_since), looking at
// those documents alone; the decoded graph, the lists a write left as they
// were, their copied rows and the centroids are shared, and the documents
// a filter text admits are tested again for the written documents alone.
// A change of the fields' maps or of a scalar column is no write to the
// documents (DocStore::bump_generation_for_field_maps), so the pieces are
// followed across it too. Anything else (an erase, a reorder, a vector
// index built or dropped, a vector column's change, a document gaining or
// losing a row) makes the pieces anew. A piece taken
// over is read only for what it holds, never through its pointers into the
// state, which may have moved since.
//
// Thread safety: safe for concurrent use; the lazy fills are serialised by
// the snapshot's own mutex. REQUIRES for every member that takes the state:
// the caller holds the collection's lock (shared is enough) and the state is
// the one the snapshot was made for, at the same generation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "concurrency/mutex.h"
#include "engine/query/allow_set.h"
#include "engine/query/ivf_rows.h"
#include "model/doc.h"
#include "model/string_map.h"

namespace tarn_core::engine {
struct CollectionState;
class DocStore;
}  // namespace tarn_core::engine
namespace tarn_core::engine::diskann {
class DiskAnnIndex;
}

namespace tarn_core::engine::query {

inline constexpr uint64_t NO_POS = UINT64_MAX;

class GraphRows;  // graph_rows.h

// Positions of every id in the document list. The store's id index gives an
// id's first position; when ids repeat, per-position chains give the rest.
// Reads the store it was built from, which must outlive it unchanged.
class IdPositions {
 public:
  static IdPositions build(const DocStore& store);

  bool ids_unique() const { return unique_; }
  // The first / last document of `id`, or NO_POS.
  uint64_t first(std::string_view id) const;
  uint64_t last(std::string_view id) const;
  // The first position holding the id of the document at `pos`: one number
  // per distinct id.
  uint64_t first_of(uint64_t pos) const { return unique_ ? pos : first_of_[pos]; }
  // The next position after `pos` with the same id, or NO_POS.
  uint64_t next_same(uint64_t pos) const {
    return unique_ || next_same_[pos] == NONE ? NO_POS : next_same_[pos];
  }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  const DocStore* store_ = nullptr;
  bool unique_ = true;
  // Filled only when ids repeat:
  std::vector<uint32_t> first_of_;   // by position
  std::vector<uint32_t> next_same_;  // by position
  std::vector<uint32_t> last_;       // by first position: the id's last position
};

// One vector column's dense vectors as 32-bit floats, by document position.
// Vectors of the column's length are rows: the store's own row where it
// holds one, else the document's own plain floats or a decoded copy (a
// quantised form). Vectors of another length are "odd", kept apart. Only
// decoded vectors are copied.
class ColumnVectors {
 public:
  // `schema_dim` 0 takes the length of the first decodable vector.
  static ColumnVectors build(const DocStore& store, const IdPositions& ids, std::string_view name,
                             uint64_t schema_dim);
  // The column `before`, of an earlier generation of the same store,
  // brought to the present after the documents at `written` were appended
  // or modified in place (DocStore::written_since), looking at those alone.
  // None unless every vector of the column, before and now, is a row of the
  // store's storage and ids are unique: build then.
  static std::optional<ColumnVectors> follow(const ColumnVectors& before, const DocStore& store,
                                             const IdPositions& ids, std::string_view name,
                                             std::span<const uint64_t> written);
  ColumnVectors(ColumnVectors&&) noexcept = default;
  ColumnVectors& operator=(ColumnVectors&&) noexcept = default;

  uint64_t dim() const { return dim_; }
  // Rows of dim() floats by position, nullptr where the document has no
  // vector of that length.
  std::span<const float* const> rows() const { return rows_; }
  // True when every document has a row.
  bool all_rows() const { return all_rows_; }
  // Positions of the vectors of another length, ascending.
  std::span<const uint64_t> odd_positions() const { return odd_positions_; }
  // True when the document at `pos` has a vector that decodes to floats.
  bool has_dense(uint64_t pos) const {
    return rows_[pos] != nullptr || (!odd_.empty() && odd_.contains(pos));
  }
  // The decoded vector at `pos`. REQUIRES: has_dense(pos).
  std::span<const float> dense(uint64_t pos) const {
    if (rows_[pos] != nullptr) return {rows_[pos], dim_};
    return odd_.at(pos);
  }
  // The first position (list order) with a decodable vector, or NO_POS.
  uint64_t first_dense() const { return first_dense_; }
  // The id map of the graph and IVF roads: the last document holding the
  // id of the document at `pos` whose vector decodes, or NO_POS.
  uint64_t vec_pos_of(uint64_t pos) const;
  // The number of documents when the column was made.
  uint64_t size() const { return rows_.size(); }
  uint64_t vec_pos_of_id(std::string_view id) const;
  // Positions, ascending, of the documents with a decodable vector that
  // changed (or came) after the column's stored index was built
  // (DocStore::index_built_at): the index holds them with old vectors or
  // not at all, so the roads score them exactly.
  std::span<const uint64_t> changed() const { return changed_; }
  bool is_changed(uint64_t pos) const {
    return !changed_bits_.empty() && (changed_bits_[pos >> 6] >> (pos & 63) & 1) != 0;
  }

 private:
  ColumnVectors() = default;

  const IdPositions* ids_ = nullptr;
  uint64_t dim_ = 0;
  std::span<const float* const> rows_;  // the store's rows, or merged_rows_
  std::vector<const float*> merged_rows_;
  std::unique_ptr<float[]> decoded_;  // decoded rows of dim() floats
  std::unordered_map<uint64_t, std::span<const float>> odd_;
  std::vector<uint64_t> odd_positions_;
  std::vector<model::Dense> decoded_odd_;
  uint64_t first_dense_ = NO_POS;
  bool all_rows_ = false;
  bool store_rows_ = false;         // rows_ are the store's own, and every vector is one
  std::vector<uint32_t> last_vec_;  // by first position, when ids repeat
  std::vector<uint64_t> changed_;
  std::vector<uint64_t> changed_bits_;  // a bit per position; empty when nothing changed
};

// A stored "graph" decoded: every id it names is a node; adjacency as flat
// lists of node numbers in stored order. Only the neighbours the walk can
// visit are kept: non-string elements and ids without a vector in the id
// map are dropped (the walk skips them without a trace), so every listed
// neighbour has a vector, and where its row lies sits beside it.
// The graph holds a document when its id is a key of "adj" and (for the
// column's stored graph) its vector did not change after the build; the
// walk returns held documents only, and the others with a decodable vector
// are `unheld`, scored exactly beside the walk's.
struct GraphData {
  // One listed neighbour: its node and the index of its row of dim()
  // floats in the column's rows(), or NO_ROW when it has no such row (a
  // vector of another length, read through vec_pos then). Side by side in
  // eight bytes, so a list is read in one short run of cache lines.
  static constexpr uint32_t NO_ROW = UINT32_MAX;
  struct Neighbour {
    uint32_t node;
    uint32_t row;
  };
  // Where each node's list lies in adj.
  struct Span {
    uint32_t begin;
    uint32_t end;
  };
  // What the graph and the documents' positions and vectors give; shared,
  // unchanged, by the snapshots of later generations as long as the writes
  // between them move no node's document (follow).
  struct Core {
    std::vector<std::string_view> node_id;
    std::unordered_map<std::string_view, uint32_t> node_of;
    std::vector<Neighbour> adj;
    std::vector<Span> list;
    std::vector<uint8_t> is_adj_key;
    bool entry_ids_nonempty = false;
    std::vector<uint32_t> entry_ids;
    std::optional<uint32_t> entry_id;
    std::vector<uint64_t> vec_pos;
    std::vector<uint64_t> doc_pos;
    std::vector<uint8_t> has_row;  // the node's vec_pos has a row of dim() floats
  };
  std::shared_ptr<const Core> core;

  std::span<const std::string_view> node_id;  // views into the stored JSON
  const std::unordered_map<std::string_view, uint32_t>* node_of = nullptr;
  std::span<const Neighbour> adj;  // the lists, one after another
  std::span<const Span> list;
  std::span<const uint8_t> is_adj_key;  // the node is a key of "adj"
  std::vector<uint8_t> held;            // ... and its document (doc_pos) did not change
  bool entry_ids_nonempty = false;      // "entry_ids" is a non-empty array
  std::span<const uint32_t> entry_ids;  // its string elements, in order
  std::optional<uint32_t> entry_id;
  // Resolved against the documents:
  std::span<const uint64_t> vec_pos;  // node -> id map position (ColumnVectors::vec_pos_of_id)
  std::span<const uint64_t> doc_pos;  // node -> last document of the id
  // Positions, in list order, of documents with a decodable vector whose id
  // is no key of "adj" (written after the graph was built) or, with
  // `stored`, that changed after the build (ColumnVectors::changed).
  std::vector<uint64_t> unheld;

  // The rows copied beside the lists for the walk (graph_rows.h): made
  // with a stored graph's build (CacheSnapshot::graph) and shared by the
  // snapshots that follow it; null when not made. Bits by node in
  // `stale`: the node's document was written since the copy was made, so
  // the walk reads its row from the column (empty: none was).
  std::shared_ptr<const GraphRows> rows_copy;
  std::vector<uint64_t> stale;
  bool is_stale(uint32_t node) const {
    return !stale.empty() && (stale[node >> 6] >> (node & 63) & 1) != 0;
  }

  // None unless `graph` is an object whose "adj" is an object. `stored`:
  // the graph is the column's own stored one, built when the column's
  // index was (a graph given with a query is taken as it is). The JSON
  // must outlive the result.
  static std::optional<GraphData> build(const model::JsonValue& graph,
                                        std::span<const model::Doc> docs, const IdPositions& ids,
                                        const ColumnVectors& column, bool stored);
  // The stored graph `before`, of an earlier generation of the same
  // documents, brought to the present after the documents at `written`
  // were appended or modified in place (DocStore::written_since): the core
  // is shared, and only the written documents are looked at again. None
  // when a write resolves a node anew (a node's id came back, repeated ids,
  // a vector came, went or changed length): build then.
  static std::optional<GraphData> follow(const GraphData& before, std::span<const model::Doc> docs,
                                         const IdPositions& ids, const ColumnVectors& column,
                                         std::span<const uint64_t> written);

 private:
  void view_core();
};

// Stored "coarse_centroids" and "postings" decoded.
struct IvfData {
  std::shared_ptr<const std::vector<model::Dense>> centroids;  // null when they do not decode
  struct Entry {
    std::string_view id;  // view into the stored JSON
    // The last document of the id, or NO_POS (none, or, with `stored`, one
    // that changed after the build: it is unheld).
    uint64_t doc_pos;
  };
  // The lists, each held on its own so that the generations a write left
  // it unchanged in share it: bringing the lists forward copies only those
  // whose entries changed.
  class Lists {
   public:
    size_t size() const { return lists_.size(); }
    const std::vector<Entry>& operator[](size_t list) const { return *lists_[list]; }

   private:
    friend struct IvfData;
    std::vector<std::shared_ptr<const std::vector<Entry>>> lists_;
  };
  std::shared_ptr<const Lists> postings;  // null when they do not decode
  // Positions, in list order, of documents with a decodable vector whose id
  // is in no posting list or, with `stored`, that changed after the build.
  std::vector<uint64_t> unheld;

  // `stored`: the lists are the column's own stored ones (see GraphData).
  static IvfData build(const model::JsonValue* centroids, const model::JsonValue* postings,
                       std::span<const model::Doc> docs, const IdPositions& ids,
                       const ColumnVectors& column, bool stored);
  // The stored lists `before` brought to the present after the writes at
  // `written` (see GraphData::follow); the centroids, and the lists unless
  // an entry's document changed, are shared. None when a write resolves an
  // entry anew (an id of the lists came back, repeated ids): build then.
  static std::optional<IvfData> follow(const IvfData& before, std::span<const model::Doc> docs,
                                       const IdPositions& ids, const ColumnVectors& column,
                                       std::span<const uint64_t> written);
  // True when both are the same stored lists, one brought forward from the
  // other (follow) or both from one build.
  bool same_build(const IvfData& other) const {
    return places_ != nullptr && places_ == other.places_;
  }
  // The lists, ascending, holding an entry of a document at `positions`
  // (positions of documents written since the build). REQUIRES: the lists
  // can be followed (same_build with itself).
  std::vector<size_t> lists_of(std::span<const uint64_t> positions) const;

 private:
  // Of stored lists with unique ids: where the entry of the document at
  // each position lies (list, index; NO_ENTRY for none), by the positions
  // of the build, and the ids of entries no document had then.
  static constexpr uint32_t NO_ENTRY = UINT32_MAX;
  struct Place {
    uint32_t list = NO_ENTRY;
    uint32_t index = 0;
  };
  struct Places {
    std::vector<Place> of_pos;
    std::unordered_set<std::string_view> unresolved;
  };
  std::shared_ptr<const Places> places_;  // null: the lists cannot be followed
};

class CacheSnapshot {
 public:
  explicit CacheSnapshot(uint64_t generation) : generation_(generation) {}
  // A snapshot of a later generation that takes over the pieces of
  // `earlier`: each is brought to this generation on
  // first use when the store says which documents were written since the
  // piece was made (DocStore::written_since), and made anew otherwise.
  CacheSnapshot(uint64_t generation, CacheSnapshot& earlier) TARN_EXCLUDES(earlier.mu_);
  CacheSnapshot(const CacheSnapshot&) = delete;
  CacheSnapshot& operator=(const CacheSnapshot&) = delete;

  uint64_t generation() const { return generation_; }

  // Each builds its piece on first use. The references stay valid while the
  // snapshot lives.
  const IdPositions& ids(const CollectionState& s) TARN_EXCLUDES(mu_);
  const ColumnVectors& column(const CollectionState& s, std::string_view name) TARN_EXCLUDES(mu_);
  // The stored graph of column `name`, read from `graph` (the column's own
  // stored value). Null when it does not decode.
  const GraphData* graph(const CollectionState& s, std::string_view name,
                         const model::JsonValue& graph) TARN_EXCLUDES(mu_);
  const IvfData& ivf(const CollectionState& s, std::string_view name,
                     const model::JsonValue* centroids, const model::JsonValue* postings)
      TARN_EXCLUDES(mu_);
  // The stored lists of column `name` (`data`, from ivf() above, with
  // postings) translated to rows, kept beside them: made once per build of
  // the lists and brought forward with them (IvfRows::follow).
  const IvfRows& ivf_rows(const CollectionState& s, std::string_view name, const IvfData& data)
      TARN_EXCLUDES(mu_);
  // Positions, in list order, of the documents with a decodable vector in
  // column `name` whose id the DiskANN index `index` does not hold (written
  // after the file was built) or that changed after the column's index was
  // built. Kept per column and index (its serial).
  const std::vector<uint64_t>& diskann_unheld(const CollectionState& s, std::string_view name,
                                              const diskann::DiskAnnIndex& index)
      TARN_EXCLUDES(mu_);
  // The document position of each node of a DiskANN index: the last
  // document of its id with a decodable vector in the column, or NO_POS.
  struct NodePositions {
    std::vector<uint64_t> with_id;  // the nodes whose ids the file holds
    uint64_t rest = NO_POS;         // every later node (its id reads as "")
    uint64_t of(uint64_t node) const { return node < with_id.size() ? with_id[node] : rest; }
  };
  // Kept per column and index (its serial).
  const NodePositions& diskann_positions(const CollectionState& s, std::string_view name,
                                         const diskann::DiskAnnIndex& index) TARN_EXCLUDES(mu_);
  // The documents that pass the filter text `text` (with no exact-match
  // map), for which passes(pos) tells whether the document at `pos` passes
  // it: tested on every document on first use, or, for a text an earlier
  // snapshot kept, on the documents written since alone
  // (AllowSet::follow). The tests run without the snapshot's lock, so
  // other queries go on meanwhile (two first uses may both make it; the
  // last made serves). At most FILTERS_KEPT texts are kept: one more clears
  // them, so a stream of different texts holds bounded memory.
  static constexpr size_t FILTERS_KEPT = 32;
  std::shared_ptr<const AllowSet> filtered(const CollectionState& s, const std::string& text,
                                           const std::function<bool(uint64_t)>& passes)
      TARN_EXCLUDES(mu_);

 private:
  const IdPositions& ids_locked(const CollectionState& s) TARN_REQUIRES(mu_);
  const ColumnVectors& column_locked(const CollectionState& s, std::string_view name)
      TARN_REQUIRES(mu_);

  // A piece and the generation it describes: an older one is followed to
  // this snapshot's generation (or made anew) before it is read.
  template <class T>
  struct Piece {
    std::shared_ptr<const T> value;
    uint64_t generation = 0;
    uint64_t serial = 0;  // of the DiskANN index, for its pieces
    uint64_t docs = 0;    // the number of documents at `generation`
  };

  const uint64_t generation_;
  concurrency::Mutex mu_;
  std::unique_ptr<IdPositions> ids_ TARN_GUARDED_BY(mu_);
  model::StringMap<Piece<ColumnVectors>> columns_ TARN_GUARDED_BY(mu_);
  model::StringMap<Piece<std::optional<GraphData>>> graphs_ TARN_GUARDED_BY(mu_);
  model::StringMap<Piece<IvfData>> ivfs_ TARN_GUARDED_BY(mu_);
  // The lists' rows, with the lists they were made from (whose build says
  // whether they can be followed) and the column's length then.
  struct RowsPiece {
    std::shared_ptr<const IvfRows> value;
    std::shared_ptr<const IvfData> from;
    uint64_t generation = 0;
    uint64_t dim = 0;
  };
  model::StringMap<RowsPiece> ivf_rows_ TARN_GUARDED_BY(mu_);
  model::StringMap<Piece<std::vector<uint64_t>>> diskann_unheld_ TARN_GUARDED_BY(mu_);
  model::StringMap<Piece<NodePositions>> diskann_positions_ TARN_GUARDED_BY(mu_);
  std::map<std::string, Piece<AllowSet>, std::less<>> filtered_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::engine::query

/*
 * Caches the structures that queries over one collection reuse: id-to-position tables, per-column
 * dense vector rows, parsed graph adjacency, IVF postings and their row copies, DiskANN leftovers
 * and node positions, and filter allow-sets. Each CacheSnapshot accessor takes mu_ and returns a
 * piece made at this snapshot's generation if it has one. Otherwise it tries to follow the earlier
 * piece, applying only the positions the store reports written since that piece's generation. It
 * falls back to a full build when following is refused or the store cannot list the writes.
 * IdPositions and ColumnVectors underlie the rest: graph, IVF and DiskANN pieces ask them where an
 * id's vector sits and whether it changed since the index build. "Unheld" lists name positions
 * with a dense vector that the index does not reach, or whose vector changed, so a search must
 * scan them directly.
 */
#include "engine/query/cache.h"

#include <algorithm>
#include <cassert>

#include "engine/collection_state.h"
#include "engine/diskann/reader.h"
#include "engine/doc_store.h"
#include "engine/query/graph_rows.h"

namespace tarn_core::engine::query {

using model::JsonValue;

namespace {

// The sorted, distinct positions of `written`.
std::vector<uint64_t> distinct(std::vector<uint64_t> written) {
  // Sorting then unique turns {5,2,5} into {2,5}; callers rely on ascending order for
  // set_difference and the merge in follow_unheld.
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  return written;
}

// `unheld` without the positions of `touched` (both ascending), plus those
// of them `unheld_now` picks (by index in `touched`), ascending.
template <class Pick>
std::vector<uint64_t> follow_unheld(std::span<const uint64_t> unheld,
                                    std::span<const uint64_t> touched, Pick&& unheld_now) {
  std::vector<uint64_t> out;
  out.reserve(unheld.size() + touched.size());
  // Unheld positions no write touched are kept as they are; touched ones are judged again one by
  // one, since a write can move a position into or out of the list.
  std::set_difference(unheld.begin(), unheld.end(), touched.begin(), touched.end(),
                      std::back_inserter(out));
  const size_t kept = out.size();
  for (size_t i = 0; i < touched.size(); ++i) {
    if (unheld_now(i)) out.push_back(touched[i]);
  }
  // Both halves are ascending (set_difference output, then touched order), so one merge restores
  // order: unheld {1,4,9}, touched {4,6}, picking only 6 gives {1,9,6}, merged to {1,6,9}.
  std::inplace_merge(out.begin(), out.begin() + static_cast<ptrdiff_t>(kept), out.end());
  return out;
}

}  // namespace

IdPositions IdPositions::build(const DocStore& store) {
  IdPositions out;
  out.store_ = &store;
  out.unique_ = store.ids_unique();
  // With unique ids each position is its id's first and last, so no tables are built and lookups
  // go straight to the store.
  if (out.unique_) return out;
  const auto& docs = store.docs();
  const size_t n = docs.size();
  out.first_of_.resize(n);
  out.next_same_.assign(n, NONE);
  out.last_.assign(n, NONE);
  // Positions rise through the loop, so last_[first] ends at the id's highest position and
  // next_same_ chains each position to the next one with the same id; ids a,b,a at 0,1,2 give
  // first_of_ {0,1,0}, last_[0]=2, next_same_[0]=2.
  for (size_t pos = 0; pos < n; ++pos) {
    // The id comes from the store's own document, so the find result is dereferenced without a
    // check; its position is the one first() reports.
    const uint32_t first = static_cast<uint32_t>(*store.find(docs[pos].id));
    out.first_of_[pos] = first;
    if (out.last_[first] != NONE) out.next_same_[out.last_[first]] = static_cast<uint32_t>(pos);
    out.last_[first] = static_cast<uint32_t>(pos);
  }
  return out;
}

// NO_POS when the store does not know the id.
uint64_t IdPositions::first(std::string_view id) const {
  const auto pos = store_->find(id);
  return pos ? *pos : NO_POS;
}

uint64_t IdPositions::last(std::string_view id) const {
  const uint64_t pos = first(id);
  // last_ is indexed by first position, so a repeated id resolves to its latest document.
  if (pos == NO_POS || unique_) return pos;
  return last_[pos];
}

// Gives each position a row pointer for column `name`: the store's dense row where present, else
// the document's own floats or a decoded copy. The schema dimension is used only when the store
// has no column, and a zero dimension is taken from the first extra vector met.
ColumnVectors ColumnVectors::build(const DocStore& store, const IdPositions& ids,
                                   std::string_view name, uint64_t schema_dim) {
  const auto& docs = store.docs();
  const size_t n = docs.size();
  ColumnVectors out;
  out.ids_ = &ids;
  const DenseColumn* held = store.dense_column(name);
  out.dim_ = held ? held->dim() : schema_dim;
  // What the store does not hold as a row: documents' own floats and
  // decoded forms, by position.
  struct Extra {
    uint64_t pos;
    const model::Dense* plain;  // the document's own floats, or
    model::Dense decoded;       // a decoded copy
  };
  std::vector<Extra> extras;
  for (size_t pos = 0; pos < n; ++pos) {
    // A store row wins; sparse vectors never become rows.
    if (held && held->row(pos) != nullptr) continue;
    const model::StoredVector* stored = docs[pos].vector(name);
    if (!stored || std::holds_alternative<model::Sparse>(*stored)) continue;
    if (const auto* plain = std::get_if<model::Dense>(stored)) {
      extras.push_back({pos, plain, {}});
    } else {
      // Any other non-sparse form is decoded to f32; the result is dereferenced, so such a form
      // must decode.
      extras.push_back({pos, nullptr, *docs[pos].decode_dense_f32(name)});
    }
    if (out.dim_ == 0) {
      const Extra& e = extras.back();
      out.dim_ = e.plain ? e.plain->size() : e.decoded.size();
    }
  }
  // With no extras the store's rows are used unchanged, which is the only form follow() can start
  // from.
  if (extras.empty() && held) {
    out.rows_ = held->rows();
    out.store_rows_ = true;
  } else {
    if (held) {
      out.merged_rows_.assign(held->rows().begin(), held->rows().end());
    } else {
      out.merged_rows_.assign(n, nullptr);
    }
    // Decoded vectors of the right length share one buffer, sized before any copy so the pointers
    // kept into it never move; three decoded rows at dim 4 take 12 floats.
    size_t decoded_rows = 0;
    for (const Extra& e : extras) {
      decoded_rows += !e.plain && e.decoded.size() == out.dim_ ? 1 : 0;
    }
    if (decoded_rows > 0) out.decoded_ = std::make_unique<float[]>(decoded_rows * out.dim_);
    float* next = out.decoded_.get();
    for (Extra& e : extras) {
      const size_t len = e.plain ? e.plain->size() : e.decoded.size();
      if (len == out.dim_) {
        if (e.plain) {
          out.merged_rows_[e.pos] = e.plain->data();
        } else {
          std::copy(e.decoded.begin(), e.decoded.end(), next);
          out.merged_rows_[e.pos] = next;
          next += out.dim_;
        }
        continue;
      }
      // Vectors of another length get no row; they are kept by position in odd_ as spans over the
      // document's floats or over a moved decoded copy in decoded_odd_.
      out.odd_positions_.push_back(e.pos);
      if (e.plain) {
        out.odd_.emplace(e.pos, std::span<const float>(e.plain->data(), e.plain->size()));
      } else {
        out.decoded_odd_.push_back(std::move(e.decoded));
        const model::Dense& d = out.decoded_odd_.back();
        out.odd_.emplace(e.pos, std::span<const float>(d.data(), d.size()));
      }
    }
    out.rows_ = out.merged_rows_;
  }
  // An empty vector of length dim() 0 is a row of nothing: mark it present.
  if (out.dim_ == 0) {
    // A static float gives a fixed non-null address, since an empty vector's data() can be null
    // and would read as a missing row.
    static const float NOTHING = 0.0f;
    for (const Extra& e : extras) {
      const size_t len = e.plain ? e.plain->size() : e.decoded.size();
      if (len == 0) out.merged_rows_[e.pos] = &NOTHING;
    }
  }
  // True only when no position lacks a row.
  out.all_rows_ = std::find(out.rows_.begin(), out.rows_.end(), nullptr) == out.rows_.end();
  for (size_t pos = 0; pos < n && out.first_dense_ == NO_POS; ++pos) {
    if (out.has_dense(pos)) out.first_dense_ = pos;
  }
  // For repeated ids, last_vec_ at an id's first position ends at the highest position of that id
  // with a dense vector, because positions rise in the loop; UINT32_MAX means none.
  if (!ids.ids_unique()) {
    out.last_vec_.assign(n, UINT32_MAX);
    for (size_t pos = 0; pos < n; ++pos) {
      if (out.has_dense(pos)) out.last_vec_[ids.first_of(pos)] = static_cast<uint32_t>(pos);
    }
  }
  // Nothing changed since the build costs no pass over the documents.
  const uint64_t built_at = store.index_built_at(name);
  if (store.vector_clock() > built_at) {
    for (size_t pos = 0; pos < n; ++pos) {
      // A position counts as changed when its vector was stamped after the index for `name` was
      // built and it still has a dense vector.
      if (store.vector_stamp(pos) > built_at && out.has_dense(pos)) out.changed_.push_back(pos);
    }
  }
  if (!out.changed_.empty()) {
    // One bit per position in 64-bit words: position 70 sets bit 6 of word 1.
    out.changed_bits_.assign((n + 63) / 64, 0);
    for (uint64_t pos : out.changed_) out.changed_bits_[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
  return out;
}

// Derives the column for a later generation from `before` by rechecking only written positions. It
// returns nullopt, asking for a full build, unless `before` used the store's rows as they were,
// ids are unique, and the store column still exists with the same dimension.
std::optional<ColumnVectors> ColumnVectors::follow(const ColumnVectors& before,
                                                   const DocStore& store, const IdPositions& ids,
                                                   std::string_view name,
                                                   std::span<const uint64_t> written) {
  const DenseColumn* held = store.dense_column(name);
  if (!before.store_rows_ || !ids.ids_unique() || !held || held->dim() != before.dim_) {
    return std::nullopt;
  }
  const auto& docs = store.docs();
  const size_t n = docs.size();
  const std::vector<uint64_t> touched = distinct({written.begin(), written.end()});
  bool all_written_rows = true;
  // A written position without a store row passes only when its document has no vector for `name`
  // or a sparse one; any other vector would need the merged form build() makes.
  for (uint64_t pos : touched) {
    if (held->row(pos) != nullptr) continue;
    all_written_rows = false;
    const model::StoredVector* stored = docs[pos].vector(name);
    // A vector the store keeps outside its rows (another length or form).
    if (stored && !std::holds_alternative<model::Sparse>(*stored)) return std::nullopt;
  }
  ColumnVectors out;
  out.ids_ = &ids;
  out.dim_ = before.dim_;
  out.rows_ = held->rows();
  out.store_rows_ = true;
  // If every row was present before and every written position has one, no row can have gone, so
  // the scan is skipped.
  out.all_rows_ = before.all_rows_ && all_written_rows
                      ? true
                      : std::find(out.rows_.begin(), out.rows_.end(), nullptr) == out.rows_.end();
  // While the old first dense position still has a vector, a new first can only be a lower written
  // position; otherwise the whole column is scanned.
  if (before.first_dense_ != NO_POS && out.has_dense(before.first_dense_)) {
    out.first_dense_ = before.first_dense_;
    for (uint64_t pos : touched) {
      if (pos < out.first_dense_ && out.has_dense(pos)) out.first_dense_ = pos;
    }
  } else {
    for (size_t pos = 0; pos < n && out.first_dense_ == NO_POS; ++pos) {
      if (out.has_dense(pos)) out.first_dense_ = pos;
    }
  }
  const uint64_t built_at = store.index_built_at(name);
  // changed_ stays ascending: untouched entries are kept and touched positions are judged again
  // against the build stamp.
  out.changed_ = follow_unheld(before.changed_, touched, [&](size_t i) {
    return store.vector_stamp(touched[i]) > built_at && out.has_dense(touched[i]);
  });
  if (!out.changed_.empty()) {
    out.changed_bits_.assign((n + 63) / 64, 0);
    for (uint64_t pos : out.changed_) out.changed_bits_[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
  return out;
}

// With unique ids a position holds its own vector or none; with repeated ids the answer is the
// highest position of the same id that has a vector, which can differ from pos.
uint64_t ColumnVectors::vec_pos_of(uint64_t pos) const {
  if (ids_->ids_unique()) return has_dense(pos) ? pos : NO_POS;
  const uint32_t last = last_vec_[ids_->first_of(pos)];
  return last == UINT32_MAX ? NO_POS : last;
}

uint64_t ColumnVectors::vec_pos_of_id(std::string_view id) const {
  const uint64_t pos = ids_->first(id);
  return pos == NO_POS ? NO_POS : vec_pos_of(pos);
}

// Copies the shared Core's fields into this GraphData's own fields; it must run after core is set,
// as build() does.
void GraphData::view_core() {
  const Core& c = *core;
  node_id = c.node_id;
  node_of = &c.node_of;
  adj = c.adj;
  list = c.list;
  is_adj_key = c.is_adj_key;
  entry_ids_nonempty = c.entry_ids_nonempty;
  entry_ids = c.entry_ids;
  entry_id = c.entry_id;
  vec_pos = c.vec_pos;
  doc_pos = c.doc_pos;
}

// Parses a graph with an object "adj" that maps ids to arrays of neighbor ids, plus optional
// "entry_ids" and "entry_id". It numbers the nodes and resolves each one to document and vector
// positions. It returns nullopt when graph or "adj" is not an object.
std::optional<GraphData> GraphData::build(const JsonValue& graph, std::span<const model::Doc> docs,
                                          const IdPositions& ids, const ColumnVectors& column,
                                          bool stored) {
  if (!graph.is_object()) return std::nullopt;
  auto adj_it = graph.find("adj");
  if (adj_it == graph.end() || !adj_it->is_object()) return std::nullopt;
  const JsonValue& adj = *adj_it;
  auto core = std::make_shared<Core>();
  Core& g = *core;
  // An id gets the next node number the first time it is seen and keeps it after; new nodes start
  // as non-keys.
  auto node = [&g](const std::string& id) -> uint32_t {
    auto [it, added] = g.node_of.try_emplace(id, static_cast<uint32_t>(g.node_id.size()));
    if (added) {
      g.node_id.push_back(id);
      g.is_adj_key.push_back(0);
    }
    return it->second;
  };
  // Keys first, so node numbers follow the stored key order.
  for (auto it = adj.begin(); it != adj.end(); ++it) g.is_adj_key[node(it.key())] = 1;
  // Non-array values and non-string neighbors are skipped, leaving empty lists; neighbors that are
  // not keys become new nodes numbered after the keys.
  std::vector<std::vector<uint32_t>> lists(g.node_id.size());
  for (auto it = adj.begin(); it != adj.end(); ++it) {
    if (!it->is_array()) continue;
    std::vector<uint32_t> list;
    for (const JsonValue& nb : *it) {
      if (nb.is_string()) list.push_back(node(nb.get_ref<const std::string&>()));
    }
    lists[g.node_of.at(it.key())] = std::move(list);
  }
  // The flag records a non-empty array even when none of its items is a string.
  if (auto e = graph.find("entry_ids"); e != graph.end() && e->is_array() && !e->empty()) {
    g.entry_ids_nonempty = true;
    for (const JsonValue& id : *e) {
      if (id.is_string()) g.entry_ids.push_back(node(id.get_ref<const std::string&>()));
    }
  }
  if (auto e = graph.find("entry_id"); e != graph.end() && e->is_string()) {
    g.entry_id = node(e->get_ref<const std::string&>());
  }
  const size_t nodes = g.node_id.size();
  // Neighbors and entries may have added nodes after lists was sized.
  lists.resize(nodes);
  g.vec_pos.assign(nodes, NO_POS);
  g.doc_pos.assign(nodes, NO_POS);
  g.has_row.assign(nodes, 0);
  // Held ids are marked at their first position.
  std::vector<uint8_t> held(docs.size(), 0);
  for (uint32_t n = 0; n < nodes; ++n) {
    // Nodes whose id no document has keep NO_POS and are dropped from every neighbor list below.
    const uint64_t first = ids.first(g.node_id[n]);
    if (first == NO_POS) continue;
    // vec_pos is where the id's vector sits and doc_pos is its latest document; with repeated ids
    // the two can differ.
    g.vec_pos[n] = column.vec_pos_of(first);
    g.doc_pos[n] = ids.last(g.node_id[n]);
    if (g.is_adj_key[n]) held[first] = 1;
    const uint64_t pos = g.vec_pos[n];
    // Rows go into 32-bit adjacency entries where NO_ROW means no row, so only positions below it
    // count as rows.
    g.has_row[n] = pos != NO_POS && pos < NO_ROW && column.rows()[pos] != nullptr;
  }
  g.list.resize(nodes);
  // Flattens the lists into adj with a [begin, end) range per node: if node 0 lists nodes 1 and 2
  // and node 2 has no document, adj gains one entry and list[0] is {0, 1}.
  for (uint32_t n = 0; n < nodes; ++n) {
    g.list[n].begin = static_cast<uint32_t>(g.adj.size());
    for (uint32_t nb : lists[n]) {
      if (g.vec_pos[nb] == NO_POS) continue;
      g.adj.push_back({nb, g.has_row[nb] ? static_cast<uint32_t>(g.vec_pos[nb]) : NO_ROW});
    }
    g.list[n].end = static_cast<uint32_t>(g.adj.size());
  }
  GraphData out;
  out.core = std::move(core);
  out.view_core();
  // Only a stored graph treats a changed vector as outside the graph; with stored false nothing
  // counts as changed.
  auto changed = [&](uint64_t pos) { return stored && pos != NO_POS && column.is_changed(pos); };
  out.held.resize(nodes);
  for (uint32_t n = 0; n < nodes; ++n) out.held[n] = g.is_adj_key[n] && !changed(g.doc_pos[n]);
  for (uint64_t pos = 0; pos < docs.size(); ++pos) {
    // Unheld positions have a dense vector and either an id that is not an "adj" key (judged at
    // the id's first position) or a vector that changed; a search must reach them outside the
    // graph.
    if (column.has_dense(pos) && (!held[ids.first_of(pos)] || changed(pos))) {
      out.unheld.push_back(pos);
    }
  }
  return out;
}

// Carries a graph to a later generation while sharing the same Core. Since the Core is shared with
// earlier snapshots, any write that would change a node's positions or row presence returns
// nullopt and forces a rebuild.
std::optional<GraphData> GraphData::follow(const GraphData& before,
                                           std::span<const model::Doc> docs, const IdPositions& ids,
                                           const ColumnVectors& column,
                                           std::span<const uint64_t> written) {
  // With repeated ids a write can move which document an id resolves to.
  if (!ids.ids_unique()) return std::nullopt;
  const Core& g = *before.core;
  GraphData out = before;
  const std::vector<uint64_t> touched = distinct({written.begin(), written.end()});
  // Whether the id of the document at `pos` is a key of "adj".
  std::vector<uint8_t> keyed(touched.size(), 0);
  for (size_t i = 0; i < touched.size(); ++i) {
    const uint64_t pos = touched[i];
    // A written document whose id names no node affects only unheld.
    auto it = g.node_of.find(docs[pos].id);
    if (it == g.node_of.end()) continue;
    const uint32_t n = it->second;
    const uint64_t vec = column.vec_pos_of(pos);
    const bool row = vec != NO_POS && vec < NO_ROW && column.rows()[vec] != nullptr;
    if (g.doc_pos[n] != pos || g.vec_pos[n] != vec || g.has_row[n] != row) return std::nullopt;
    keyed[i] = g.is_adj_key[n];
    out.held[n] = g.is_adj_key[n] && !column.is_changed(pos);
    // The copy of the rows still holds the node's vector from before.
    if (out.rows_copy) {
      // stale is sized on first use and is copied from before, so it keeps marks from earlier
      // follows; bit n flags node n.
      if (out.stale.empty()) out.stale.assign((g.node_id.size() + 63) / 64, 0);
      out.stale[n >> 6] |= uint64_t{1} << (n & 63);
    }
  }
  // The written documents leave `unheld` and come back where they belong.
  out.unheld = follow_unheld(before.unheld, touched, [&](size_t i) {
    return column.has_dense(touched[i]) && (!keyed[i] || column.is_changed(touched[i]));
  });
  return out;
}

namespace {

// Returns nullopt unless v is a non-empty array of arrays of numbers; numbers are narrowed to
// float and centroid lengths are not compared.
std::optional<std::vector<model::Dense>> parse_centroids_json(const JsonValue* v) {
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<model::Dense> out;
  out.reserve(v->size());
  for (const JsonValue& c : *v) {
    if (!c.is_array()) return std::nullopt;
    model::Dense d;
    d.reserve(c.size());
    for (const JsonValue& x : c) {
      if (!x.is_number()) return std::nullopt;
      d.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Builds IVF data from JSON centroids and postings (an array of arrays of id strings), resolving
// each id to its latest document. Postings of any other shape are dropped whole, which also leaves
// unheld empty. Centroids are kept on their own.
IvfData IvfData::build(const JsonValue* centroids, const JsonValue* postings,
                       std::span<const model::Doc> docs, const IdPositions& ids,
                       const ColumnVectors& column, bool stored) {
  IvfData out;
  if (auto parsed = parse_centroids_json(centroids)) {
    out.centroids = std::make_shared<const std::vector<model::Dense>>(std::move(*parsed));
  }
  std::optional<std::vector<std::vector<Entry>>> decoded;
  if (postings && postings->is_array()) {
    std::vector<std::vector<Entry>> lists;
    lists.reserve(postings->size());
    bool ok = true;
    for (const JsonValue& list : *postings) {
      if (!list.is_array()) {
        ok = false;
        break;
      }
      std::vector<Entry> entries;
      entries.reserve(list.size());
      for (const JsonValue& id : list) {
        if (!id.is_string()) {
          ok = false;
          break;
        }
        const std::string& s = id.get_ref<const std::string&>();
        // ids.last gives NO_POS for an id no document has.
        entries.push_back({s, ids.last(s)});
      }
      if (!ok) break;
      lists.push_back(std::move(entries));
    }
    if (ok) decoded = std::move(lists);
  }
  if (decoded) {
    // An id is held when a list names it; its documents are those of its
    // first position.
    std::vector<uint8_t> held(docs.size(), 0);
    for (const auto& list : *decoded) {
      for (const Entry& e : list) {
        if (e.doc_pos != NO_POS) held[ids.first_of(e.doc_pos)] = 1;
      }
    }
    // Places map each position to its list and index so that follow() can patch single entries.
    // They are kept only when stored is set, ids are unique and no document is listed twice.
    if (stored && ids.ids_unique()) {
      auto places = std::make_shared<Places>();
      places->of_pos.resize(docs.size());
      bool once = true;  // no document is named twice
      for (uint32_t l = 0; l < decoded->size() && once; ++l) {
        const auto& list = (*decoded)[l];
        for (uint32_t i = 0; i < list.size() && once; ++i) {
          const uint64_t pos = list[i].doc_pos;
          if (pos == NO_POS) {
            places->unresolved.insert(list[i].id);
            continue;
          }
          // A position already placed ends both loops and drops places; unknown ids go to
          // unresolved so a later document with that id can be caught.
          once = places->of_pos[pos].list == NO_ENTRY;
          places->of_pos[pos] = {l, i};
        }
      }
      if (once) out.places_ = std::move(places);
    }
    auto changed = [&](uint64_t pos) { return stored && column.is_changed(pos); };
    for (uint64_t pos = 0; pos < docs.size(); ++pos) {
      if (column.has_dense(pos) && (!held[ids.first_of(pos)] || changed(pos))) {
        out.unheld.push_back(pos);
      }
    }
    // A changed document is a candidate through `unheld` only.
    for (auto& list : *decoded) {
      for (Entry& e : list) {
        if (e.doc_pos != NO_POS && changed(e.doc_pos)) e.doc_pos = NO_POS;
      }
    }
    // Each list sits behind its own shared pointer so follow() can copy only the lists it changes.
    auto lists = std::make_shared<Lists>();
    lists->lists_.reserve(decoded->size());
    for (auto& list : *decoded) {
      lists->lists_.push_back(std::make_shared<const std::vector<Entry>>(std::move(list)));
    }
    out.postings = std::move(lists);
  }
  return out;
}

// Carries IVF data to a later generation by patching only the entries of written documents; it
// returns nullopt, asking for a rebuild, when places were not kept or ids repeat.
std::optional<IvfData> IvfData::follow(const IvfData& before, std::span<const model::Doc> docs,
                                       const IdPositions& ids, const ColumnVectors& column,
                                       std::span<const uint64_t> written) {
  // Without postings nothing here depends on the documents, so the old data stands.
  if (!before.postings) return before;
  if (!before.places_ || !ids.ids_unique()) return std::nullopt;
  const Places& places = *before.places_;
  const std::vector<uint64_t> touched = distinct({written.begin(), written.end()});
  IvfData out = before;
  std::shared_ptr<Lists> copied;  // made on the first entry to change
  // The lists copied so far, to be written to, by list.
  std::unordered_map<uint32_t, std::vector<Entry>*> own;
  std::vector<uint8_t> listed(touched.size(), 0);
  for (size_t i = 0; i < touched.size(); ++i) {
    const uint64_t pos = touched[i];
    if (pos >= places.of_pos.size()) {
      // Written after the build: the lists hold its id only if it came back.
      if (places.unresolved.contains(docs[pos].id)) return std::nullopt;
      continue;
    }
    const Place at = places.of_pos[pos];
    if (at.list == NO_ENTRY) continue;
    listed[i] = 1;
    // As in build(), an entry holds its position while the vector is unchanged since the build,
    // and NO_POS once it has changed.
    const uint64_t now = column.is_changed(pos) ? NO_POS : pos;
    if ((*out.postings)[at.list][at.index].doc_pos == now) continue;
    // Copy-on-write: the outer Lists is copied once per call, still sharing every list, and each
    // list that changes is copied once and recorded in own; two writes into list 3 copy it once.
    if (!copied) {
      copied = std::make_shared<Lists>(*before.postings);
      out.postings = copied;
    }
    auto [list, added] = own.try_emplace(at.list, nullptr);
    if (added) {
      auto fresh = std::make_shared<std::vector<Entry>>((*before.postings)[at.list]);
      list->second = fresh.get();
      copied->lists_[at.list] = std::move(fresh);
    }
    (*list->second)[at.index].doc_pos = now;
  }
  // Written positions in no list, or with a changed vector, join unheld when they have a dense
  // vector.
  out.unheld = follow_unheld(before.unheld, touched, [&](size_t i) {
    return column.has_dense(touched[i]) && (!listed[i] || column.is_changed(touched[i]));
  });
  return out;
}

// Needs places, so it only works on data built with stored set and unique ids; positions with no
// place or beyond the build are skipped, and list indices come back sorted and distinct.
std::vector<size_t> IvfData::lists_of(std::span<const uint64_t> positions) const {
  assert(places_ != nullptr);
  std::vector<size_t> out;
  for (uint64_t pos : positions) {
    if (pos < places_->of_pos.size() && places_->of_pos[pos].list != NO_ENTRY) {
      out.push_back(places_->of_pos[pos].list);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Starts a snapshot for a new generation from an earlier one, sharing each cached piece. The
// pieces keep their old generation, so the first use here follows or rebuilds them. ids_ is not
// copied and is built again on demand.
CacheSnapshot::CacheSnapshot(uint64_t generation, CacheSnapshot& earlier)
    : generation_(generation) {
  concurrency::MutexLock lock(mu_);
  concurrency::MutexLock lock_earlier(earlier.mu_);
  columns_ = earlier.columns_;
  graphs_ = earlier.graphs_;
  ivfs_ = earlier.ivfs_;
  ivf_rows_ = earlier.ivf_rows_;
  diskann_unheld_ = earlier.diskann_unheld_;
  diskann_positions_ = earlier.diskann_positions_;
  filtered_ = earlier.filtered_;
}

// Callers hold mu_; the table is built on first use and kept for the life of the snapshot.
const IdPositions& CacheSnapshot::ids_locked(const CollectionState& s) {
  if (!ids_) ids_ = std::make_unique<IdPositions>(IdPositions::build(s.store));
  return *ids_;
}

// Returns the cached column when it was made at this generation. Otherwise it follows the earlier
// piece over the writes since it, if the store can list them, and builds anew when it cannot or
// follow refuses.
const ColumnVectors& CacheSnapshot::column_locked(const CollectionState& s, std::string_view name) {
  auto it = columns_.find(name);
  if (it != columns_.end() && it->second.generation == generation_) return *it->second.value;
  const IdPositions& ids = ids_locked(s);
  std::shared_ptr<const ColumnVectors> made;
  if (it != columns_.end()) {
    if (auto written = s.store.written_since(it->second.generation)) {
      if (auto followed = ColumnVectors::follow(*it->second.value, s.store, ids, name, *written)) {
        made = std::make_shared<const ColumnVectors>(std::move(*followed));
      }
    }
  }
  if (!made) {
    // The schema's dimension for `name`, or 0 when the schema lists none, in which case build()
    // takes it from the data.
    uint64_t dim = 0;
    for (const auto& v : s.schema.vectors) {
      if (v.name == name) {
        dim = v.dimension;
        break;
      }
    }
    made = std::make_shared<const ColumnVectors>(ColumnVectors::build(s.store, ids, name, dim));
  }
  Piece<ColumnVectors>& piece = columns_[std::string(name)];
  // A piece records its value, its generation, an index serial (0 where none applies) and the
  // store size.
  piece = {std::move(made), generation_, 0, s.store.size()};
  return *piece.value;
}

// The public forms take mu_ and defer to the _locked forms, which other accessors call while
// already holding it.
const IdPositions& CacheSnapshot::ids(const CollectionState& s) {
  concurrency::MutexLock lock(mu_);
  return ids_locked(s);
}

const ColumnVectors& CacheSnapshot::column(const CollectionState& s, std::string_view name) {
  concurrency::MutexLock lock(mu_);
  return column_locked(s, name);
}

// Returns this generation's graph for `name`, or nullptr when the graph does not parse; a stored
// absence is kept as it is while the store can list the writes since.
const GraphData* CacheSnapshot::graph(const CollectionState& s, std::string_view name,
                                      const JsonValue& graph) {
  concurrency::MutexLock lock(mu_);
  auto it = graphs_.find(name);
  if (it == graphs_.end() || it->second.generation != generation_) {
    const IdPositions& ids = ids_locked(s);
    const ColumnVectors& column = column_locked(s, name);
    std::shared_ptr<const std::optional<GraphData>> made;
    if (it != graphs_.end()) {
      if (auto written = s.store.written_since(it->second.generation)) {
        const std::optional<GraphData>& before = *it->second.value;
        if (!before) {
          made = it->second.value;  // the same stored value, so still no graph
        } else if (auto followed =
                       GraphData::follow(*before, s.store.docs(), ids, column, *written)) {
          made = std::make_shared<const std::optional<GraphData>>(std::move(followed));
        }
      }
    }
    if (!made) {
      std::optional<GraphData> built = GraphData::build(graph, s.store.docs(), ids, column, true);
      // The walk's copy of the rows (graph_rows.h), made once per build.
      if (built) built->rows_copy = GraphRows::build(*built, column, GraphRows::Want::BY_SIZE);
      made = std::make_shared<const std::optional<GraphData>>(std::move(built));
    }
    Piece<std::optional<GraphData>>& piece = graphs_[std::string(name)];
    piece = {std::move(made), generation_, 0, s.store.size()};
    return *piece.value ? &**piece.value : nullptr;
  }
  return *it->second.value ? &**it->second.value : nullptr;
}

// Uses the same follow-or-build pattern as column_locked; the IVF data rests on this generation's
// ids and column.
const IvfData& CacheSnapshot::ivf(const CollectionState& s, std::string_view name,
                                  const JsonValue* centroids, const JsonValue* postings) {
  concurrency::MutexLock lock(mu_);
  auto it = ivfs_.find(name);
  if (it != ivfs_.end() && it->second.generation == generation_) return *it->second.value;
  const IdPositions& ids = ids_locked(s);
  const ColumnVectors& column = column_locked(s, name);
  std::shared_ptr<const IvfData> made;
  if (it != ivfs_.end()) {
    if (auto written = s.store.written_since(it->second.generation)) {
      if (auto followed =
              IvfData::follow(*it->second.value, s.store.docs(), ids, column, *written)) {
        made = std::make_shared<const IvfData>(std::move(*followed));
      }
    }
  }
  if (!made) {
    made = std::make_shared<const IvfData>(
        IvfData::build(centroids, postings, s.store.docs(), ids, column, true));
  }
  Piece<IvfData>& piece = ivfs_[std::string(name)];
  piece = {std::move(made), generation_, 0, s.store.size()};
  return *piece.value;
}

// Must be called after ivf() for the same name at this generation: it reads that piece so the new
// rows piece keeps its source IvfData alive.
const IvfRows& CacheSnapshot::ivf_rows(const CollectionState& s, std::string_view name,
                                       const IvfData& data) {
  concurrency::MutexLock lock(mu_);
  auto it = ivf_rows_.find(name);
  if (it != ivf_rows_.end() && it->second.generation == generation_) return *it->second.value;
  const ColumnVectors& column = column_locked(s, name);
  // `data` is this generation's piece of ivf() above.
  std::shared_ptr<const IvfData> from = ivfs_.find(name)->second.value;
  assert(from.get() == &data);
  std::shared_ptr<const IvfRows> made;
  // Rows are patched only when the dimension is unchanged and `data` comes from the same build as
  // the rows' source; redo lists every list holding a written position.
  if (it != ivf_rows_.end() && it->second.dim == column.dim() &&
      data.same_build(*it->second.from)) {
    // Only the lists holding a document written since can differ.
    if (auto written = s.store.written_since(it->second.generation)) {
      const std::vector<size_t> redo = data.lists_of(distinct(std::move(*written)));
      if (auto followed = IvfRows::follow(*it->second.value, data, column, redo)) {
        made = std::make_shared<const IvfRows>(std::move(*followed));
      }
    }
  }
  if (!made) made = std::make_shared<const IvfRows>(IvfRows::build(data, column, true));
  RowsPiece& piece = ivf_rows_[std::string(name)];
  piece = {std::move(made), std::move(from), generation_, column.dim()};
  return *piece.value;
}

// Positions a DiskANN search must scan beside the index: those with a dense vector whose id the
// index lacks, or whose vector changed. The piece is keyed by the index serial, so a different
// index forces a full scan.
const std::vector<uint64_t>& CacheSnapshot::diskann_unheld(const CollectionState& s,
                                                           std::string_view name,
                                                           const diskann::DiskAnnIndex& index) {
  concurrency::MutexLock lock(mu_);
  auto it = diskann_unheld_.find(name);
  const bool same_index = it != diskann_unheld_.end() && it->second.serial == index.serial();
  if (same_index && it->second.generation == generation_) return *it->second.value;
  const ColumnVectors& column = column_locked(s, name);
  const std::span<const model::Doc> docs = s.store.docs();
  auto unheld_now = [&](uint64_t pos) {
    return column.has_dense(pos) && (!index.contains_id(docs[pos].id) || column.is_changed(pos));
  };
  std::vector<uint64_t> out;
  std::optional<std::vector<uint64_t>> written;
  // Writes since are asked for only for the same index; otherwise every position is judged.
  if (same_index) written = s.store.written_since(it->second.generation);
  if (written) {
    const std::vector<uint64_t> touched = distinct(std::move(*written));
    out =
        follow_unheld(*it->second.value, touched, [&](size_t i) { return unheld_now(touched[i]); });
  } else {
    for (uint64_t pos = 0; pos < docs.size(); ++pos) {
      if (unheld_now(pos)) out.push_back(pos);
    }
  }
  Piece<std::vector<uint64_t>>& piece = diskann_unheld_[std::string(name)];
  piece = {std::make_shared<const std::vector<uint64_t>>(std::move(out)), generation_,
           index.serial(), s.store.size()};
  return *piece.value;
}

// Maps each DiskANN node that has an id in the file to the vector position of that id, NO_POS
// where none exists.
const CacheSnapshot::NodePositions& CacheSnapshot::diskann_positions(
    const CollectionState& s, std::string_view name, const diskann::DiskAnnIndex& index) {
  concurrency::MutexLock lock(mu_);
  auto it = diskann_positions_.find(name);
  const bool same_index = it != diskann_positions_.end() && it->second.serial == index.serial();
  if (same_index && it->second.generation == generation_) return *it->second.value;
  const IdPositions& ids = ids_locked(s);
  const ColumnVectors& column = column_locked(s, name);
  std::shared_ptr<const NodePositions> made;
  // Writes in place keep every node's document (DocStore::written_since
  // keeps no write that gave or took a row). A document appended since
  // resolves a node only when the file holds its id, and then it is new
  // since the build: the road passes over its node either way. With
  // repeated ids an appended document can take over an id's node.
  if (same_index && ids.ids_unique() && s.store.written_since(it->second.generation)) {
    made = it->second.value;
  }
  if (!made) {
    // Sized by the ids the file holds, not by the header's node count.
    const uint64_t nodes = std::min(index.num_nodes(), index.ids_in_file());
    auto out = std::make_shared<NodePositions>();
    out->with_id.reserve(static_cast<size_t>(nodes));
    for (uint64_t node = 0; node < nodes; ++node) {
      out->with_id.push_back(column.vec_pos_of_id(index.id(node)));
    }
    out->rest = column.vec_pos_of_id("");
    made = std::move(out);
  }
  Piece<NodePositions>& piece = diskann_positions_[std::string(name)];
  piece = {std::move(made), generation_, index.serial(), s.store.size()};
  return *piece.value;
}

// Returns the set of positions that pass the filter `text`. The lock is released while passes
// runs, so two callers may build the same set and the later one is kept.
std::shared_ptr<const AllowSet> CacheSnapshot::filtered(
    const CollectionState& s, const std::string& text,
    const std::function<bool(uint64_t)>& passes) {
  std::shared_ptr<const AllowSet> before;
  uint64_t before_generation = 0;
  {
    concurrency::MutexLock lock(mu_);
    auto it = filtered_.find(text);
    if (it != filtered_.end()) {
      if (it->second.generation == generation_) return it->second.value;
      before = it->second.value;
      before_generation = it->second.generation;
    }
  }
  std::shared_ptr<const AllowSet> made;
  // With a set from an earlier generation and a list of writes, only the touched positions go to
  // AllowSet::follow; otherwise every position goes through select.
  if (before) {
    if (auto written = s.store.written_since(before_generation)) {
      const std::vector<uint64_t> touched = distinct(std::move(*written));
      made = std::make_shared<const AllowSet>(
          AllowSet::follow(*before, s.store.size(), touched, passes));
    }
  }
  if (!made) {
    made = std::make_shared<const AllowSet>(AllowSet::select(s.store.size(), nullptr, passes));
  }
  concurrency::MutexLock lock(mu_);
  auto it = filtered_.find(text);
  // Adding a new text while FILTERS_KEPT sets are kept first empties the whole map, so the cache
  // never holds more than that many.
  if (it == filtered_.end() && filtered_.size() >= FILTERS_KEPT) filtered_.clear();
  Piece<AllowSet>& piece = filtered_[text];
  piece = {std::move(made), generation_, 0, s.store.size()};
  return piece.value;
}

}  // namespace tarn_core::engine::query

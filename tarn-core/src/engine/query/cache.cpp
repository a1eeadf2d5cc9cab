#include "engine/query/cache.h"

#include <algorithm>

#include "engine/collection_state.h"
#include "engine/diskann/reader.h"
#include "engine/doc_store.h"

namespace tarn_core::engine::query {

using model::JsonValue;

IdPositions IdPositions::build(const DocStore& store) {
  IdPositions out;
  out.store_ = &store;
  out.unique_ = store.ids_unique();
  if (out.unique_) return out;
  const auto& docs = store.docs();
  const size_t n = docs.size();
  out.first_of_.resize(n);
  out.next_same_.assign(n, NONE);
  out.last_.assign(n, NONE);
  for (size_t pos = 0; pos < n; ++pos) {
    const uint32_t first = static_cast<uint32_t>(*store.find(docs[pos].id));
    out.first_of_[pos] = first;
    if (out.last_[first] != NONE) out.next_same_[out.last_[first]] = static_cast<uint32_t>(pos);
    out.last_[first] = static_cast<uint32_t>(pos);
  }
  return out;
}

uint64_t IdPositions::first(std::string_view id) const {
  const auto pos = store_->find(id);
  return pos ? *pos : NO_POS;
}

uint64_t IdPositions::last(std::string_view id) const {
  const uint64_t pos = first(id);
  if (pos == NO_POS || unique_) return pos;
  return last_[pos];
}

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
    if (held && held->row(pos) != nullptr) continue;
    const model::StoredVector* stored = docs[pos].vector(name);
    if (!stored || std::holds_alternative<model::Sparse>(*stored)) continue;
    if (const auto* plain = std::get_if<model::Dense>(stored)) {
      extras.push_back({pos, plain, {}});
    } else {
      extras.push_back({pos, nullptr, *docs[pos].decode_dense_f32(name)});
    }
    if (out.dim_ == 0) {
      const Extra& e = extras.back();
      out.dim_ = e.plain ? e.plain->size() : e.decoded.size();
    }
  }
  if (extras.empty() && held) {
    out.rows_ = held->rows();
  } else {
    if (held) {
      out.merged_rows_.assign(held->rows().begin(), held->rows().end());
    } else {
      out.merged_rows_.assign(n, nullptr);
    }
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
    static const float NOTHING = 0.0f;
    for (const Extra& e : extras) {
      const size_t len = e.plain ? e.plain->size() : e.decoded.size();
      if (len == 0) out.merged_rows_[e.pos] = &NOTHING;
    }
  }
  out.all_rows_ = std::find(out.rows_.begin(), out.rows_.end(), nullptr) == out.rows_.end();
  for (size_t pos = 0; pos < n && out.first_dense_ == NO_POS; ++pos) {
    if (out.has_dense(pos)) out.first_dense_ = pos;
  }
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
      if (store.vector_stamp(pos) > built_at && out.has_dense(pos)) out.changed_.push_back(pos);
    }
  }
  if (!out.changed_.empty()) {
    out.changed_bits_.assign((n + 63) / 64, 0);
    for (uint64_t pos : out.changed_) out.changed_bits_[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
  return out;
}

uint64_t ColumnVectors::vec_pos_of(uint64_t pos) const {
  if (ids_->ids_unique()) return has_dense(pos) ? pos : NO_POS;
  const uint32_t last = last_vec_[ids_->first_of(pos)];
  return last == UINT32_MAX ? NO_POS : last;
}

uint64_t ColumnVectors::vec_pos_of_id(std::string_view id) const {
  const uint64_t pos = ids_->first(id);
  return pos == NO_POS ? NO_POS : vec_pos_of(pos);
}

std::optional<GraphData> GraphData::build(const JsonValue& graph, std::span<const model::Doc> docs,
                                          const IdPositions& ids, const ColumnVectors& column,
                                          bool stored) {
  if (!graph.is_object()) return std::nullopt;
  auto adj_it = graph.find("adj");
  if (adj_it == graph.end() || !adj_it->is_object()) return std::nullopt;
  const JsonValue& adj = *adj_it;
  GraphData g;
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
  std::vector<std::vector<uint32_t>> lists(g.node_id.size());
  for (auto it = adj.begin(); it != adj.end(); ++it) {
    if (!it->is_array()) continue;
    std::vector<uint32_t> list;
    for (const JsonValue& nb : *it) {
      if (nb.is_string()) list.push_back(node(nb.get_ref<const std::string&>()));
    }
    lists[g.node_of.at(it.key())] = std::move(list);
  }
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
  lists.resize(nodes);
  g.vec_pos.assign(nodes, NO_POS);
  g.doc_pos.assign(nodes, NO_POS);
  // Held ids are marked at their first position.
  std::vector<uint8_t> held(docs.size(), 0);
  for (uint32_t n = 0; n < nodes; ++n) {
    const uint64_t first = ids.first(g.node_id[n]);
    if (first == NO_POS) continue;
    g.vec_pos[n] = column.vec_pos_of(first);
    g.doc_pos[n] = ids.last(g.node_id[n]);
    if (g.is_adj_key[n]) held[first] = 1;
  }
  g.list.resize(nodes);
  for (uint32_t n = 0; n < nodes; ++n) {
    g.list[n].begin = static_cast<uint32_t>(g.adj.size());
    for (uint32_t nb : lists[n]) {
      if (g.vec_pos[nb] == NO_POS) continue;
      const uint64_t pos = g.vec_pos[nb];
      const bool indexed = pos < NO_ROW && column.rows()[pos] != nullptr;
      g.adj.push_back({nb, indexed ? static_cast<uint32_t>(pos) : NO_ROW});
    }
    g.list[n].end = static_cast<uint32_t>(g.adj.size());
  }
  auto changed = [&](uint64_t pos) { return stored && pos != NO_POS && column.is_changed(pos); };
  g.held.resize(nodes);
  for (uint32_t n = 0; n < nodes; ++n) g.held[n] = g.is_adj_key[n] && !changed(g.doc_pos[n]);
  for (uint64_t pos = 0; pos < docs.size(); ++pos) {
    if (column.has_dense(pos) && (!held[ids.first_of(pos)] || changed(pos))) {
      g.unheld.push_back(pos);
    }
  }
  return g;
}

namespace {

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

IvfData IvfData::build(const JsonValue* centroids, const JsonValue* postings,
                       std::span<const model::Doc> docs, const IdPositions& ids,
                       const ColumnVectors& column, bool stored) {
  IvfData out;
  out.centroids = parse_centroids_json(centroids);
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
        entries.push_back({s, ids.last(s)});
      }
      if (!ok) break;
      lists.push_back(std::move(entries));
    }
    if (ok) out.postings = std::move(lists);
  }
  if (out.postings) {
    // An id is held when a list names it; its documents are those of its
    // first position.
    std::vector<uint8_t> held(docs.size(), 0);
    for (const auto& list : *out.postings) {
      for (const Entry& e : list) {
        if (e.doc_pos != NO_POS) held[ids.first_of(e.doc_pos)] = 1;
      }
    }
    auto changed = [&](uint64_t pos) { return stored && column.is_changed(pos); };
    for (uint64_t pos = 0; pos < docs.size(); ++pos) {
      if (column.has_dense(pos) && (!held[ids.first_of(pos)] || changed(pos))) {
        out.unheld.push_back(pos);
      }
    }
    // A changed document is a candidate through `unheld` only.
    for (auto& list : *out.postings) {
      for (Entry& e : list) {
        if (e.doc_pos != NO_POS && changed(e.doc_pos)) e.doc_pos = NO_POS;
      }
    }
  }
  return out;
}

const IdPositions& CacheSnapshot::ids_locked(const CollectionState& s) {
  if (!ids_) ids_ = std::make_unique<IdPositions>(IdPositions::build(s.store));
  return *ids_;
}

const ColumnVectors& CacheSnapshot::column_locked(const CollectionState& s, std::string_view name) {
  auto it = columns_.find(name);
  if (it != columns_.end()) return *it->second;
  uint64_t dim = 0;
  for (const auto& v : s.schema.vectors) {
    if (v.name == name) {
      dim = v.dimension;
      break;
    }
  }
  auto built =
      std::make_unique<ColumnVectors>(ColumnVectors::build(s.store, ids_locked(s), name, dim));
  return *columns_.emplace(std::string(name), std::move(built)).first->second;
}

const IdPositions& CacheSnapshot::ids(const CollectionState& s) {
  concurrency::MutexLock lock(mu_);
  return ids_locked(s);
}

const ColumnVectors& CacheSnapshot::column(const CollectionState& s, std::string_view name) {
  concurrency::MutexLock lock(mu_);
  return column_locked(s, name);
}

const GraphData* CacheSnapshot::graph(const CollectionState& s, std::string_view name,
                                      const JsonValue& graph) {
  concurrency::MutexLock lock(mu_);
  auto it = graphs_.find(name);
  if (it == graphs_.end()) {
    auto built = std::make_unique<std::optional<GraphData>>(
        GraphData::build(graph, s.store.docs(), ids_locked(s), column_locked(s, name), true));
    it = graphs_.emplace(std::string(name), std::move(built)).first;
  }
  return *it->second ? &**it->second : nullptr;
}

const IvfData& CacheSnapshot::ivf(const CollectionState& s, std::string_view name,
                                  const JsonValue* centroids, const JsonValue* postings) {
  concurrency::MutexLock lock(mu_);
  auto it = ivfs_.find(name);
  if (it == ivfs_.end()) {
    auto built = std::make_unique<IvfData>(IvfData::build(
        centroids, postings, s.store.docs(), ids_locked(s), column_locked(s, name), true));
    it = ivfs_.emplace(std::string(name), std::move(built)).first;
  }
  return *it->second;
}

const IvfRows& CacheSnapshot::ivf_rows(const CollectionState& s, std::string_view name,
                                       const IvfData& data) {
  concurrency::MutexLock lock(mu_);
  auto it = ivf_rows_.find(name);
  if (it == ivf_rows_.end()) {
    auto built = std::make_unique<IvfRows>(IvfRows::build(data, column_locked(s, name), true));
    it = ivf_rows_.emplace(std::string(name), std::move(built)).first;
  }
  return *it->second;
}

const std::vector<uint64_t>& CacheSnapshot::diskann_unheld(const CollectionState& s,
                                                           std::string_view name,
                                                           const diskann::DiskAnnIndex& index) {
  concurrency::MutexLock lock(mu_);
  auto [it, added] = diskann_unheld_.try_emplace({std::string(name), index.serial()});
  if (added) {
    const ColumnVectors& column = column_locked(s, name);
    const std::span<const model::Doc> docs = s.store.docs();
    for (uint64_t pos = 0; pos < docs.size(); ++pos) {
      if (column.has_dense(pos) && (!index.contains_id(docs[pos].id) || column.is_changed(pos))) {
        it->second.push_back(pos);
      }
    }
  }
  return it->second;
}

const CacheSnapshot::NodePositions& CacheSnapshot::diskann_positions(
    const CollectionState& s, std::string_view name, const diskann::DiskAnnIndex& index) {
  concurrency::MutexLock lock(mu_);
  auto [it, added] = diskann_positions_.try_emplace({std::string(name), index.serial()});
  if (added) {
    const ColumnVectors& column = column_locked(s, name);
    // Sized by the ids the file holds, not by the header's node count.
    const uint64_t nodes = std::min(index.num_nodes(), index.ids_in_file());
    NodePositions& out = it->second;
    out.with_id.reserve(static_cast<size_t>(nodes));
    for (uint64_t node = 0; node < nodes; ++node) {
      out.with_id.push_back(column.vec_pos_of_id(index.id(node)));
    }
    out.rest = column.vec_pos_of_id("");
  }
  return it->second;
}

std::shared_ptr<const AllowSet> CacheSnapshot::filtered(const std::string& text,
                                                        const std::function<AllowSet()>& make) {
  {
    concurrency::MutexLock lock(mu_);
    auto it = filtered_.find(text);
    if (it != filtered_.end()) return it->second;
  }
  auto made = std::make_shared<const AllowSet>(make());
  concurrency::MutexLock lock(mu_);
  if (filtered_.size() >= FILTERS_KEPT) filtered_.clear();
  return filtered_.try_emplace(text, std::move(made)).first->second;
}

}  // namespace tarn_core::engine::query

#include "engine/query/cache.h"

#include "engine/collection.h"

namespace tarn_core::engine::query {

using model::JsonValue;

IdPositions IdPositions::build(std::span<const model::Doc> docs) {
  IdPositions out;
  out.of_id.reserve(docs.size());
  out.next_same.assign(docs.size(), NO_POS);
  for (uint64_t pos = 0; pos < docs.size(); ++pos) {
    Span& span = out.of_id[docs[pos].id];
    if (span.first == NO_POS) {
      span.first = pos;
    } else {
      out.next_same[span.last] = pos;
    }
    span.last = pos;
  }
  return out;
}

ColumnVectors ColumnVectors::build(std::span<const model::Doc> docs, std::string_view name,
                                   uint64_t schema_dim) {
  ColumnVectors out;
  out.dim = schema_dim;
  if (out.dim == 0) {
    for (const auto& doc : docs) {
      if (auto v = doc.decode_dense_f32(name)) {
        out.dim = v->size();
        break;
      }
    }
  }
  out.kind.assign(docs.size(), ABSENT);
  out.rows.assign(docs.size() * out.dim, 0.0f);
  for (uint64_t pos = 0; pos < docs.size(); ++pos) {
    const model::StoredVector* stored = docs[pos].vector(name);
    if (!stored) continue;
    if (std::holds_alternative<model::Sparse>(*stored)) {
      out.kind[pos] = SPARSE;
      continue;
    }
    const model::Dense* plain = std::get_if<model::Dense>(stored);
    std::optional<model::Dense> decoded;
    if (!plain) {
      decoded = docs[pos].decode_dense_f32(name);
      plain = &*decoded;
    }
    if (plain->size() == out.dim) {
      std::copy(plain->begin(), plain->end(), out.rows.begin() + pos * out.dim);
      out.kind[pos] = ROW;
    } else {
      out.odd.emplace(pos, decoded ? std::move(*decoded) : *plain);
      out.kind[pos] = ODD;
    }
    out.vec_pos_of_id[docs[pos].id] = pos;
  }
  return out;
}

std::optional<GraphData> GraphData::build(const JsonValue& graph, std::span<const model::Doc> docs,
                                          const IdPositions& ids, const ColumnVectors& column) {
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
  g.adj_begin.reserve(nodes + 1);
  g.adj_begin.push_back(0);
  for (const auto& list : lists) {
    g.adj.insert(g.adj.end(), list.begin(), list.end());
    g.adj_begin.push_back(static_cast<uint32_t>(g.adj.size()));
  }
  g.vec_pos.assign(nodes, NO_POS);
  g.doc_pos.assign(nodes, NO_POS);
  for (uint32_t n = 0; n < nodes; ++n) {
    if (auto it = column.vec_pos_of_id.find(g.node_id[n]); it != column.vec_pos_of_id.end()) {
      g.vec_pos[n] = it->second;
    }
    g.doc_pos[n] = ids.last(g.node_id[n]);
  }
  for (uint64_t pos = 0; pos < docs.size(); ++pos) {
    if (!column.has_dense(pos)) continue;
    auto it = g.node_of.find(docs[pos].id);
    if (it == g.node_of.end() || !g.is_adj_key[it->second]) g.unheld.push_back(pos);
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
                       const ColumnVectors& column) {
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
    model::StringSet held;
    for (const auto& list : *out.postings) {
      for (const Entry& e : list) held.emplace(e.id);
    }
    for (uint64_t pos = 0; pos < docs.size(); ++pos) {
      if (column.has_dense(pos) && !held.contains(docs[pos].id)) out.unheld.push_back(pos);
    }
  }
  return out;
}

const IdPositions& CacheSnapshot::ids_locked(const Collection& c) {
  if (!ids_) ids_ = std::make_unique<IdPositions>(IdPositions::build(c.docs()));
  return *ids_;
}

const ColumnVectors& CacheSnapshot::column_locked(const Collection& c, std::string_view name) {
  auto it = columns_.find(name);
  if (it != columns_.end()) return *it->second;
  uint64_t dim = 0;
  for (const auto& v : c.schema().vectors) {
    if (v.name == name) {
      dim = v.dimension;
      break;
    }
  }
  auto built = std::make_unique<ColumnVectors>(ColumnVectors::build(c.docs(), name, dim));
  return *columns_.emplace(std::string(name), std::move(built)).first->second;
}

const IdPositions& CacheSnapshot::ids(const Collection& c) {
  concurrency::MutexLock lock(mu_);
  return ids_locked(c);
}

const ColumnVectors& CacheSnapshot::column(const Collection& c, std::string_view name) {
  concurrency::MutexLock lock(mu_);
  return column_locked(c, name);
}

const GraphData* CacheSnapshot::graph(const Collection& c, std::string_view name,
                                      const JsonValue& graph) {
  concurrency::MutexLock lock(mu_);
  auto it = graphs_.find(name);
  if (it == graphs_.end()) {
    auto built = std::make_unique<std::optional<GraphData>>(
        GraphData::build(graph, c.docs(), ids_locked(c), column_locked(c, name)));
    it = graphs_.emplace(std::string(name), std::move(built)).first;
  }
  return *it->second ? &**it->second : nullptr;
}

const IvfData& CacheSnapshot::ivf(const Collection& c, std::string_view name,
                                  const JsonValue* centroids, const JsonValue* postings) {
  concurrency::MutexLock lock(mu_);
  auto it = ivfs_.find(name);
  if (it == ivfs_.end()) {
    auto built = std::make_unique<IvfData>(
        IvfData::build(centroids, postings, c.docs(), ids_locked(c), column_locked(c, name)));
    it = ivfs_.emplace(std::string(name), std::move(built)).first;
  }
  return *it->second;
}

std::shared_ptr<CacheSnapshot> QueryCache::snapshot(uint64_t generation) {
  concurrency::MutexLock lock(mu_);
  if (!current_ || current_->generation() != generation) {
    current_ = std::make_shared<CacheSnapshot>(generation);
  }
  return current_;
}

}  // namespace tarn_core::engine::query

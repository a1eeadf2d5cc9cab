#include "engine/query/pipeline.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

#include "engine/collection.h"
#include "engine/fts/tokenizer.h"
#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/hnsw.h"
#include "engine/query/ivf.h"
#include "engine/query/plan.h"
#include "engine/query/scores.h"
#include "engine/query/topk.h"
#include "engine/stats/telemetry.h"

namespace tarn_core::engine::query {

using model::Doc;
using model::JsonValue;

namespace {

constexpr uint32_t METRIC_L2 = 1;
constexpr auto RELAXED = std::memory_order_relaxed;

enum class Road { HNSW, IVF, LINEAR };

// The query vector in use.
struct QueryVector {
  std::optional<model::Dense> dense;
  const model::Sparse* sparse_of_query = nullptr;
  std::optional<model::Sparse> sparse_of_doc;  // a copy of the source document's vector

  const model::Sparse* sparse() const { return sparse_of_doc ? &*sparse_of_doc : sparse_of_query; }
};

std::optional<QueryVector> query_vector(const Collection& c, const model::Query& q) {
  QueryVector v;
  if (q.vector) {
    v.dense.emplace();
    v.dense->reserve(q.vector->size());
    for (double x : *q.vector) v.dense->push_back(static_cast<float>(x));
    return v;
  }
  if (q.sparse_vector) {
    v.sparse_of_query = &*q.sparse_vector;
    return v;
  }
  if (!q.id) return std::nullopt;
  const std::optional<Doc> source = c.get(*q.id);
  if (!source) return std::nullopt;
  const model::StoredVector* stored = source->vector(q.field_name);
  if (!stored) return std::nullopt;
  if (const auto* sp = std::get_if<model::Sparse>(stored)) {
    v.sparse_of_doc = *sp;
    return v;
  }
  v.dense = source->decode_dense_f32(q.field_name);
  return v;
}

bool keep_dense(float s, uint32_t metric, const std::optional<double>& radius) {
  if (!radius) return true;
  const double score = s;
  if (std::isnan(score)) return false;
  if (metric == METRIC_L2) return -score <= *radius;  // squared distance <= r
  return score >= *radius;
}

bool keep_sparse(double s, const std::optional<double>& radius) {
  if (!radius) return true;
  return !std::isnan(s) && s >= *radius;
}

double sparse_score(const model::Sparse& query, const model::Sparse& doc) {
  double s = 0.0;
  for (const auto& [key, weight] : query) {
    auto it = doc.find(key);
    if (it != doc.end()) s += weight * it->second;
  }
  return s;
}

void record_road(stats::QueryTelemetry& t, Road road, uint64_t n) {
  switch (road) {
    case Road::HNSW:
      t.ann_hnsw_query_count.fetch_add(1, RELAXED);
      break;
    case Road::IVF:
      t.ann_ivf_query_count.fetch_add(1, RELAXED);
      break;
    case Road::LINEAR:
      t.ann_linear_query_count.fetch_add(1, RELAXED);
      break;
  }
  t.ann_candidates_scanned_total.fetch_add(n, RELAXED);
  stats::fetch_max(t.ann_candidates_scanned_max, n);
  stats::push_recent(t.recent_all, n, stats::RECENT_WINDOW_CAPACITY);
  stats::push_recent(road == Road::HNSW  ? t.recent_hnsw
                     : road == Road::IVF ? t.recent_ivf
                                         : t.recent_linear,
                     n, stats::RECENT_WINDOW_CAPACITY);
}

std::vector<Doc> copy_results(std::span<const Doc> docs, std::vector<Scored> kept) {
  std::vector<Doc> out;
  out.reserve(kept.size());
  for (const Scored& s : kept) {
    out.push_back(docs[s.payload]);
    out.back().score = s.score;
  }
  return out;
}

// The positions [begin, end) a linear road looks at. A window taken from
// graph parameters ("ef") does not cut it: with no graph to walk, cutting
// would answer from the first ef documents only. Explicit linear windows
// (is_linear, prefetch, refiner) keep their meaning.
struct LinearRange {
  uint64_t begin;
  uint64_t end;
};

LinearRange linear_range(const scan::ScanPlan& plan, uint64_t doc_count) {
  const bool explicit_window = plan.is_linear || plan.is_using_refiner || plan.prefetch;
  const uint64_t end =
      explicit_window ? std::min<uint64_t>(doc_count, plan.skip + plan.window) : doc_count;
  return {std::min<uint64_t>(plan.skip, end), end};
}

// Everything one query needs besides its candidates.
struct Context {
  const Collection& c;
  const model::Query& q;
  std::span<const Doc> docs;
  CacheSnapshot& snap;
  const scan::FilterState& filter;
  bool any_filter;
  uint32_t metric;
  const scan::ScanPlan& plan;
  uint64_t topk;

  // Set when every candidate already passed the filter.
  bool filter_settled = false;

  bool passes(const Doc& d) const {
    return !any_filter || filter_settled || scan::matches_filter(d, q.filter, filter);
  }
};

// The full-text branch.
std::vector<Doc> full_text(const Context& x) {
  const auto& fts_indexes = x.c.fts_indexes();
  TopK top(x.topk);
  auto it = fts_indexes.find(x.q.field_name);
  if (it == fts_indexes.end()) {
    const LinearRange range = linear_range(x.plan, x.docs.size());
    for (uint64_t pos = range.begin; pos < range.end; ++pos) {
      const Doc& d = x.docs[pos];
      if (!x.passes(d)) continue;
      const JsonValue* text = d.field(x.q.field_name);
      if (!text || !text->is_string()) continue;
      const std::optional<double> s = scoring::fts_score(text->get_ref<const std::string&>(), x.q);
      if (s && *s > 0) top.push(*s, pos);
    }
    return copy_results(x.docs, top.take());
  }
  const fts::FtsIndex& index = it->second;
  std::vector<std::string> terms;
  bool require_all = false;
  std::vector<std::string> tokens;  // of the query string, for the term tests
  if (x.q.fts->match_string) {
    terms = fts::tokenize_with(*x.q.fts->match_string, index.tokenizer());
    require_all = scoring::operator_is_and(x.q);
  } else {
    tokens = scoring::parse_query_string_tokens(*x.q.fts->query_string);
    for (const auto& t : tokens) {
      if (t[0] == '-') continue;
      if (t[0] == '+') require_all = true;
      const std::string_view word = t[0] == '+' ? std::string_view(t).substr(1) : t;
      for (auto& term : fts::tokenize_with(word, index.tokenizer()))
        terms.push_back(std::move(term));
    }
  }
  if (terms.empty()) return {};
  // The candidates' documents are tested as the term-count road tests them
  // (see IndexedTermTests).
  const scoring::IndexedTermTests tests =
      tokens.empty()
          ? scoring::IndexedTermTests::for_match_string(terms, require_all, index.tokenizer())
          : scoring::IndexedTermTests::for_query_string(tokens, index.tokenizer());
  // The last document of an id: the store's id index finds it (and, when
  // ids repeat, the positions' chains lead on to the last).
  const IdPositions& ids = x.snap.ids(x.c);
  const auto last_of = [&](std::string_view id) { return ids.last(id); };
  // The index's top k equals scoring every candidate in id order, keeping
  // scores above 0 (or NaN), sorting stably and cutting at k; the filters
  // and the term tests of the returned document decide which candidates
  // count. The index keeps one entry per id: where other documents share
  // the id, its postings are theirs too, and the document's own text decides.
  const auto hits = index.top_k(terms, require_all, x.topk, [&](std::string_view id) {
    const uint64_t pos = last_of(id);
    if (pos == NO_POS) return false;
    const Doc& d = x.docs[pos];
    if (!x.passes(d)) return false;
    const JsonValue* text = d.field(x.q.field_name);
    const std::string_view body =
        text && text->is_string() ? std::string_view(text->get_ref<const std::string&>()) : "";
    const bool alone = ids.ids_unique() || ids.first(id) == pos;
    return tests.admits(index, id, body, alone);
  });
  std::vector<Doc> out;
  out.reserve(hits.size());
  for (const fts::FtsIndex::Hit& hit : hits) {
    out.push_back(x.docs[last_of(hit.id)]);
    out.back().score = hit.score;
  }
  return out;
}

// Scores dense candidates given by position, in order. Candidates of a
// narrow filter are scattered over the list, so each costs a few cache
// misses (the document, its field block, its row); they are asked for a few
// candidates ahead, one step further along that chain at each distance, so
// the misses overlap. The candidates that pass are scored a group at a
// time, the rows of the group side by side, and offered in order. Returns
// how many candidates have a vector and pass the filter.
uint64_t score_dense_positions(const Context& x, const ColumnVectors& column,
                               const scoring::DenseScorer& scorer,
                               std::span<const uint64_t> positions, TopK& top) {
  constexpr size_t DOC_AHEAD = 8, BLOCK_AHEAD = 4, GROUP = 32;
  const std::span<const float* const> rows = column.rows();
  const size_t n = positions.size();
  uint64_t group_pos[GROUP];
  const float* group_rows[GROUP];
  float group_scores[GROUP];
  std::vector<float> scratch;
  size_t in_group = 0;
  uint64_t passed = 0;
  // Scores the group and offers it in order. Vectors of another length
  // than the column's (no row) are scored one by one.
  auto flush = [&] {
    size_t m = 0;
    for (size_t k = 0; k < in_group; ++k) {
      if (const float* row = rows[group_pos[k]]) group_rows[m++] = row;
    }
    float row_scores[GROUP];
    scorer.rows(group_rows, column.dim(), m, row_scores, scratch);
    m = 0;
    for (size_t k = 0; k < in_group; ++k) {
      const uint64_t pos = group_pos[k];
      group_scores[k] = rows[pos] != nullptr ? row_scores[m++] : scorer.one(column.dense(pos));
    }
    for (size_t k = 0; k < in_group; ++k) {
      if (keep_dense(group_scores[k], x.metric, x.plan.radius)) {
        top.push(group_scores[k], group_pos[k]);
      }
    }
    in_group = 0;
  };
  for (size_t i = 0; i < n; ++i) {
    if (i + DOC_AHEAD < n) {
      const uint64_t ahead = positions[i + DOC_AHEAD];
      __builtin_prefetch(&x.docs[ahead]);
      __builtin_prefetch(&rows[ahead]);
    }
    if (i + BLOCK_AHEAD < n) {
      const uint64_t ahead = positions[i + BLOCK_AHEAD];
      if (x.any_filter && !x.filter_settled) x.docs[ahead].fields.prefetch_front();
      if (const float* row = rows[ahead]) {
        for (size_t k = 0; k < column.dim(); k += 16) __builtin_prefetch(row + k);
      }
    }
    const uint64_t pos = positions[i];
    if (!column.has_dense(pos)) continue;
    if (!x.passes(x.docs[pos])) continue;
    ++passed;
    group_pos[in_group++] = pos;
    if (in_group == GROUP) flush();
  }
  flush();
  return passed;
}

// The linear road over positions [begin, end): the rows of each block of
// positions scored in one batch, the odd-length vectors one by one, all
// offered in position order.
void score_dense_range(const Context& x, const ColumnVectors& column,
                       const scoring::DenseScorer& scorer, uint64_t begin, uint64_t end,
                       TopK& top) {
  constexpr uint64_t BLOCK = 1024;
  std::vector<const float*> ptrs(BLOCK);
  std::vector<uint64_t> at(BLOCK);
  std::vector<float> scores(BLOCK);
  std::vector<float> scratch;
  const std::span<const float* const> rows = column.rows();
  const std::span<const uint64_t> odd = column.odd_positions();
  auto next_odd = std::lower_bound(odd.begin(), odd.end(), begin);
  // Scores not above the bar cannot enter the top k: most rows of a large
  // scan stop at that one comparison. (Every score offered here is a float,
  // so the bar, one of them, converts exactly.)
  bool barred = false;
  float bar = 0.0f;
  auto raise_bar = [&] {
    const std::optional<double> b = top.keep_bar();
    barred = b.has_value();
    if (barred) bar = static_cast<float>(*b);
  };
  raise_bar();
  auto offer = [&](float s, uint64_t pos) {
    if (barred && !(s > bar)) return;
    // A score that cannot enter the top k needs no filter test; skipping
    // it leaves the arrival order of the others unchanged.
    if (!top.may_keep(s)) return;
    if (!x.passes(x.docs[pos])) return;
    if (!keep_dense(s, x.metric, x.plan.radius)) return;
    top.push(s, pos);
    raise_bar();
  };
  auto offer_odd_before = [&](uint64_t pos) {
    for (; next_odd != odd.end() && *next_odd < pos; ++next_odd) {
      offer(scorer.one(column.dense(*next_odd)), *next_odd);
    }
  };
  for (uint64_t b = begin; b < end; b += BLOCK) {
    const uint64_t e = std::min(end, b + BLOCK);
    if (column.all_rows()) {
      // Every position has a row: the column's own address list, in order.
      scorer.rows(rows.data() + b, column.dim(), e - b, scores.data(), scratch);
      for (uint64_t i = 0; i < e - b; ++i) offer(scores[i], b + i);
      continue;
    }
    size_t m = 0;
    for (uint64_t pos = b; pos < e; ++pos) {
      if (rows[pos] == nullptr) continue;
      ptrs[m] = rows[pos];
      at[m++] = pos;
    }
    scorer.rows(ptrs.data(), column.dim(), m, scores.data(), scratch);
    if (next_odd == odd.end() || *next_odd >= e) {
      for (size_t i = 0; i < m; ++i) offer(scores[i], at[i]);
      continue;
    }
    for (size_t i = 0; i < m; ++i) {
      offer_odd_before(at[i]);
      offer(scores[i], at[i]);
    }
    offer_odd_before(e);
  }
}

}  // namespace

const JsonValue* column_params(const Collection& c, std::string_view field_name) {
  for (const auto& v : c.schema().vectors) {
    if (v.name != field_name) continue;
    if (v.index_param) return &*v.index_param;
    break;
  }
  for (const auto& f : c.schema().fields) {
    if (f.name != field_name) continue;
    return f.index_param ? &*f.index_param : nullptr;
  }
  return nullptr;
}

std::vector<Doc> run_query(const Collection& c, const model::Query& q, uint64_t topk,
                           uint32_t metric, CacheSnapshot* snapshot) {
  stats::QueryTelemetry& t = *c.telemetry();
  t.query_count.fetch_add(1, RELAXED);
  const std::span<const Doc> docs = c.docs();
  const scan::MergedParams merged(q.param ? &*q.param : nullptr, column_params(c, q.field_name));
  const scan::ScanPlan plan = scan::compute_scan_plan(q, docs.size(), merged);
  if (plan.has_filter) t.ann_queries_with_filter_count.fetch_add(1, RELAXED);
  if (plan.radius) t.ann_queries_with_radius_count.fetch_add(1, RELAXED);
  if (plan.is_using_refiner) t.ann_queries_with_refiner_count.fetch_add(1, RELAXED);
  if (plan.prefetch) t.ann_prefetch_query_count.fetch_add(1, RELAXED);
  const scan::FilterState filter = scan::compile_filter(q.filter_expr);

  std::unique_ptr<CacheSnapshot> local;
  if (!snapshot) local = std::make_unique<CacheSnapshot>(0);
  CacheSnapshot& snap = snapshot ? *snapshot : *local;
  const bool any_filter = (q.filter && !q.filter->empty()) || q.filter_expr.has_value();
  const Context x{c, q, docs, snap, filter, any_filter, metric, plan, topk};

  if (q.has_fts()) {
    t.fts_query_count.fetch_add(1, RELAXED);
    return full_text(x);
  }
  const std::optional<QueryVector> qv = query_vector(c, q);
  if (!qv || (!qv->dense && !qv->sparse())) return {};
  const std::optional<AllowSet> allow = AllowSet::build(c, q.filter, snap.ids(c));
  const AllowSet* allow_ptr = allow ? &*allow : nullptr;

  const LinearRange range = linear_range(plan, docs.size());
  const uint64_t linear_begin = range.begin, linear_end = range.end;

  // The positions of the linear window that the allow-set admits.
  auto admitted_in_window = [&]() -> std::span<const uint64_t> {
    const auto& all = allow_ptr->positions();
    auto from = std::lower_bound(all.begin(), all.end(), linear_begin);
    return {from, std::lower_bound(from, all.end(), linear_end)};
  };

  TopK top(topk);
  if (const model::Sparse* sparse = qv->sparse()) {
    auto score_sparse = [&](uint64_t pos) {
      const Doc& d = docs[pos];
      if (!x.passes(d)) return;
      const model::StoredVector* v = d.vector(q.field_name);
      const auto* sp = v ? std::get_if<model::Sparse>(v) : nullptr;
      if (!sp) return;
      const double s = sparse_score(*sparse, *sp);
      if (keep_sparse(s, plan.radius)) top.push(s, pos);
    };
    if (allow_ptr) {
      const std::span<const uint64_t> window = admitted_in_window();
      for (uint64_t pos : window) score_sparse(pos);
      record_road(t, Road::LINEAR, window.size());
    } else {
      for (uint64_t pos = linear_begin; pos < linear_end; ++pos) score_sparse(pos);
      record_road(t, Road::LINEAR, linear_end - linear_begin);
    }
    return copy_results(docs, top.take());
  }

  const model::Dense& query = *qv->dense;
  const scoring::DenseScorer scorer(query, metric);
  const ColumnVectors& column = snap.column(c, q.field_name);
  // Under a filter, the documents it admits, made when a road that walks or
  // probes first needs them.
  std::optional<Admitted> admitted;
  auto admitted_set = [&]() -> const AllowSet* {
    if (!any_filter) return nullptr;
    if (!admitted) admitted = admit(c, q, filter, allow_ptr, snap);
    return admitted->set;
  };
  std::optional<Road> road;
  std::vector<uint64_t> candidates;
  // The road scores the admitted documents themselves: fewer than a walk or
  // probe would score.
  bool exact = false;
  auto add_unheld = [&](std::span<const uint64_t> unheld, const AllowSet* set) {
    for (uint64_t pos : unheld) {
      if (!set || set->admits(pos)) candidates.push_back(pos);
    }
  };
  if (!plan.is_linear) {
    if (hnsw::is_graph_type(merged)) {
      const JsonValue* graph_json = merged.find("graph");
      std::optional<GraphData> own_graph;
      const GraphData* graph = nullptr;
      if (graph_json && merged.from_index("graph")) {
        graph = snap.graph(c, q.field_name, *graph_json);
      } else if (graph_json) {
        // A graph given with the query itself: decoded for this query.
        own_graph = GraphData::build(*graph_json, docs, snap.ids(c), column, false);
        graph = own_graph ? &*own_graph : nullptr;
      }
      if (auto walk_plan = hnsw::plan_walk(merged, graph, docs, snap.ids(c), column, plan.window)) {
        road = Road::HNSW;
        const AllowSet* set = admitted_set();
        const uint64_t visits = hnsw::visit_limit(walk_plan->ef, walk_plan->seeds.size());
        if (set && exact_is_cheaper(set->positions().size(), visits, docs.size())) {
          exact = true;
        } else {
          candidates = hnsw::walk(*walk_plan, *graph, column, scorer, plan.window, set);
          add_unheld(graph->unheld, set);
        }
      }
    }
    if (!road) {
      if (auto params = ivf::ivf_params(merged)) {
        const JsonValue* cj = merged.find("coarse_centroids");
        const JsonValue* pj = merged.find("postings");
        const bool stored = (!cj || merged.from_index("coarse_centroids")) &&
                            (!pj || merged.from_index("postings"));
        std::optional<IvfData> own;
        const IvfData* data = nullptr;
        if (stored) {
          data = &snap.ivf(c, q.field_name, cj, pj);
        } else {
          own = IvfData::build(cj, pj, docs, snap.ids(c), column, false);
          data = &*own;
        }
        if (data->centroids && data->postings) {
          if (auto probe_plan = ivf::plan_probe(*data, query, *params)) {
            road = Road::IVF;
            // A probe scores the documents of its lists: as many admitted
            // ones as it would score without the filter.
            const AllowSet* set = admitted_set();
            const uint64_t width = set ? ivf::unfiltered_count(*data, *probe_plan, plan.window) : 0;
            if (set && set->positions().size() <= width) {
              exact = true;
            } else {
              candidates = ivf::probe(*data, *probe_plan, plan.window, set, width);
              add_unheld(data->unheld, set);
            }
          }
        } else {
          road = Road::IVF;
          // Clustering on the fly costs more than scoring what it would
          // cluster: under a filter, the admitted documents are scored.
          if (any_filter) {
            exact = true;
            admitted_set();
          } else {
            candidates = ivf::ivf_slow_path(docs, column, query, *params, plan.skip, plan.window);
          }
        }
      }
    }
  }

  if (road) {
    // Candidates of an exact admitted set passed the filter when it was
    // made; they are not tested again.
    Context road_x = x;
    road_x.filter_settled = admitted && admitted->exact;
    uint64_t scored = 0;
    if (exact) {
      const std::vector<uint64_t>& all = admitted->set->positions();
      score_dense_positions(road_x, column, scorer, all, top);
      scored = all.size();
    } else {
      const uint64_t passed = score_dense_positions(road_x, column, scorer, candidates, top);
      scored = candidates.size();
      // A walk or probe that found fewer than topk admitted documents:
      // every admitted document, scored exactly.
      if (any_filter && passed < topk) {
        const std::vector<uint64_t>& all = admitted->set->positions();
        top = TopK(topk);
        score_dense_positions(road_x, column, scorer, all, top);
        scored += all.size();
      }
    }
    record_road(t, *road, scored);
    return copy_results(docs, top.take());
  }
  if (allow_ptr) {
    const std::span<const uint64_t> window = admitted_in_window();
    record_road(t, Road::LINEAR, window.size());
    score_dense_positions(x, column, scorer, window, top);
    return copy_results(docs, top.take());
  }
  record_road(t, Road::LINEAR, linear_end - linear_begin);
  score_dense_range(x, column, scorer, linear_begin, linear_end, top);
  return copy_results(docs, top.take());
}

}  // namespace tarn_core::engine::query

#include "engine/query/pipeline.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

#include "engine/collection_state.h"
#include "engine/fts/tokenizer.h"
#include "engine/index_settings.h"
#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/hnsw.h"
#include "engine/query/ivf.h"
#include "engine/query/ivf_rows.h"
#include "engine/query/plan.h"
#include "engine/query/road_telemetry.h"
#include "engine/query/scores.h"
#include "engine/query/topk.h"
#include "engine/stats/telemetry.h"

namespace tarn_core::engine::query {

using model::Doc;
using model::JsonValue;

namespace {

constexpr uint32_t METRIC_L2 = 1;
constexpr auto RELAXED = std::memory_order_relaxed;

// The query vector in use: the query's own, or the vector of the first
// document of its id, read where the document is stored.
struct QueryVector {
  const model::Dense* dense_of_query = nullptr;
  std::optional<model::Dense> dense_of_doc;  // decoded from the document
  const model::Sparse* sparse = nullptr;     // the query's or the document's

  const model::Dense* dense() const { return dense_of_doc ? &*dense_of_doc : dense_of_query; }
};

std::optional<QueryVector> query_vector(const CollectionState& s, const model::Query& q) {
  QueryVector v;
  if (q.vector) {
    v.dense_of_query = &*q.vector;
    return v;
  }
  if (q.sparse_vector) {
    v.sparse = &*q.sparse_vector;
    return v;
  }
  if (!q.id) return std::nullopt;
  const std::optional<size_t> pos = s.store.find(*q.id);
  if (!pos) return std::nullopt;
  const Doc& source = s.store.at(*pos);
  const model::StoredVector* stored = source.vector(q.field_name);
  if (!stored) return std::nullopt;
  if (const auto* sp = std::get_if<model::Sparse>(stored)) {
    v.sparse = sp;
    return v;
  }
  v.dense_of_doc = source.decode_dense_f32(q.field_name);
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

// Counts a query and the options its plan uses.
void count_query(stats::QueryTelemetry& t, const scan::ScanPlan& plan) {
  t.query_count.fetch_add(1, RELAXED);
  if (plan.has_filter) t.ann_queries_with_filter_count.fetch_add(1, RELAXED);
  if (plan.radius) t.ann_queries_with_radius_count.fetch_add(1, RELAXED);
  if (plan.is_using_refiner) t.ann_queries_with_refiner_count.fetch_add(1, RELAXED);
  if (plan.prefetch) t.ann_prefetch_query_count.fetch_add(1, RELAXED);
}

std::vector<Doc> copy_results(std::span<const Doc> docs, std::vector<Scored> kept) {
  // The kept documents lie anywhere in the list, each a chain of cache
  // misses (the document, its blocks of fields and vectors, its floats):
  // each link is asked for in every document before the next, and all
  // before any is copied, so that the misses overlap.
  for (const Scored& s : kept) __builtin_prefetch(&docs[s.payload]);
  for (const Scored& s : kept) {
    docs[s.payload].vectors.prefetch_front();
    docs[s.payload].fields.prefetch_front();
  }
  for (const Scored& s : kept) {
    for (const auto& [name, v] : docs[s.payload].vectors) {
      const auto* dense = std::get_if<model::Dense>(&v);
      if (!dense) continue;
      const auto* bytes = reinterpret_cast<const char*>(dense->data());
      for (size_t at = 0; at < dense->size() * sizeof(float); at += 64) {
        __builtin_prefetch(bytes + at);
      }
    }
  }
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
  const CollectionState& s;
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
  const auto& fts_indexes = x.s.fts_indexes;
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
  const IdPositions& ids = x.snap.ids(x.s);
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

// Offers the scores of a run of rows to the top k, in arrival order, as
// pushing each would, testing the filter only where a score could be kept.
class RowOffer {
 public:
  RowOffer(const Context& x, TopK& top) : x_(x), top_(top) { raise_bar(); }

  // Called for every row of a scan: inlined, so that the common case, a
  // score below the bar, costs one comparison in the loop.
  [[gnu::always_inline]] void operator()(float s, uint64_t pos) {
    if (barred_ && !(s > bar_)) return;
    // A score that cannot enter the top k needs no filter test; skipping
    // it leaves the arrival order of the others unchanged.
    if (!top_.may_keep(s)) return;
    if (!x_.passes(x_.docs[pos])) return;
    if (!keep_dense(s, x_.metric, x_.plan.radius)) return;
    top_.push(s, pos);
    raise_bar();
  }

 private:
  // Scores not above the bar cannot enter the top k: most rows of a large
  // scan stop at that one comparison. (Every score offered here is a float,
  // so the bar, one of them, converts exactly.)
  void raise_bar() {
    const std::optional<double> b = top_.keep_bar();
    barred_ = b.has_value();
    if (barred_) bar_ = static_cast<float>(*b);
  }

  const Context& x_;
  TopK& top_;
  bool barred_ = false;
  float bar_ = 0.0f;
};

// The linear road over positions [begin, end): the rows of each block of
// positions scored in one batch, the odd-length vectors one by one, all
// offered in position order.
// Inlined into its one caller: the loop then keeps the query's context at
// hand as it did inside run_query, and costs no more per row.
[[gnu::always_inline]] inline void score_dense_range(const Context& x, const ColumnVectors& column,
                                                     const scoring::DenseScorer& scorer,
                                                     uint64_t begin, uint64_t end, TopK& top) {
  constexpr uint64_t BLOCK = 1024;
  std::vector<const float*> ptrs(BLOCK);
  std::vector<uint64_t> at(BLOCK);
  std::vector<float> scores(BLOCK);
  std::vector<float> scratch;
  const std::span<const float* const> rows = column.rows();
  const std::span<const uint64_t> odd = column.odd_positions();
  auto next_odd = std::lower_bound(odd.begin(), odd.end(), begin);
  RowOffer offer(x, top);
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

// The positions of the linear range that the allow-set admits.
std::span<const uint64_t> admitted_in_range(const AllowSet& allow, LinearRange range) {
  const std::vector<uint64_t>& all = allow.positions();
  auto from = std::lower_bound(all.begin(), all.end(), range.begin);
  return {from, std::lower_bound(from, all.end(), range.end)};
}

// The sparse road: the linear range (or the documents of it that the
// allow-set admits), each document scored by the weights both vectors hold.
std::vector<Doc> sparse_query(const Context& x, const model::Sparse& sparse,
                              const AllowSet* allow) {
  const LinearRange range = linear_range(x.plan, x.docs.size());
  TopK top(x.topk);
  auto score = [&](uint64_t pos) {
    const Doc& d = x.docs[pos];
    if (!x.passes(d)) return;
    const model::StoredVector* v = d.vector(x.q.field_name);
    const auto* sp = v ? std::get_if<model::Sparse>(v) : nullptr;
    if (!sp) return;
    const double s = sparse_score(sparse, *sp);
    if (keep_sparse(s, x.plan.radius)) top.push(s, pos);
  };
  if (allow) {
    const std::span<const uint64_t> window = admitted_in_range(*allow, range);
    for (uint64_t pos : window) score(pos);
    record_road(*x.s.telemetry, Road::LINEAR, window.size());
  } else {
    for (uint64_t pos = range.begin; pos < range.end; ++pos) score(pos);
    record_road(*x.s.telemetry, Road::LINEAR, range.end - range.begin);
  }
  return copy_results(x.docs, top.take());
}

// The candidate road a dense query takes, with what its walk or probe
// needs. LINEAR when neither the graph nor the IVF road answers.
struct RoadPlan {
  Road road = Road::LINEAR;
  // HNSW: the graph (the column's stored one, or one given with the query,
  // decoded for it) and the walk's seeds and ef.
  const GraphData* stored_graph = nullptr;
  std::optional<GraphData> own_graph;
  hnsw::WalkPlan walk{};
  // IVF: the lists (stored, or given with the query) and the probe order;
  // or, when there are no usable lists, clustering on the fly.
  const IvfData* stored_ivf = nullptr;
  std::optional<IvfData> own_ivf;
  ivf::ProbePlan probe;
  ivf::IvfParams ivf_params;
  bool cluster_on_the_fly = false;
  // The lists as rows (stored: the cache's; given with the query: made for it).
  const IvfRows* stored_rows = nullptr;
  std::optional<IvfRows> own_rows;

  const GraphData& graph() const { return own_graph ? *own_graph : *stored_graph; }
  const IvfData& ivf() const { return own_ivf ? *own_ivf : *stored_ivf; }
  const IvfRows& ivf_rows() const { return own_rows ? *own_rows : *stored_rows; }
};

// The first road that answers the merged parameters: the graph walk when
// they name a graph type and the graph decodes and has seeds, else IVF when
// they name it (probing usable stored lists, or clustering on the fly when
// there are none), else the linear road. A linear plan (is_linear) takes
// the linear road at once.
RoadPlan choose_road(const Context& x, const scan::MergedParams& merged,
                     const ColumnVectors& column, const model::Dense& query) {
  RoadPlan r;
  if (x.plan.is_linear) return r;
  if (hnsw::is_graph_type(merged)) {
    const JsonValue* graph_json = merged.find("graph");
    const GraphData* graph = nullptr;
    if (graph_json && merged.from_index("graph")) {
      graph = r.stored_graph = x.snap.graph(x.s, x.q.field_name, *graph_json);
    } else if (graph_json) {
      // A graph given with the query itself: decoded for this query.
      r.own_graph = GraphData::build(*graph_json, x.docs, x.snap.ids(x.s), column, false);
      graph = r.own_graph ? &*r.own_graph : nullptr;
    }
    if (auto walk =
            hnsw::plan_walk(merged, graph, x.docs, x.snap.ids(x.s), column, x.plan.window)) {
      r.road = Road::HNSW;
      r.walk = std::move(*walk);
      return r;
    }
    r.stored_graph = nullptr;
    r.own_graph.reset();
  }
  if (auto params = ivf::ivf_params(merged)) {
    const JsonValue* cj = merged.find("coarse_centroids");
    const JsonValue* pj = merged.find("postings");
    const bool stored =
        (!cj || merged.from_index("coarse_centroids")) && (!pj || merged.from_index("postings"));
    if (stored) {
      r.stored_ivf = &x.snap.ivf(x.s, x.q.field_name, cj, pj);
    } else {
      r.own_ivf = IvfData::build(cj, pj, x.docs, x.snap.ids(x.s), column, false);
    }
    const IvfData& data = r.ivf();
    if (!data.centroids || !data.postings) {
      r.road = Road::IVF;
      r.cluster_on_the_fly = true;
      r.ivf_params = *params;
      return r;
    }
    // Only a probe without a filter reads the lists as rows; the stored
    // lists' rows also score the centroids.
    if (stored && !x.any_filter) r.stored_rows = &x.snap.ivf_rows(x.s, x.q.field_name, data);
    if (auto probe = ivf::plan_probe(data, query, *params, x.any_filter, r.stored_rows)) {
      r.road = Road::IVF;
      r.probe = std::move(*probe);
      if (!stored && !x.any_filter) r.own_rows = IvfRows::build(data, column, false);
      return r;
    }
  }
  return RoadPlan{};
}

// The candidates of a graph or IVF road, or none with `exact` set when the
// road scores the admitted documents instead (`set`: the documents the
// filter admits, null without a filter).
struct Candidates {
  std::vector<uint64_t> positions;
  bool exact = false;
};

Candidates gather_candidates(const Context& x, const RoadPlan& road, const ColumnVectors& column,
                             const scoring::DenseScorer& scorer, const model::Dense& query,
                             const AllowSet* set) {
  Candidates out;
  // Documents the graph or lists do not hold are candidates too.
  auto add_unheld = [&](std::span<const uint64_t> unheld) {
    for (uint64_t pos : unheld) {
      if (!set || set->admits(pos)) out.positions.push_back(pos);
    }
  };
  if (road.road == Road::HNSW) {
    // Scoring the admitted documents may cost less than the walk.
    const uint64_t visits = hnsw::visit_limit(road.walk.ef, road.walk.seeds.size());
    if (set && exact_is_cheaper(set->positions().size(), visits, x.docs.size())) {
      out.exact = true;
      return out;
    }
    out.positions = hnsw::walk(road.walk, road.graph(), column, scorer, x.plan.window, set);
    add_unheld(road.graph().unheld);
    return out;
  }
  if (road.cluster_on_the_fly) {
    // Clustering on the fly costs more than scoring what it would cluster:
    // under a filter, the admitted documents are scored.
    if (x.any_filter) {
      out.exact = true;
    } else {
      out.positions =
          ivf::ivf_slow_path(x.docs, column, query, road.ivf_params, x.plan.skip, x.plan.window);
    }
    return out;
  }
  // A probe scores the documents of its lists: as many admitted ones as it
  // would score without the filter.
  const IvfData& data = road.ivf();
  const uint64_t width = set ? ivf::unfiltered_count(data, road.probe, x.plan.window) : 0;
  if (set && set->positions().size() <= width) {
    out.exact = true;
    return out;
  }
  out.positions = ivf::probe(data, road.probe, x.plan.window, set, width);
  add_unheld(data.unheld);
  return out;
}

// The IVF probe without a filter: the entries of the first nprobe lists in
// probe order, at most max(window, 1) of them, then the documents the lists
// do not hold, offered in that order. Each list's rows are scored in
// batches, as the linear road scores the column.
std::vector<Doc> ivf_scan_query(const Context& x, const RoadPlan& road, const ColumnVectors& column,
                                const scoring::DenseScorer& scorer) {
  constexpr size_t BLOCK = 1024;  // a multiple of 16
  const IvfRows& lists = road.ivf_rows();
  TopK top(x.topk);
  RowOffer offer(x, top);
  // Left unfilled: a probe of one short list would spend longer clearing
  // them than scoring it.
  std::unique_ptr<const float*[]> ptrs(new const float*[BLOCK]);
  std::unique_ptr<float[]> scores(new float[BLOCK]);
  std::vector<float> scratch;
  std::vector<float> back;
  uint64_t left = std::max<uint64_t>(x.plan.window, 1);
  uint64_t scored = 0;
  for (uint64_t k = 0; k < road.probe.nprobe && left > 0; ++k) {
    const size_t l = road.probe.lists[k];
    if (l >= lists.lists()) continue;
    const size_t begin = lists.begin[l];
    const size_t end = begin + static_cast<size_t>(std::min<uint64_t>(lists.size(l), left));
    left -= end - begin;
    scored += end - begin;
    // The list's slabs: a chunk of rows at a time.
    // A list with slabs is read from them alone: its row addresses may
    // belong to an earlier state (IvfRows::follow).
    if (const IvfRows::Slabs copy = lists.slabs(l); copy.slabs != nullptr) {
      for (size_t t = 0; t < end - begin; t += BLOCK) {
        const size_t m = std::min(BLOCK, end - begin - t);
        if (scorer.reads_slabs(copy.dim)) {
          const IvfRows::Slabs at = copy.from(t);
          scorer.slabs(at.slabs, at.tails, at.sumsq, at.dim, (m + 15) / 16, scores.get());
        } else {
          // A query the slab kernel cannot take (shorter than the rows):
          // the rows read back from the slabs and scored as rows.
          back.resize(m * copy.dim);
          for (size_t i = 0; i < m; ++i) {
            copy.get(t + i, back.data() + i * copy.dim);
            ptrs[i] = back.data() + i * copy.dim;
          }
          scorer.rows(ptrs.get(), column.dim(), m, scores.get(), scratch);
        }
        for (size_t i = 0; i < m; ++i) offer(scores[i], lists.pos[begin + t + i]);
      }
      continue;
    }
    for (size_t b = begin; b < end; b += BLOCK) {
      const size_t e = std::min(end, b + BLOCK);
      if (lists.all_rows[l]) {
        scorer.rows(lists.row.data() + b, column.dim(), e - b, scores.get(), scratch);
        for (size_t i = 0; i < e - b; ++i) offer(scores[i], lists.pos[b + i]);
        continue;
      }
      // Entries without a row: a vector of another length, scored alone,
      // or none, passed over.
      size_t m = 0;
      for (size_t i = b; i < e; ++i) {
        if (lists.row[i] != nullptr) ptrs[m++] = lists.row[i];
      }
      scorer.rows(ptrs.get(), column.dim(), m, scores.get(), scratch);
      m = 0;
      for (size_t i = b; i < e; ++i) {
        const uint64_t pos = lists.pos[i];
        if (lists.row[i] != nullptr) {
          offer(scores[m++], pos);
        } else if (column.has_dense(pos)) {
          offer(scorer.one(column.dense(pos)), pos);
        }
      }
    }
  }
  const std::vector<uint64_t>& unheld = road.ivf().unheld;
  score_dense_positions(x, column, scorer, unheld, top);
  scored += unheld.size();
  record_road(*x.s.telemetry, Road::IVF, scored);
  return copy_results(x.docs, top.take());
}

// A graph or IVF road: its candidates (or the admitted documents) scored,
// and, when a filtered walk or probe found fewer than topk admitted
// documents, every admitted document scored exactly instead.
std::vector<Doc> road_query(const Context& x, const RoadPlan& road, const ColumnVectors& column,
                            const scoring::DenseScorer& scorer, const model::Dense& query,
                            const AllowSet* allow) {
  // Under a filter, the documents it admits.
  std::optional<Admitted> admitted;
  if (x.any_filter) admitted = admit(x.s, x.q, x.filter, allow, x.snap);
  const Candidates candidates =
      gather_candidates(x, road, column, scorer, query, admitted ? admitted->set : nullptr);
  // Candidates of an exact admitted set passed the filter when it was
  // made; they are not tested again.
  Context road_x = x;
  road_x.filter_settled = admitted && admitted->exact;
  TopK top(x.topk);
  uint64_t scored = 0;
  if (candidates.exact) {
    const std::vector<uint64_t>& all = admitted->set->positions();
    score_dense_positions(road_x, column, scorer, all, top);
    scored = all.size();
  } else {
    const uint64_t passed =
        score_dense_positions(road_x, column, scorer, candidates.positions, top);
    scored = candidates.positions.size();
    if (x.any_filter && passed < x.topk) {
      const std::vector<uint64_t>& all = admitted->set->positions();
      top = TopK(x.topk);
      score_dense_positions(road_x, column, scorer, all, top);
      scored += all.size();
    }
  }
  record_road(*x.s.telemetry, road.road, scored);
  return copy_results(x.docs, top.take());
}

// The linear road over the plan's range (or the documents of it that the
// allow-set admits).
std::vector<Doc> linear_query(const Context& x, const ColumnVectors& column,
                              const scoring::DenseScorer& scorer, const AllowSet* allow) {
  const LinearRange range = linear_range(x.plan, x.docs.size());
  TopK top(x.topk);
  if (allow) {
    const std::span<const uint64_t> window = admitted_in_range(*allow, range);
    record_road(*x.s.telemetry, Road::LINEAR, window.size());
    score_dense_positions(x, column, scorer, window, top);
  } else {
    record_road(*x.s.telemetry, Road::LINEAR, range.end - range.begin);
    score_dense_range(x, column, scorer, range.begin, range.end, top);
  }
  return copy_results(x.docs, top.take());
}

// A dense query: scored with the column's metric on the road choose_road
// picks.
std::vector<Doc> dense_query(const Context& x, const scan::MergedParams& merged,
                             const model::Dense& query, const AllowSet* allow) {
  const scoring::DenseScorer scorer(query, x.metric);
  const ColumnVectors& column = x.snap.column(x.s, x.q.field_name);
  const RoadPlan road = choose_road(x, merged, column, query);
  if (road.road == Road::LINEAR) return linear_query(x, column, scorer, allow);
  if (road.road == Road::IVF && !road.cluster_on_the_fly && !x.any_filter) {
    return ivf_scan_query(x, road, column, scorer);
  }
  return road_query(x, road, column, scorer, query, allow);
}

}  // namespace

const JsonValue* column_params(const model::CollectionSchema& schema, std::string_view field_name) {
  for (const auto& v : schema.vectors) {
    if (v.name != field_name) continue;
    if (v.index_param) return &*v.index_param;
    break;
  }
  for (const auto& f : schema.fields) {
    if (f.name != field_name) continue;
    return f.index_param ? &*f.index_param : nullptr;
  }
  return nullptr;
}

uint32_t column_metric(const CollectionState& s, std::string_view field_name, uint32_t fallback) {
  const auto settings = s.settings.get(s.schema, s.store.generation());
  const IndexSettings* column = vector_settings(s.schema, *settings, field_name);
  if (!column || !column->metric_code || !types::metric_type_from_code(*column->metric_code)) {
    return fallback;
  }
  return static_cast<uint32_t>(*column->metric_code);
}

std::vector<Doc> run_query(const CollectionState& s, const model::Query& q, uint64_t topk,
                           uint32_t metric, CacheSnapshot* snapshot) {
  stats::QueryTelemetry& t = *s.telemetry;
  const std::span<const Doc> docs = s.store.docs();
  const scan::MergedParams merged(q.param ? &*q.param : nullptr,
                                  column_params(s.schema, q.field_name));
  const scan::ScanPlan plan = scan::compute_scan_plan(q, docs.size(), merged);
  count_query(t, plan);
  const scan::FilterState filter = scan::compile_filter(q.filter_expr);

  std::unique_ptr<CacheSnapshot> local;
  if (!snapshot) local = std::make_unique<CacheSnapshot>(0);
  CacheSnapshot& snap = snapshot ? *snapshot : *local;
  const bool any_filter = (q.filter && !q.filter->empty()) || q.filter_expr.has_value();
  const Context x{s, q, docs, snap, filter, any_filter, metric, plan, topk};

  if (q.has_fts()) {
    t.fts_query_count.fetch_add(1, RELAXED);
    return full_text(x);
  }
  const std::optional<QueryVector> qv = query_vector(s, q);
  if (!qv || (!qv->dense() && !qv->sparse)) return {};
  const std::optional<AllowSet> allow = AllowSet::build(s, q.filter, snap.ids(s));
  const AllowSet* allow_ptr = allow ? &*allow : nullptr;
  if (qv->sparse) return sparse_query(x, *qv->sparse, allow_ptr);
  return dense_query(x, merged, *qv->dense(), allow_ptr);
}

}  // namespace tarn_core::engine::query

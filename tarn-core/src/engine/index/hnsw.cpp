#include "engine/index/hnsw.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/doc_store.h"
#include "engine/index/entry_ids.h"
#include "engine/simd/builder_kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr float NEAR_DUPLICATE = 1e-4f;
// Insertions planned ahead per pool thread.
constexpr size_t PLANS_PER_THREAD = 4;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Orders scores best first with NaN below every number: a strict weak order
// even when NaN appears.
inline bool score_less(float a, float b) {
  if (std::isnan(a)) return !std::isnan(b);
  return a < b;
}

// Decides "squared distance below 1e-4" between rows. Rows of one length
// whose Euclidean norms differ by clearly more than 0.01 are at least that
// far apart (|a - b| >= ||a| - |b||), and the 32-bit distance of such rows
// stays above 1e-4 however it rounds (its relative error is below 0.5% for
// up to 65536 elements), so most pairs are settled without reading them;
// the rest go through an early-exit kernel that returns the exact answer.
class NearTest {
 public:
  explicit NearTest(const NodeVectors& rows) : rows_(rows) {
    if (!rows.uniform() || rows.dim() > 65536) return;
    norms_.resize(rows.size());
    constexpr size_t CHUNK = 4096;
    const size_t chunks = (rows.size() + CHUNK - 1) / CHUNK;
    concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
      for (size_t i = c * CHUNK; i < std::min(rows.size(), (c + 1) * CHUNK); ++i) {
        double s = 0.0;
        for (float v : rows.row(i)) s += static_cast<double>(v) * v;
        norms_[i] = std::sqrt(s);
      }
    });
    slack_ = 1e-12 * static_cast<double>(rows.dim());
  }

  // The norm of row i, or 0 when the norms are not used.
  double norm(uint32_t i) const { return norms_.empty() ? 0.0 : norms_[i]; }

  // Whether rows a and b, of norms na and nb (from norm()), are nearer
  // than the threshold.
  bool near(uint32_t a, double na, uint32_t b, double nb) const {
    if (!norms_.empty()) {
      const double gap = std::fabs(na - nb);
      if (gap >= 0.0101 + slack_ * (na + nb)) return false;  // false for NaN gaps too: fall through
    }
    const auto ra = rows_.row(a);
    const auto rb = rows_.row(b);
    return simd::l2sq_below(ra.data(), rb.data(), std::min(ra.size(), rb.size()), NEAR_DUPLICATE);
  }

 private:
  const NodeVectors& rows_;
  std::vector<double> norms_;
  double slack_ = 0.0;
};

// kept_norms: scratch, the norms of the kept rows side by side, so the
// test against every kept row reads no scattered norm.
void select_neighbors(const NearTest& near, std::span<const uint32_t> candidates,
                      uint64_t max_links, std::vector<uint32_t>& kept,
                      std::vector<double>& kept_norms) {
  kept.clear();
  if (candidates.size() <= max_links) {
    kept.assign(candidates.begin(), candidates.end());
    return;
  }
  if (max_links == 0) return;
  kept_norms.clear();
  const uint64_t budget = saturating_mul(max_links, 4);
  uint64_t examined = 0;
  for (uint32_t c : candidates) {
    if (examined == budget) break;
    ++examined;
    const double nc = near.norm(c);
    bool dropped = false;
    for (size_t k = 0; k < kept.size(); ++k) {
      if (near.near(c, nc, kept[k], kept_norms[k])) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    kept.push_back(c);
    kept_norms.push_back(nc);
    if (kept.size() == max_links) break;
  }
}

}  // namespace

HnswLevel::HnswLevel(size_t n, size_t cap) {
  if (cap > 0 && cap <= FLAT_CAP) {
    stride_ = cap + 1;
    flat_.assign(n * stride_, 0);
  } else {
    lists_.resize(n);
  }
}

HnswLevel::HnswLevel(std::vector<std::vector<uint32_t>> lists) : lists_(std::move(lists)) {
  for (const auto& l : lists_) listed_ += l.empty() ? 0 : 1;
}

void HnswLevel::set(uint32_t node, std::span<const uint32_t> list) {
  const bool had = has(node);
  if (stride_ > 0) {
    assert(list.size() < stride_);
    uint32_t* slot = flat_.data() + size_t{node} * stride_;
    slot[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), slot + 1);
  } else {
    if (node >= lists_.size()) lists_.resize(size_t{node} + 1);
    lists_[node].assign(list.begin(), list.end());
  }
  listed_ += (!had && !list.empty()) ? 1 : 0;
  listed_ -= (had && list.empty()) ? 1 : 0;
}

void HnswLevel::push(uint32_t node, uint32_t value) {
  if (!has(node)) ++listed_;
  if (stride_ > 0) {
    uint32_t* slot = flat_.data() + size_t{node} * stride_;
    assert(slot[0] + 1 < stride_);
    slot[1 + slot[0]++] = value;
  } else {
    if (node >= lists_.size()) lists_.resize(size_t{node} + 1);
    lists_[node].push_back(value);
  }
}

std::vector<std::vector<uint32_t>> HnswLevel::take_lists(size_t n) {
  std::vector<std::vector<uint32_t>> out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto l = list(static_cast<uint32_t>(i));
    out[i].assign(l.begin(), l.end());
  }
  return out;
}

std::vector<uint32_t> hnsw_node_level(size_t n, double ml) {
  std::vector<uint32_t> levels(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t z = (static_cast<uint64_t>(i) + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    z ^= z << 13;
    z ^= z >> 7;
    z ^= z << 17;
    double u = static_cast<double>(z >> 11) * 0x1p-53;
    u = std::max(u, 1e-10);
    const double level = std::floor(-(std::log(u) * ml));
    // Saturating conversion: negative and NaN give 0, anything at or above
    // the cap gives the cap.
    uint32_t l = 0;
    if (level >= static_cast<double>(HNSW_MAX_LEVEL)) {
      l = HNSW_MAX_LEVEL;
    } else if (level > 0.0) {
      l = static_cast<uint32_t>(level);
    }
    levels[i] = l;
  }
  return levels;
}

void hnsw_search_layer(const NodeMetric& metric, const HnswLevel& level, uint32_t entry,
                       std::span<const float> q, float q_norm, uint64_t ef, HnswScratch& s,
                       std::vector<uint32_t>& out) {
  out.clear();
  s.looked.clear();
  const size_t n = metric.rows().size();
  if (s.mark.size() != n) {
    s.mark.assign(n, 0);
    s.epoch = 0;
  }
  if (++s.epoch == 0) {
    std::fill(s.mark.begin(), s.mark.end(), 0);
    s.epoch = 1;
  }
  const float entry_score = metric.score(q, q_norm, entry);
  s.mark[entry] = s.epoch;
  s.results.clear();
  s.results.push_back({entry_score, entry});
  if (level.listed() > 0) {
    auto heap_less = [](const HnswScratch::Scored& a, const HnswScratch::Scored& b) {
      return score_less(a.score, b.score);
    };
    s.heap.clear();
    s.heap.push_back({entry_score, entry});
    const uint64_t max_expanded = saturating_mul(ef, 4);
    uint64_t expanded = 0;
    while (!s.heap.empty()) {
      std::pop_heap(s.heap.begin(), s.heap.end(), heap_less);
      const uint32_t c = s.heap.back().node;
      s.heap.pop_back();
      if (expanded == max_expanded) break;
      ++expanded;
      s.looked.push_back(c);
      const auto list = level.list(c);
      if (list.empty()) continue;
      s.fresh.clear();
      for (uint32_t nb : list) {
        if (nb >= n || s.mark[nb] == s.epoch) continue;
        s.mark[nb] = s.epoch;
        s.fresh.push_back(nb);
      }
      s.fresh_scores.resize(s.fresh.size());
      metric.scores(q, q_norm, s.fresh.data(), s.fresh.size(), s.fresh_scores.data());
      for (size_t k = 0; k < s.fresh.size(); ++k) {
        const HnswScratch::Scored item{s.fresh_scores[k], s.fresh[k]};
        s.results.push_back(item);
        s.heap.push_back(item);
        std::push_heap(s.heap.begin(), s.heap.end(), heap_less);
      }
      if (!s.heap.empty()) level.prefetch(s.heap.front().node);
    }
  }
  // Best score first, ties in discovery order (the first ef of a stable
  // sort): a bounded insertion into the kept prefix, since ef is small and
  // most results lose to the worst kept one at once.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(ef, s.results.size()));
  if (keep == 0) return;
  auto before = [](const HnswScratch::Scored& a, const HnswScratch::Scored& b) {
    return score_less(b.score, a.score);  // strictly better; ties keep discovery order
  };
  std::vector<HnswScratch::Scored>& top = s.heap;  // reused as the kept prefix
  top.clear();
  for (const HnswScratch::Scored& r : s.results) {
    if (top.size() == keep) {
      if (!before(r, top.back())) continue;
      top.pop_back();
    }
    auto at = std::upper_bound(top.begin(), top.end(), r, before);
    top.insert(at, r);
  }
  out.reserve(keep);
  for (const auto& r : top) out.push_back(r.node);
}

std::vector<uint32_t> select_neighbors_heuristic(const NodeVectors& rows, uint32_t /*base*/,
                                                 std::span<const uint32_t> candidates,
                                                 uint64_t max_links) {
  NearTest near(rows);
  std::vector<uint32_t> kept;
  std::vector<double> kept_norms;
  select_neighbors(near, candidates, max_links, kept, kept_norms);
  return kept;
}

uint64_t hnsw_base_degree(uint64_t m) {
  return saturating_mul(m, 2);
}

namespace {

// One insertion computed against the graph of a committed prefix of the
// nodes: the lists it read and the lists it writes, in the order the
// insertion writes them. Everything an insertion does is a function of the
// lists it reads (and of whether each level it visits has any list yet):
// when none of them changed since it was planned, applying its writes gives
// exactly the graph that inserting it then would have given.
struct InsertPlan {
  struct Write {
    uint32_t level;
    uint32_t node;
    uint32_t begin;  // into lists
    uint32_t count;
  };
  uint32_t base = 0;            // nodes committed when it was planned
  std::vector<uint64_t> reads;  // level << 32 | node, each list it looked up
  uint64_t asked_levels = 0;    // bit lc: it asked whether level lc has any list
  uint64_t listed_levels = 0;   // bit lc: and level lc had one
  std::vector<Write> writes;
  std::vector<uint32_t> lists;
};

// Scratch of one thread's plans.
struct PlanScratch {
  HnswScratch search;
  std::vector<uint32_t> found, selected, kept, order, merged;
  std::vector<float> dist, scores;
  std::vector<double> kept_norms;
  std::vector<Ranked> pairs;
};

// The build's fixed inputs and its graph. Planning reads the graph only;
// commits write it, never while plans run.
class HnswBuild {
 public:
  HnswBuild(const NodeVectors& rows, uint64_t m, uint32_t metric_code)
      : rows_(rows), metric_(rows, metric_code), near_(rows), m_(m), m0_(hnsw_base_degree(m)) {
    const size_t n = rows.size();
    const double ml = 1.0 / std::max(std::log(static_cast<double>(m)), 1e-10);
    levels_ = hnsw_node_level(n, ml);
    top_ = *std::max_element(levels_.begin(), levels_.end());
    ef_ = std::max<uint64_t>(m, 16);
    // The insertion entry point depends on the levels alone: node 0 first,
    // then each node whose level tops the current entry's.
    entry_at_.resize(n);
    uint32_t entry = 0;
    for (uint32_t i = 0; i < n; ++i) {
      entry_at_[i] = entry;
      if (levels_[i] > levels_[entry]) entry = i;
    }
    // A list holds at most M entries: a reverse link that overfills one is
    // re-selected before it is stored.
    graph_.reserve(top_ + 1);
    graph_.emplace_back(n, m0_ < HnswLevel::FLAT_CAP ? static_cast<size_t>(m0_) : 0);
    for (uint32_t l = 1; l <= top_; ++l) graph_.emplace_back(n, 0);
    version_.assign(top_ + 1, std::vector<uint32_t>(n, 0));
  }

  // Computes node i's insertion against the graph as it stands.
  void plan(uint32_t i, PlanScratch& s, InsertPlan& p) const;
  // True when applying p now gives what planning it now would.
  bool still_valid(const InsertPlan& p) const;
  // Applies node i's plan to the graph.
  void commit(uint32_t i, const InsertPlan& p);

  std::vector<std::vector<uint32_t>> take_level0() { return graph_[0].take_lists(rows_.size()); }

 private:
  static void add_write(InsertPlan& p, uint32_t level, uint32_t node,
                        std::span<const uint32_t> list) {
    p.writes.push_back(
        {level, node, static_cast<uint32_t>(p.lists.size()), static_cast<uint32_t>(list.size())});
    p.lists.insert(p.lists.end(), list.begin(), list.end());
  }
  static uint64_t read_key(uint32_t level, uint32_t node) { return (uint64_t{level} << 32) | node; }

  const NodeVectors& rows_;
  const NodeMetric metric_;
  const NearTest near_;
  const uint64_t m_;
  const uint64_t m0_;
  uint64_t ef_ = 0;
  std::vector<uint32_t> levels_;
  uint32_t top_ = 0;
  std::vector<uint32_t> entry_at_;
  std::vector<HnswLevel> graph_;
  // version_[lc][node]: 1 + the node whose commit last wrote that list (0:
  // never written).
  std::vector<std::vector<uint32_t>> version_;
};

void HnswBuild::plan(uint32_t i, PlanScratch& s, InsertPlan& p) const {
  p.reads.clear();
  p.writes.clear();
  p.lists.clear();
  p.asked_levels = 0;
  p.listed_levels = 0;
  const auto q = rows_.row(i);
  const float q_norm = NodeMetric::norm_of(q);
  const uint32_t l = levels_[i];
  uint32_t cur = entry_at_[i];
  // Greedy descent through the levels above the node's own.
  for (uint32_t lc = top_; lc > l; --lc) {
    const HnswLevel& level = graph_[lc];
    float best = metric_.score(q, q_norm, cur);
    p.asked_levels |= uint64_t{1} << lc;
    if (level.listed() == 0) continue;
    p.listed_levels |= uint64_t{1} << lc;
    for (;;) {
      p.reads.push_back(read_key(lc, cur));
      if (!level.has(cur)) break;
      const auto list = level.list(cur);
      s.scores.resize(list.size());
      metric_.scores(q, q_norm, list.data(), list.size(), s.scores.data());
      const uint32_t before = cur;
      for (size_t k = 0; k < list.size(); ++k) {
        if (s.scores[k] > best) {
          best = s.scores[k];
          cur = list[k];
        }
      }
      if (cur == before) break;
    }
  }
  for (uint32_t lc = std::min(l, top_) + 1; lc-- > 0;) {
    const HnswLevel& level = graph_[lc];
    p.asked_levels |= uint64_t{1} << lc;
    if (level.listed() > 0) p.listed_levels |= uint64_t{1} << lc;
    hnsw_search_layer(metric_, level, cur, q, q_norm, ef_, s.search, s.found);
    for (uint32_t node : s.search.looked) p.reads.push_back(read_key(lc, node));
    const uint64_t max_links = lc == 0 ? m0_ : m_;
    select_neighbors(near_, s.found, max_links, s.selected, s.kept_norms);
    add_write(p, lc, i, s.selected);
    // Reverse links. Only node 0 can find itself (it is its own entry), and
    // then it is in its own list already.
    for (uint32_t nb : s.selected) {
      if (nb == i) continue;
      p.reads.push_back(read_key(lc, nb));
      const auto before = level.list(nb);
      if (std::find(before.begin(), before.end(), i) != before.end()) continue;
      s.merged.assign(before.begin(), before.end());
      s.merged.push_back(i);
      if (s.merged.size() <= max_links) {
        add_write(p, lc, nb, s.merged);
        continue;
      }
      // Too many links: keep the best by vamana_dist from nb (stable, NaN
      // last), thinned by the same heuristic.
      s.dist.resize(s.merged.size());
      metric_.dists(nb, s.merged.data(), s.merged.size(), s.dist.data());
      s.pairs.resize(s.merged.size());
      for (size_t k = 0; k < s.merged.size(); ++k) {
        s.pairs[k] = {s.dist[k], static_cast<uint32_t>(k)};
      }
      std::sort(s.pairs.begin(), s.pairs.end(),
                [](const Ranked& a, const Ranked& b) { return ranked_before(a, b); });
      s.order.resize(s.pairs.size());
      for (size_t k = 0; k < s.pairs.size(); ++k) s.order[k] = s.merged[s.pairs[k].pos];
      select_neighbors(near_, s.order, max_links, s.kept, s.kept_norms);
      add_write(p, lc, nb, s.kept);
    }
    if (!s.found.empty()) cur = s.found[0];
  }
}

bool HnswBuild::still_valid(const InsertPlan& p) const {
  for (uint64_t bits = p.asked_levels; bits != 0; bits &= bits - 1) {
    const auto lc = static_cast<uint32_t>(__builtin_ctzll(bits));
    const bool listed = (p.listed_levels >> lc) & 1;
    if ((graph_[lc].listed() > 0) != listed) return false;
  }
  for (uint64_t key : p.reads) {
    if (version_[key >> 32][static_cast<uint32_t>(key)] > p.base) return false;
  }
  return true;
}

void HnswBuild::commit(uint32_t i, const InsertPlan& p) {
  for (const InsertPlan::Write& w : p.writes) {
    graph_[w.level].set(w.node, {p.lists.data() + w.begin, w.count});
    version_[w.level][w.node] = i + 1;
  }
}

}  // namespace

// Insertions run in node order, each against the graph of every node
// before it, as a sequential build would; the pool plans the next few
// insertions at once against the committed graph, and each plan is applied
// in order if nothing it read has changed since, or planned again. So the
// graph is the sequential one, whatever the number of threads.
AnnGraph build_hnsw(const NodeVectors& rows, uint64_t m, uint32_t metric_code, size_t ref_len) {
  const size_t n = rows.size();
  std::vector<std::vector<uint32_t>> level0_lists;
  std::vector<uint8_t> has_list;
  if (n == 0) return make_ann_graph(rows, level0_lists, has_list, {});

  HnswBuild build(rows, m, metric_code);
  concurrency::WorkerPool& pool = concurrency::worker_pool();
  const unsigned threads = pool.size();
  // Plans of nodes committed .. committed + WINDOW - 1 at most, by node
  // modulo the window. Planning further ahead than a few per thread only
  // plans what later commits invalidate.
  const size_t window = size_t{threads} * PLANS_PER_THREAD;
  std::vector<InsertPlan> plans(window);
  std::vector<PlanScratch> scratch(threads);
  std::vector<uint32_t> todo;
  uint32_t committed = 0;
  uint32_t planned_end = 0;  // every node below it has a plan (maybe stale)
  while (committed < n) {
    if (concurrency::stop_requested()) return {};
    todo.clear();
    for (uint32_t j = committed; j < planned_end; ++j) {
      if (!build.still_valid(plans[j % window])) todo.push_back(j);
    }
    while (todo.size() < threads && planned_end < n && planned_end - committed < window) {
      todo.push_back(planned_end++);
    }
    std::atomic<size_t> next{0};
    pool.run(static_cast<unsigned>(std::min<size_t>(threads, todo.size())), [&](unsigned slot) {
      for (size_t k = next.fetch_add(1, std::memory_order_relaxed); k < todo.size();
           k = next.fetch_add(1, std::memory_order_relaxed)) {
        InsertPlan& p = plans[todo[k] % window];
        build.plan(todo[k], scratch[slot], p);
        p.base = committed;
      }
    });
    // The first plan was made against the graph as it stands, so at least
    // one node is committed per round.
    while (committed < planned_end && build.still_valid(plans[committed % window])) {
      build.commit(committed, plans[committed % window]);
      ++committed;
    }
  }

  level0_lists = build.take_level0();
  has_list.resize(n);
  for (size_t i = 0; i < n; ++i) has_list[i] = level0_lists[i].empty() ? 0 : 1;
  return make_ann_graph(rows, level0_lists, has_list, choose_hnsw_entry_ids(rows, ref_len));
}

Result<AnnGraph> build_hnsw_graph(const DocStore& store, const model::CollectionSchema& schema,
                                  std::string_view field, uint64_t m, uint32_t metric) {
  if (m == 0) return TarnError::invalid_argument("hnsw m must be > 0");
  const NodeVectors rows = gather_dense_rows(store, field);
  AnnGraph graph =
      build_hnsw(rows, m, metric, reference_length(rows, declared_dimension(schema, field)));
  if (concurrency::stop_requested()) return error::cancelled_error();
  return graph;
}

}  // namespace tarn_core::engine::index

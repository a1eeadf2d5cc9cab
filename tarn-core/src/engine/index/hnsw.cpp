#include "engine/index/hnsw.h"

#include <algorithm>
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
// Insertions between two looks at the cancel flag.
constexpr uint32_t STOP_CHECK_NODES = 256;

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

  bool near(uint32_t a, uint32_t b) const {
    if (!norms_.empty()) {
      const double na = norms_[a], nb = norms_[b];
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

void select_neighbors(const NearTest& near, std::span<const uint32_t> candidates,
                      uint64_t max_links, std::vector<uint32_t>& kept) {
  kept.clear();
  if (candidates.size() <= max_links) {
    kept.assign(candidates.begin(), candidates.end());
    return;
  }
  if (max_links == 0) return;
  const uint64_t budget = saturating_mul(max_links, 4);
  uint64_t examined = 0;
  for (uint32_t c : candidates) {
    if (examined == budget) break;
    ++examined;
    bool dropped = false;
    for (uint32_t k : kept) {
      if (near.near(c, k)) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    kept.push_back(c);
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
  select_neighbors(near, candidates, max_links, kept);
  return kept;
}

uint64_t hnsw_base_degree(uint64_t m) {
  return saturating_mul(m, 2);
}

AnnGraph build_hnsw(const NodeVectors& rows, uint64_t m, uint32_t metric_code, size_t ref_len) {
  const size_t n = rows.size();
  std::vector<std::vector<uint32_t>> level0_lists;
  std::vector<uint8_t> has_list;
  if (n == 0) return make_ann_graph(rows, level0_lists, has_list, {});

  const double ml = 1.0 / std::max(std::log(static_cast<double>(m)), 1e-10);
  const std::vector<uint32_t> levels = hnsw_node_level(n, ml);
  const uint32_t top = *std::max_element(levels.begin(), levels.end());
  const uint64_t ef = std::max<uint64_t>(m, 16);
  const uint64_t m0 = hnsw_base_degree(m);
  // A list holds at most M entries between insertions and one more while a
  // reverse link waits for its re-selection.
  std::vector<HnswLevel> graph;
  graph.reserve(top + 1);
  graph.emplace_back(n, m0 < HnswLevel::FLAT_CAP ? static_cast<size_t>(m0) + 1 : 0);
  for (uint32_t l = 1; l <= top; ++l) graph.emplace_back(n, 0);

  const NodeMetric metric(rows, metric_code);
  const NearTest near(rows);
  HnswScratch scratch;
  std::vector<uint32_t> found, selected, kept, order;
  std::vector<float> dist, scores;
  struct Pair {
    float dist;
    uint32_t pos;
  };
  std::vector<Pair> pairs;

  uint32_t entry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i % STOP_CHECK_NODES == 0 && concurrency::stop_requested()) return {};
    const auto q = rows.row(i);
    const float q_norm = NodeMetric::norm_of(q);
    const uint32_t l = levels[i];
    uint32_t cur = entry;
    // Greedy descent through the levels above the node's own.
    for (uint32_t lc = top; lc > l; --lc) {
      const HnswLevel& level = graph[lc];
      float s = metric.score(q, q_norm, cur);
      if (level.listed() == 0) continue;
      for (;;) {
        if (!level.has(cur)) break;
        const auto list = level.list(cur);
        scores.resize(list.size());
        metric.scores(q, q_norm, list.data(), list.size(), scores.data());
        const uint32_t before = cur;
        for (size_t k = 0; k < list.size(); ++k) {
          if (scores[k] > s) {
            s = scores[k];
            cur = list[k];
          }
        }
        if (cur == before) break;
      }
    }
    for (uint32_t lc = std::min(l, top) + 1; lc-- > 0;) {
      HnswLevel& level = graph[lc];
      hnsw_search_layer(metric, level, cur, q, q_norm, ef, scratch, found);
      const uint64_t max_links = lc == 0 ? m0 : m;
      select_neighbors(near, found, max_links, selected);
      level.set(i, selected);
      for (uint32_t nb : selected) {
        const auto before = level.list(nb);
        if (std::find(before.begin(), before.end(), i) != before.end()) continue;
        level.push(nb, i);
        const auto list = level.list(nb);
        if (list.size() <= max_links) continue;
        // Too many links: keep the best by vamana_dist from nb (stable,
        // NaN last), thinned by the same heuristic.
        dist.resize(list.size());
        metric.dists(nb, list.data(), list.size(), dist.data());
        pairs.resize(list.size());
        for (size_t k = 0; k < list.size(); ++k) pairs[k] = {dist[k], static_cast<uint32_t>(k)};
        std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
          const bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
          if (an != bn) return bn;
          if (!an && a.dist != b.dist) return a.dist < b.dist;
          return a.pos < b.pos;
        });
        order.resize(pairs.size());
        for (size_t k = 0; k < pairs.size(); ++k) order[k] = list[pairs[k].pos];
        select_neighbors(near, order, max_links, kept);
        level.set(nb, kept);
      }
      if (!found.empty()) cur = found[0];
    }
    if (l > levels[entry]) entry = i;
  }

  level0_lists = graph[0].take_lists(n);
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

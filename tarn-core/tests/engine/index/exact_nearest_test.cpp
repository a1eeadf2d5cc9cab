// ExactNearest against a plain scan: the same rows, distances and order on
// data where a bound without its margins or a tie broken the wrong way
// shows (duplicates, grid points at equal distances, overflowing and
// underflowing distances), for every pool size; and the Vamana build that
// runs on it against a plain reference of both passes.

#include "engine/index/exact_nearest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"
#include "engine/index/vamana.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {
namespace {

using model::Dense;

struct Shape {
  const char* name;
  size_t n, dim;
  // 0: clusters of N(centre, 1); 1: points on the grid {0, 1, 2}^dim, so
  // that many distances are equal and many rows repeat; 2: clusters with
  // a few rows of +-3e38 (squared distances overflow to infinity); 3:
  // values about 1e-25 (squares underflow to subnormals and zero); 4:
  // multiples of 0.1 on a line or a plane, where a cluster's lower bound is
  // reached by its outermost member and distances tie in rounding, so a
  // bound computed without its error margins skips rows that belong.
  int kind;
  size_t clusters;
};

const Shape SHAPES[] = {
    {"clusters", 1500, 12, 0, 30},
    {"one cluster, odd length", 900, 7, 0, 1},
    {"grid ties and duplicates", 800, 5, 1, 0},
    {"grid ties, length 1", 300, 1, 1, 0},
    {"overflowing distances", 600, 6, 2, 12},
    {"underflowing distances", 500, 9, 3, 5},
    {"one row", 1, 4, 0, 1},
    {"tenths on a line", 1500, 1, 4, 0},
    {"tenths on a plane", 1500, 2, 4, 0},
};

std::vector<Dense> make_rows(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Dense> out;
  if (s.kind == 1 || s.kind == 4) {
    for (size_t i = 0; i < s.n; ++i) {
      Dense v(s.dim);
      for (float& x : v) {
        x = s.kind == 1 ? static_cast<float>(rng() % 3) : static_cast<float>(rng() % 400) * 0.1f;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
  for (const auto& [id, v] : testing::separated_clusters(s.n, s.dim, s.clusters, seed)) {
    out.push_back(std::get<Dense>(v));
  }
  if (s.kind == 2) {
    for (size_t i = 0; i < s.n; i += 97) {
      for (size_t d = 0; d < s.dim; ++d) out[i][d] = (i + d) % 2 ? 3e38f : -3e38f;
    }
  }
  if (s.kind == 3) {
    for (auto& v : out) {
      for (float& x : v) x *= 1e-25f;
    }
  }
  return out;
}

// The k first positions other than `skip` that `admit` takes, by a scan of
// every row: kernel distance ascending, then position.
std::vector<Ranked> plain_nearest(const std::vector<Dense>& rows, const float* q, size_t dim,
                                  size_t k, size_t skip, const std::vector<uint8_t>& admit) {
  std::vector<Ranked> all;
  for (size_t p = 0; p < rows.size(); ++p) {
    if (p == skip || !admit[p]) continue;
    all.push_back({simd::l2sq_f32({q, dim}, rows[p]), static_cast<uint32_t>(p)});
  }
  std::stable_sort(all.begin(), all.end(), ranked_before);
  all.resize(std::min(k, all.size()));
  return all;
}

bool same(const std::vector<Ranked>& a, const std::vector<Ranked>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bit for bit: the distances come from the same kernel.
    if (a[i].pos != b[i].pos || std::memcmp(&a[i].dist, &b[i].dist, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ExactNearestTest, NearestEqualsAPlainScan) {
  for (const Shape& s : SHAPES) {
    SCOPED_TRACE(s.name);
    const std::vector<Dense> vs = make_rows(s, static_cast<uint32_t>(s.n + s.dim));
    const std::vector<std::string> ids(vs.size(), "x");
    NodeVectors rows;
    for (size_t i = 0; i < vs.size(); ++i) rows.push_borrowed(&ids[i], vs[i]);
    // Members in a shuffled order: positions are not row numbers.
    std::vector<uint32_t> members(vs.size());
    for (size_t i = 0; i < members.size(); ++i) members[i] = static_cast<uint32_t>(i);
    std::shuffle(members.begin(), members.end(), std::mt19937(7));
    std::vector<Dense> by_pos;
    for (uint32_t m : members) by_pos.push_back(vs[m]);
    std::vector<uint8_t> all(vs.size(), 1), some(vs.size(), 0);
    for (size_t p = 0; p < some.size(); p += 3) some[p] = 1;
    // Queries: members, and points between and beyond them.
    std::vector<Dense> queries;
    for (size_t p = 0; p < by_pos.size(); p += 29) queries.push_back(by_pos[p]);
    for (size_t p = 0; p + 1 < by_pos.size(); p += 67) {
      Dense q(s.dim);
      for (size_t d = 0; d < s.dim; ++d) q[d] = 0.5f * by_pos[p][d] + 0.5f * by_pos[p + 1][d];
      queries.push_back(q);
    }
    for (unsigned threads : {1u, 3u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      const auto index = ExactNearest::build(rows, members, s.dim);
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(index->size(), vs.size());
      ExactNearest::Scratch scratch;
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        const float* q = queries[qi].data();
        const size_t skip = qi * 29 < by_pos.size() ? qi * 29 : SIZE_MAX;
        for (size_t k : {size_t{1}, size_t{10}, vs.size() + 5}) {
          EXPECT_TRUE(same(index->nearest(q, k, skip, scratch),
                           plain_nearest(by_pos, q, s.dim, k, skip, all)))
              << "query " << qi << " k " << k << " threads " << threads;
          EXPECT_TRUE(same(index->nearest(
                               q, k, SIZE_MAX, [&](uint32_t p) { return some[p] != 0; }, scratch),
                           plain_nearest(by_pos, q, s.dim, k, SIZE_MAX, some)))
              << "admitted, query " << qi << " k " << k << " threads " << threads;
        }
        EXPECT_TRUE(index->nearest(q, 0, skip, scratch).empty());
      }
      // The same answers for queries taken several at a time.
      ExactNearest::GroupScratch group_scratch;
      std::vector<std::vector<Ranked>> got;
      for (size_t first = 0; first < queries.size(); first += 5) {
        const size_t count = std::min<size_t>(5, queries.size() - first);
        const float* qs[5];
        size_t skips[5];
        for (size_t i = 0; i < count; ++i) {
          qs[i] = queries[first + i].data();
          skips[i] = (first + i) * 29 < by_pos.size() ? (first + i) * 29 : SIZE_MAX;
        }
        for (size_t k : {size_t{1}, size_t{10}, vs.size() + 5}) {
          index->nearest_many(qs, skips, count, k, group_scratch, got);
          ASSERT_EQ(got.size(), count);
          for (size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(same(got[i], plain_nearest(by_pos, qs[i], s.dim, k, skips[i], all)))
                << "group of query " << first + i << " k " << k << " threads " << threads;
          }
        }
      }
    }
  }
}

TEST(ExactNearestTest, RowsTheBoundsDoNotModelAreRefused) {
  const std::vector<std::string> ids(3, "x");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<Dense> rows;
  };
  const Case cases[] = {
      {"NaN value", {{1, 2}, {nan, 0}, {3, 4}}},
      {"infinite value", {{1, 2}, {0, -inf}, {3, 4}}},
      {"another length", {{1, 2}, {0, 1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    NodeVectors rows;
    for (size_t i = 0; i < c.rows.size(); ++i) rows.push_borrowed(&ids[i], c.rows[i]);
    const std::vector<uint32_t> members = {0, 1, 2};
    EXPECT_FALSE(ExactNearest::build(rows, members, 2).has_value()) << c.name;
  }
}

// Both passes of the builder as written out plainly: every candidate
// scored and sorted stably, lists kept by node number.
std::vector<std::vector<uint32_t>> plain_vamana(const NodeVectors& rows, const NodeMetric& metric,
                                                size_t pool, const PruneParams& params) {
  const size_t n = rows.size();
  std::vector<std::vector<uint32_t>> lists(n);
  auto ranked = [&](uint32_t u, const std::vector<uint32_t>& others) {
    std::vector<VamanaCandidate> c;
    for (uint32_t w : others) c.push_back({w, metric.dist(u, w)});
    // No NaN distance arises from finite rows under the squared distance.
    std::stable_sort(c.begin(), c.end(), [](const VamanaCandidate& a, const VamanaCandidate& b) {
      return a.dist < b.dist;
    });
    return c;
  };
  for (uint32_t u = 0; u < n; ++u) {
    std::vector<uint32_t> others;
    for (uint32_t w = 0; w < n; ++w) {
      if (w != u) others.push_back(w);
    }
    auto c = ranked(u, others);
    c.resize(std::min(pool, c.size()));
    lists[u] = robust_prune(u, c, metric, params);
  }
  for (uint32_t u = 0; u < n; ++u) {
    const auto copy = lists[u];
    for (uint32_t w : copy) {
      auto& list = lists[w];
      if (std::find(list.begin(), list.end(), u) != list.end()) continue;
      list.push_back(u);
      if (list.size() > params.max_degree) list = robust_prune(w, ranked(w, list), metric, params);
    }
  }
  return lists;
}

TEST(ExactNearestTest, VamanaGraphEqualsThePlainBuild) {
  // Small degrees make the reverse-edge pass prune lists often and its
  // steps share lists often, so steps run out of order would show.
  struct Params {
    uint64_t r, l;
    bool saturate;
    double alpha;
  };
  const Params params_list[] = {{8, 14, true, 1.2}, {3, 10, false, 1.0}, {5, 5, true, 1.5}};
  const Shape shapes[] = {SHAPES[0], SHAPES[2], SHAPES[4]};
  for (const Shape& s : shapes) {
    for (uint32_t metric_code : {1u, 4u}) {
      const std::vector<Dense> vs = make_rows(s, 11);
      std::vector<std::string> ids;
      for (size_t i = 0; i < vs.size(); ++i) ids.push_back("d" + std::to_string(i));
      NodeVectors rows;
      for (size_t i = 0; i < vs.size(); ++i) rows.push_borrowed(&ids[i], vs[i]);
      const NodeMetric metric(rows, metric_code);
      for (const Params& p : params_list) {
        // The squared distance under MIPS-L2 is the same one: one set of
        // parameters shows that it takes the same path.
        if (metric_code == 4 && &p != &params_list[0]) continue;
        SCOPED_TRACE(std::string(s.name) + ", metric " + std::to_string(metric_code) + ", R " +
                     std::to_string(p.r));
        const PruneParams params{p.r, VAMANA_DEFAULT_MAX_CANDIDATES, p.saturate, p.alpha};
        const auto want = plain_vamana(rows, metric, std::max(p.r, p.l), params);
        for (unsigned threads : {1u, 4u}) {
          concurrency::WorkerPool pool(threads);
          concurrency::ScopedPoolOverride use(pool);
          const AnnGraph g =
              build_vamana(rows, p.r, p.l, 0, p.saturate, metric_code, p.alpha, s.dim);
          ASSERT_EQ(g.list_nodes.size(), vs.size());
          for (size_t k = 0; k < g.list_nodes.size(); ++k) {
            ASSERT_EQ(g.lists[k], want[g.list_nodes[k]]) << "node " << g.list_nodes[k];
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::index

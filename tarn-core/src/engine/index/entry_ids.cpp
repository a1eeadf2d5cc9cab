#include "engine/index/entry_ids.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/index/build_metric.h"
#include "engine/index/farthest_points.h"
#include "engine/index/interleaved_rows.h"

namespace tarn_core::engine::index {

namespace {

constexpr double UNIT_ROUNDOFF = 0x1p-24;  // of a 32-bit float

// gamma(k) = k u / (1 - k u): the relative error bound of k roundings.
double gamma(double k) {
  const double ku = k * UNIT_ROUNDOFF;
  return ku >= 0.5 ? std::numeric_limits<double>::infinity() : ku / (1.0 - ku);
}

// The 32-bit sums of the given rows, each accumulated in member order:
// groups of rows share the passes over the interleaved members so that each
// chunk of members is read from cache by the whole group.
std::vector<float> exact_sums(const NodeVectors& rows, const InterleavedRows& packed,
                              const std::vector<uint32_t>& which) {
  constexpr size_t GROUP = 16;
  // 16 groups of 4 rows of up to 128 floats fit the first-level cache, where
  // the whole group of queries then reads them.
  constexpr size_t CHUNK_GROUPS = 16;
  std::vector<float> sums(which.size(), 0.0f);
  const size_t groups = (which.size() + GROUP - 1) / GROUP;
  concurrency::worker_pool().parallel_for(groups, [&](size_t t) {
    std::vector<float> dist(4 * CHUNK_GROUPS);
    const size_t first = t * GROUP;
    const size_t last = std::min(which.size(), first + GROUP);
    for (size_t begin = 0; begin < packed.groups(); begin += CHUNK_GROUPS) {
      const size_t end = std::min(packed.groups(), begin + CHUNK_GROUPS);
      for (size_t w = first; w < last; ++w) {
        const float* q = rows.row(which[w]).data();
        packed.l2sq(q, begin, end, dist.data());
        const size_t valid = std::min(packed.size(), 4 * end) - 4 * begin;
        float s = sums[w];
        for (size_t r = 0; r < valid; ++r) s += dist[r];
        sums[w] = s;
      }
    }
  });
  return sums;
}

// The first of `positions` (ascending) with the smallest sum; a NaN sum
// never replaces the current best.
uint32_t first_smallest(const std::vector<uint32_t>& members,
                        const std::vector<uint32_t>& positions, const std::vector<float>& sums) {
  size_t best = 0;
  for (size_t w = 1; w < positions.size(); ++w) {
    if (sums[w] < sums[best]) best = w;
  }
  return members[positions[best]];
}

}  // namespace

// Members (as positions into `members`) that can hold the smallest sum;
// every position when the bounds cannot be trusted.
std::vector<uint32_t> medoid_candidates(const NodeVectors& rows,
                                        const std::vector<uint32_t>& members) {
  const size_t n = members.size();
  const size_t dim = rows.len(members[0]);
  std::vector<uint32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);

  const double g_term = gamma(static_cast<double>(dim / 4 + 12));
  const double g_sum = gamma(static_cast<double>(n));
  if (!(g_term + g_sum < 0.25)) return all;

  // Centre, residual r = sum (x_j - c) and Q = sum |x_j - c|^2, in doubles,
  // per chunk and merged in chunk order.
  constexpr size_t CHUNK = 4096;
  const size_t chunks = (n + CHUNK - 1) / CHUNK;
  std::vector<std::vector<double>> part(chunks, std::vector<double>(dim, 0.0));
  auto& pool = concurrency::worker_pool();
  pool.parallel_for(chunks, [&](size_t c) {
    auto& acc = part[c];
    for (size_t i = c * CHUNK; i < std::min(n, (c + 1) * CHUNK); ++i) {
      const auto x = rows.row(members[i]);
      for (size_t d = 0; d < dim; ++d) acc[d] += x[d];
    }
  });
  std::vector<double> centre(dim, 0.0);
  for (const auto& acc : part) {
    for (size_t d = 0; d < dim; ++d) centre[d] += acc[d];
  }
  for (double& v : centre) v /= static_cast<double>(n);
  std::vector<double> q_part(chunks, 0.0);
  pool.parallel_for(chunks, [&](size_t c) {
    auto& acc = part[c];
    std::fill(acc.begin(), acc.end(), 0.0);
    double q = 0.0;
    for (size_t i = c * CHUNK; i < std::min(n, (c + 1) * CHUNK); ++i) {
      const auto x = rows.row(members[i]);
      for (size_t d = 0; d < dim; ++d) {
        const double e = x[d] - centre[d];
        acc[d] += e;
        q += e * e;
      }
    }
    q_part[c] = q;
  });
  std::vector<double> resid(dim, 0.0);
  double q_total = 0.0;
  for (size_t c = 0; c < chunks; ++c) {
    for (size_t d = 0; d < dim; ++d) resid[d] += part[c][d];
    q_total += q_part[c];
  }

  // The real sum E_i = n a_i - 2 b_i + Q. The doubles above err by far
  // less than `slack` relative to the magnitudes involved; squares of
  // differences below 2^-63 underflow in 32 bits, which `tiny` covers.
  const double nd = static_cast<double>(n);
  const double slack_rel = std::max(
      1e-6, 4.0 * (nd * static_cast<double>(dim) + nd + static_cast<double>(dim)) * 0x1p-53);
  const double tiny = nd * static_cast<double>(dim) * 0x1p-140;
  const double lo_factor = (1.0 - g_term) * (1.0 - g_sum);
  const double hi_factor = (1.0 + g_term) * (1.0 + g_sum);
  std::vector<double> lo(n), hi(n);
  std::vector<uint8_t> bad(chunks, 0);
  pool.parallel_for(chunks, [&](size_t c) {
    for (size_t i = c * CHUNK; i < std::min(n, (c + 1) * CHUNK); ++i) {
      const auto x = rows.row(members[i]);
      double a = 0.0, b = 0.0, b_abs = 0.0;
      for (size_t d = 0; d < dim; ++d) {
        const double e = x[d] - centre[d];
        a += e * e;
        b += e * resid[d];
        b_abs += std::fabs(e * resid[d]);
      }
      const double exact = nd * a - 2.0 * b + q_total;
      const double slack = slack_rel * (nd * a + 2.0 * b_abs + q_total) + tiny;
      if (!std::isfinite(exact) || !std::isfinite(slack)) bad[c] = 1;
      lo[i] = std::max(0.0, exact - slack) * lo_factor;
      double h = (exact + slack) * hi_factor;
      // A 32-bit sum above the largest float is infinite.
      if (!(h <= static_cast<double>(std::numeric_limits<float>::max()))) {
        h = std::numeric_limits<double>::infinity();
      }
      hi[i] = h;
    }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return all;
  const double best_hi = *std::min_element(hi.begin(), hi.end());
  std::vector<uint32_t> keep;
  for (size_t i = 0; i < n; ++i) {
    if (lo[i] <= best_hi) keep.push_back(static_cast<uint32_t>(i));
  }
  return keep;
}

uint32_t medoid_full(const NodeVectors& rows, const std::vector<uint32_t>& members) {
  std::vector<uint32_t> all(members.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> which(members.begin(), members.end());
  const InterleavedRows packed(rows, members, rows.len(members[0]));
  return first_smallest(members, all, exact_sums(rows, packed, which));
}

uint32_t medoid(const NodeVectors& rows, const std::vector<uint32_t>& members) {
  // Any non-finite element could make sums NaN, which the bounds do not
  // model: compute them all then.
  bool finite = true;
  for (uint32_t m : members) {
    for (float v : rows.row(m)) finite = finite && std::isfinite(v);
  }
  if (!finite) return medoid_full(rows, members);
  const std::vector<uint32_t> positions = medoid_candidates(rows, members);
  std::vector<uint32_t> which(positions.size());
  for (size_t w = 0; w < positions.size(); ++w) which[w] = members[positions[w]];
  const InterleavedRows packed(rows, members, rows.len(members[0]));
  return first_smallest(members, positions, exact_sums(rows, packed, which));
}

std::vector<std::string> choose_hnsw_entry_ids(const NodeVectors& rows, size_t ref_len) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.len(i) == ref_len) v.push_back(static_cast<uint32_t>(i));
  }
  if (v.empty()) return {};
  const size_t root = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(v.size()))));
  const size_t k = std::min(v.size(), std::max<size_t>(8, root));

  const uint32_t med = medoid(rows, v);
  size_t first = 0;
  while (rows.id(v[first]) != rows.id(med)) ++first;

  std::vector<std::string> ids;
  ids.reserve(k);
  FarthestPoints fp(rows, v);
  std::optional<size_t> next = first;
  while (ids.size() < k && next && !concurrency::stop_requested()) {
    ids.push_back(rows.id(v[*next]));
    if (ids.size() == k) break;
    next = fp.choose(*next);
  }
  return ids;
}

}  // namespace tarn_core::engine::index

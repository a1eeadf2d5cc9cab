/*
 * Reads IVF parameters, stored centroids and posting lists from JSON, ranks centroids by squared
 * L2 distance to the query, and gathers the document positions held by the nearest lists. On the
 * fast path, plan_probe orders the stored lists, using IvfRows slabs when the centroid width
 * matches the query and per-centroid kernels otherwise. unfiltered_count then sizes a filtered
 * probe, and probe reads lists in that order. The slow path builds clusters from the documents
 * themselves: farthest-point seeds, one assignment pass and one mean update, then a probe of the
 * nearest nprobe clusters. Every ranking goes through nearest_first, so both paths break ties the
 * same way.
 */
#include "engine/query/ivf.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/index_settings.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::query::ivf {

using model::JsonValue;

// A missing, negative or non-integer value reads as 0. For example, n_list 10 with nprobe absent
// or 0 gives nprobe = ceil(sqrt(10)) = ceil(3.16) = 4.
std::optional<IvfParams> ivf_params(const scan::MergedParams& merged) {
  if (!merged.is_object() || !merged.type_is("ivf", IndexType::IVF)) return std::nullopt;
  IvfParams p;
  if (const JsonValue* v = merged.find("n_list")) p.n_list = non_negative_integer(*v).value_or(0);
  if (const JsonValue* v = merged.find("nprobe")) p.nprobe = non_negative_integer(*v).value_or(0);
  // Fewer than two lists leaves nothing to choose between, so the caller gets none rather than a
  // one-list plan.
  if (p.n_list < 2) return std::nullopt;
  if (p.nprobe == 0) {
    p.nprobe = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(p.n_list))));
  }
  return p;
}

// One non-array centroid or non-number element rejects the whole value. Inner arrays may be empty
// or differ in length, and numbers are narrowed from double to float.
std::optional<std::vector<model::Dense>> parse_centroids(const JsonValue* value) {
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  std::vector<model::Dense> out;
  for (const JsonValue& c : *value) {
    if (!c.is_array()) return std::nullopt;
    model::Dense d;
    for (const JsonValue& x : c) {
      if (!x.is_number()) return std::nullopt;
      d.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Unlike the centroids, an empty outer array is accepted and gives zero lists. One non-string id
// rejects everything.
std::optional<std::vector<std::vector<std::string>>> parse_postings(const JsonValue* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const JsonValue& list : *value) {
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const JsonValue& id : list) {
      if (!id.is_string()) return std::nullopt;
      ids.push_back(id.get<std::string>());
    }
    out.push_back(std::move(ids));
  }
  return out;
}

namespace {
// Declared here because sorted_centroid_probes, above its definition, uses it.
std::vector<std::pair<float, size_t>> nearest_first(std::vector<std::pair<float, size_t>> probes,
                                                    uint64_t limit);
}  // namespace

std::vector<std::pair<float, size_t>> sorted_centroid_probes(
    std::span<const std::span<const float>> centroids, std::span<const float> query,
    uint64_t limit) {
  std::vector<std::pair<float, size_t>> probes(centroids.size());
  // The centroids of the query's length in one batch (the same bits as one
  // by one), the others alone.
  std::vector<const float*> batch;
  // batch_at[k] is the centroid index whose distance lands in dist[k]. An empty query batches
  // nothing, so every centroid goes to l2sq_f32 alone.
  std::vector<size_t> batch_at;
  for (size_t i = 0; i < centroids.size(); ++i) {
    probes[i].second = i;
    if (!query.empty() && centroids[i].size() == query.size()) {
      batch.push_back(centroids[i].data());
      batch_at.push_back(i);
    } else {
      probes[i].first = simd::l2sq_f32(centroids[i], query);
    }
  }
  std::vector<float> dist(batch.size());
  simd::l2sq_rows(query.data(), query.size(), batch.data(), batch.size(), dist.data());
  for (size_t k = 0; k < batch.size(); ++k) probes[batch_at[k]].first = dist[k];
  return nearest_first(std::move(probes), limit);
}

namespace {

// Ties fall to the lower index, as a stable sort leaves them: the order is
// total, so only the first `limit` need sorting.
std::vector<std::pair<float, size_t>> nearest_first(std::vector<std::pair<float, size_t>> probes,
                                                    uint64_t limit) {
  // NaN sorts after every number. Among NaNs or equal distances, the lower index comes first.
  // Example: (1.0, 2), (NaN, 0), (1.0, 1) become (1.0, 1), (1.0, 2), (NaN, 0).
  const auto before = [](const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  };
  // The limit is clamped to the input size, so a limit of 0 returns an empty vector.
  const auto keep = static_cast<ptrdiff_t>(std::min<uint64_t>(limit, probes.size()));
  std::partial_sort(probes.begin(), probes.begin() + keep, probes.end(), before);
  probes.resize(static_cast<size_t>(keep));
  return probes;
}

}  // namespace

std::vector<size_t> choose_diverse_seed_indices(std::span<const std::span<const float>> vectors,
                                                uint64_t k) {
  std::vector<size_t> seeds;
  const size_t n = vectors.size();
  if (n == 0 || k == 0) return seeds;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, k));
  std::vector<uint8_t> chosen(n, 0);
  // nearest[j] is vector j's distance to its closest seed so far. Each round measures only against
  // the newest seed, which keeps a round at n distances.
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  seeds.push_back(0);
  chosen[0] = 1;
  while (seeds.size() < want) {
    const std::span<const float> last = vectors[seeds.back()];
    size_t best = n;
    float best_d = -1.0f;
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j]) continue;
      const float d = simd::l2sq_f32(vectors[j], last);
      if (!std::isnan(d) && d < nearest[j]) nearest[j] = d;
      // The first unchosen index is always taken, and later ones only when strictly farther, so
      // ties go to the lower index. A vector whose distances were all NaN keeps infinity and is
      // preferred. Example on values 0, 1, 10 with k 2: seed 0, then index 2 at distance 100.
      if (best == n || nearest[j] > best_d) {
        best = j;
        best_d = nearest[j];
      }
    }
    seeds.push_back(best);
    chosen[best] = 1;
  }
  return seeds;
}

std::optional<ProbePlan> plan_probe(const IvfData& data, std::span<const float> query,
                                    const IvfParams& params, bool every_list, const IvfRows* rows) {
  const IvfRows::Slabs copy = rows ? rows->centroids() : IvfRows::Slabs{};
  if (copy.slabs != nullptr && copy.dim == query.size()) {
    // Every centroid has the query's length: the first n_list are usable,
    // scored from the slabs (the same bits as l2sq_rows).
    const size_t usable =
        static_cast<size_t>(std::min<uint64_t>(data.centroids->size(), params.n_list));
    // The slab kernel scores 16 centroids per slab, so dist is rounded up to whole slabs. For
    // example, 20 usable centroids give 32 floats; the 12 padding scores are never read.
    std::vector<float> dist((usable + 15) / 16 * 16);
    simd::l2sq_slabs(query.data(), copy.dim, copy.slabs, dist.size() / 16, copy.tails, dist.data());
    std::vector<std::pair<float, size_t>> probes(usable);
    for (size_t i = 0; i < usable; ++i) probes[i] = {dist[i], i};
    ProbePlan plan;
    plan.nprobe = std::min<uint64_t>(usable, params.nprobe);
    // With every_list, all usable lists are kept in order, so a filtered probe can continue past
    // nprobe.
    const auto nearest = nearest_first(std::move(probes), every_list ? usable : plan.nprobe);
    plan.lists.reserve(nearest.size());
    for (const auto& [d, i] : nearest) plan.lists.push_back(i);
    return plan;
  }
  // n_list caps the count of usable centroids, not stored positions, and stored_pos maps back.
  // Example: lengths 3, 4, 3, 3 with a length-3 query and n_list 2 give stored lists 0 and 2.
  std::vector<std::span<const float>> usable;
  std::vector<size_t> stored_pos;
  for (size_t i = 0; i < data.centroids->size() && usable.size() < params.n_list; ++i) {
    if ((*data.centroids)[i].size() != query.size()) continue;
    usable.push_back((*data.centroids)[i]);
    stored_pos.push_back(i);
  }
  if (usable.empty()) return std::nullopt;
  ProbePlan plan;
  plan.nprobe = std::min<uint64_t>(usable.size(), params.nprobe);
  for (const auto& [dist, i] :
       sorted_centroid_probes(usable, query, every_list ? usable.size() : plan.nprobe)) {
    plan.lists.push_back(stored_pos[i]);
  }
  return plan;
}

uint64_t unfiltered_count(const IvfData& data, const ProbePlan& plan, uint64_t window) {
  const uint64_t cap = std::max<uint64_t>(window, 1);
  uint64_t count = 0;
  for (uint64_t k = 0; k < plan.nprobe; ++k) {
    // A centroid without a matching posting list contributes nothing instead of indexing out of
    // range.
    if (plan.lists[k] >= data.postings->size()) continue;
    for (const IvfData::Entry& e : (*data.postings)[plan.lists[k]]) {
      if (e.doc_pos != NO_POS && ++count >= cap) return count;
    }
  }
  return count;
}

std::vector<uint64_t> probe(const IvfData& data, const ProbePlan& plan, uint64_t window,
                            const AllowSet* allow, uint64_t width) {
  // With an allow-set, window is not used: width alone decides. A width of 0 returns empty.
  const uint64_t want = allow ? width : std::max<uint64_t>(window, 1);
  const uint64_t lists = allow ? plan.lists.size() : plan.nprobe;
  std::vector<uint64_t> out;
  if (want == 0) return out;
  for (uint64_t k = 0; k < lists; ++k) {
    if (plan.lists[k] >= data.postings->size()) continue;
    for (const IvfData::Entry& e : (*data.postings)[plan.lists[k]]) {
      if (e.doc_pos == NO_POS) continue;
      // Refused documents do not count toward want. Example: width 10 and a filter admitting half
      // the entries means roughly twice as many entries are read, across later lists if needed.
      if (allow && !allow->admits(e.doc_pos)) continue;
      out.push_back(e.doc_pos);
      if (out.size() >= want) return out;
    }
  }
  return out;
}

std::optional<std::vector<uint64_t>> ivf_fast_path(const IvfData& data,
                                                   std::span<const float> query,
                                                   const IvfParams& params, const AllowSet* allow,
                                                   uint64_t window) {
  // every_list is set only under a filter, since only a filtered probe reads lists beyond nprobe.
  const std::optional<ProbePlan> plan = plan_probe(data, query, params, allow != nullptr);
  if (!plan) return std::nullopt;
  // Without a filter, width is ignored, so 0 is passed.
  return probe(data, *plan, window, allow, allow ? unfiltered_count(data, *plan, window) : 0);
}

std::vector<uint64_t> ivf_slow_path(std::span<const model::Doc> docs, const ColumnVectors& column,
                                    std::span<const float> query, const IvfParams& params,
                                    uint64_t skip, uint64_t window) {
  std::vector<uint64_t> out;
  // A column without dense vectors yields no candidates rather than clustering nothing.
  if (column.first_dense() == NO_POS) return out;
  std::vector<uint64_t> members;  // training pairs: document positions
  std::vector<std::span<const float>> vectors;
  // skip is clamped so that a skip beyond the end gives an empty member set.
  for (uint64_t pos = std::min<uint64_t>(skip, docs.size()); pos < docs.size(); ++pos) {
    const uint64_t vec_pos = column.vec_pos_of(pos);
    if (vec_pos == NO_POS) continue;
    members.push_back(pos);
    vectors.push_back(column.dense(vec_pos));
  }
  if (members.empty()) return out;
  const uint64_t k = std::min<uint64_t>(members.size(), params.n_list);
  const std::vector<size_t> seed_idx = choose_diverse_seed_indices(vectors, k);
  std::vector<model::Dense> centroids;
  // Centroids start as owned copies of the seed vectors, so the mean update can replace them.
  for (size_t i : seed_idx) centroids.emplace_back(vectors[i].begin(), vectors[i].end());
  // Assignment: a later seed must be strictly nearer.
  std::vector<std::vector<size_t>> assigned(centroids.size());
  for (size_t m = 0; m < vectors.size(); ++m) {
    // A NaN distance never compares as less, so a member whose distances are all NaN stays in
    // cluster 0.
    size_t best = 0;
    float best_d = simd::l2sq_f32(vectors[m], centroids[0]);
    for (size_t c = 1; c < centroids.size(); ++c) {
      const float d = simd::l2sq_f32(vectors[m], centroids[c]);
      if (d < best_d) {
        best = c;
        best_d = d;
      }
    }
    assigned[best].push_back(m);
  }
  // One mean update; a member longer than its seed adds its overlap only.
  for (size_t c = 0; c < centroids.size(); ++c) {
    // An empty cluster keeps its seed. A seed can lose itself to an earlier identical centroid.
    if (assigned[c].empty()) continue;
    // The sum takes the seed's length, but division is by the whole member count, so missing
    // coordinates pull toward zero. Example: seed [2,4] with members [2,4] and [6] gives sum [8,4]
    // and centroid [4,2].
    model::Dense sum(centroids[c].size(), 0.0f);
    for (size_t m : assigned[c]) {
      const size_t n = std::min(sum.size(), vectors[m].size());
      for (size_t i = 0; i < n; ++i) sum[i] += vectors[m][i];
    }
    const float count = static_cast<float>(assigned[c].size());
    for (float& x : sum) x /= count;
    centroids[c] = std::move(sum);
  }
  // views point into centroids, which must outlive the probe loop below.
  std::vector<std::span<const float>> views(centroids.begin(), centroids.end());
  const uint64_t cap = std::max<uint64_t>(window, 1);
  // The nearest min(k, nprobe) clusters are read in distance order, with members in document
  // order, stopping at max(window, 1).
  for (const auto& [dist, c] :
       sorted_centroid_probes(views, query, std::min<uint64_t>(k, params.nprobe))) {
    for (size_t m : assigned[c]) {
      out.push_back(members[m]);
      if (out.size() >= cap) return out;
    }
  }
  return out;
}

}  // namespace tarn_core::engine::query::ivf

// The IVF lists' rows: the slabs of the lists and centroids
// give every row's score bit for bit, and a probe over them answers as the
// literal steps do.

#include "engine/query/ivf_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/query/cache.h"
#include "engine/query/scores.h"
#include "engine/simd/kernels.h"
#include "testing/doc_fixture.h"
#include "testing/query_fixture.h"
#include "testing/reference_query.h"

namespace tarn_core::engine::query {
namespace {

using model::JsonValue;

constexpr uint32_t IP = 0, L2 = 1, COSINE = 3;

model::Dense random_dense(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  model::Dense v;
  for (size_t i = 0; i < dim; ++i) v.push_back(u(rng));
  return v;
}

// `count` documents d0.. of length `dim`, then "odd" (one value longer) and
// "none" (no vector).
std::vector<model::Doc> world_docs(std::mt19937& rng, size_t dim, size_t count) {
  std::vector<model::Doc> docs;
  for (size_t i = 0; i < count; ++i) {
    docs.push_back(
        engine::testing::make_doc("d" + std::to_string(i), {}, {{"v", random_dense(rng, dim)}}));
  }
  docs.push_back(engine::testing::make_doc("odd", {}, {{"v", random_dense(rng, dim + 1)}}));
  docs.push_back(engine::testing::make_doc("none", {}, {}));
  return docs;
}

// Lists of 0, 1, 3, 4, 5, 9, 17 and 40 entries (ids repeat across them), one
// naming an id without a document, one holding "odd" and "none".
JsonValue world_postings(size_t count) {
  JsonValue posts = JsonValue::array();
  size_t next = 0;
  for (size_t size : {0, 1, 3, 4, 5, 9, 17, 40}) {
    JsonValue list = JsonValue::array();
    for (size_t k = 0; k < size; ++k) list.push_back("d" + std::to_string(next++ % count));
    posts.push_back(list);
  }
  posts.push_back({"d1", "ghost", "d2", "d3", "d4"});
  posts.push_back({"d5", "odd", "d6", "none"});
  return posts;
}

// `count` centroids of length `dim`, but the one at `other_at` of `other_dim`.
JsonValue centroids_json(std::mt19937& rng, size_t dim, size_t count, size_t other_at,
                         size_t other_dim) {
  JsonValue cents = JsonValue::array();
  for (size_t c = 0; c < count; ++c) {
    JsonValue v = JsonValue::array();
    for (float x : random_dense(rng, c == other_at ? other_dim : dim)) v.push_back(x);
    cents.push_back(v);
  }
  return cents;
}

uint32_t bits(float x) {
  return std::bit_cast<uint32_t>(x);
}

// Every copied list's slabs score as each row alone, under every
// metric; only lists with an entry without a row have no copy; the
// centroids' slabs give their l2sq_f32 distances, and there is none when a
// centroid has another length or the rows are not copied.
TEST(IvfRowsTest, SlabsScoreAsEachRow) {
  std::mt19937 rng(26);
  for (size_t dim : {1, 3, 4, 7, 16, 130}) {
    for (size_t other_length_at : {size_t{99}, size_t{2}}) {
      const size_t count = 23;
      model::CollectionSchema schema;
      schema.name = "c";
      schema.vectors = {{"v", DataType::VectorFp32, static_cast<uint32_t>(dim), {}}};
      Collection c(schema, world_docs(rng, dim, count), InvertedIndexMap{}, FtsIndexMap{});
      const JsonValue posts = world_postings(count);
      const JsonValue cents = centroids_json(rng, dim, 6, other_length_at, dim + 2);
      CacheSnapshot snap(c.generation());
      const IvfData& data = snap.ivf(c.state(), "v", &cents, &posts);
      const ColumnVectors& column = snap.column(c.state(), "v");
      const IvfRows rows = IvfRows::build(data, column, true);
      const IvfRows plain = IvfRows::build(data, column, false);
      ASSERT_EQ(rows.lists(), posts.size());
      const model::Dense query = random_dense(rng, dim);
      for (size_t l = 0; l < rows.lists(); ++l) {
        const IvfRows::Slabs copy = rows.slabs(l);
        EXPECT_EQ(plain.slabs(l).slabs, nullptr);
        EXPECT_EQ(copy.slabs != nullptr, rows.all_rows[l] && rows.size(l) > 0)
            << "dim " << dim << " list " << l;
        if (copy.slabs == nullptr) continue;
        EXPECT_EQ(copy.dim, dim);
        for (uint32_t metric : {IP, L2, COSINE}) {
          const scoring::DenseScorer scorer(query, metric);
          ASSERT_TRUE(scorer.reads_slabs(dim));
          const size_t nslabs = (rows.size(l) + 15) / 16;
          std::vector<float> got(16 * nslabs);
          // From the list's start and from its second slab on.
          for (size_t from : {size_t{0}, size_t{16}}) {
            if (from >= rows.size(l)) continue;
            const IvfRows::Slabs at = copy.from(from);
            scorer.slabs(at.slabs, at.tails, at.sumsq, at.dim, nslabs - from / 16, got.data());
            for (size_t t = from; t < rows.size(l); ++t) {
              const float want = scorer.one({rows.row[rows.begin[l] + t], dim});
              EXPECT_EQ(bits(got[t - from]), bits(want))
                  << "dim " << dim << " list " << l << " row " << t << " metric " << metric;
            }
          }
        }
      }
      const IvfRows::Slabs cents_copy = rows.centroids();
      EXPECT_EQ(plain.centroids().slabs, nullptr);
      EXPECT_EQ(cents_copy.slabs != nullptr, other_length_at == 99) << "dim " << dim;
      if (cents_copy.slabs == nullptr) continue;
      std::vector<float> dist(16);
      simd::l2sq_slabs(query.data(), dim, cents_copy.slabs, 1, cents_copy.tails, dist.data());
      for (size_t i = 0; i < data.centroids->size(); ++i) {
        EXPECT_EQ(bits(dist[i]), bits(simd::l2sq_f32(query, (*data.centroids)[i])))
            << "dim " << dim << " centroid " << i;
      }
    }
  }
}

// IVF queries without a filter over lists long enough for several scoring
// chunks, at lengths with and without a tail of fewer than four values,
// under every metric: the answers equal the literal steps' (ids, scores bit
// for bit, order), including a probe whose window ends inside a list (ids
// repeated, so the lists hold more entries than there are documents), at
// every kernel level, and,
// with one centroid shorter than the rows, probes of the others and of it
// by a query of its length (shorter than the rows).
TEST(IvfRowsTest, ProbesOverSlabsEqualTheLiteralSteps) {
  std::mt19937 rng(2601);
  for (size_t dim : {3, 16, 130}) {
    const size_t count = 1500;
    std::vector<model::Doc> docs = world_docs(rng, dim, count);
    // A list of 1,100 entries (two chunks), one of 1,210 with every id of
    // d0..d109 eleven times (longer than the window), and short ones.
    JsonValue posts = JsonValue::array();
    JsonValue a = JsonValue::array(), b = JsonValue::array(), rest = JsonValue::array();
    for (size_t i = 0; i < 1100; ++i) a.push_back("d" + std::to_string(i));
    for (size_t k = 0; k < 11; ++k) {
      for (size_t i = 0; i < 110; ++i) b.push_back("d" + std::to_string(i));
    }
    for (size_t i = 1100; i < count; ++i) rest.push_back("d" + std::to_string(i));
    posts.push_back(a);
    posts.push_back(b);
    posts.push_back(rest);
    posts.push_back({"d7", "d8", "d9"});
    for (size_t other_length_at : {size_t{99}, size_t{1}}) {
      const JsonValue cents = centroids_json(rng, dim, 4, other_length_at, dim - 1);
      const JsonValue lists = {
          {"type", 2}, {"n_list", 4}, {"coarse_centroids", cents}, {"postings", posts}};
      model::CollectionSchema schema;
      schema.name = "c";
      schema.vectors = {{"v", DataType::VectorFp32, static_cast<uint32_t>(dim), lists}};
      Collection c(schema, docs, InvertedIndexMap{}, FtsIndexMap{});
      for (int level = 0; level <= 3; ++level) {
        const int used = simd::set_batch_kernel_level_for_testing(level);
        for (uint32_t metric : {IP, L2, COSINE}) {
          for (uint64_t nprobe : {1, 2, 4}) {
            for (const bool short_query : {false, true}) {
              model::Query q;
              q.field_name = "v";
              q.vector = random_dense(rng, short_query ? dim - 1 : dim);
              q.param = JsonValue::object();
              (*q.param)["nprobe"] = nprobe;
              const uint64_t topk = 1 + rng() % 20;
              const uint64_t ivf_before = c.telemetry()->ann_ivf_query_count;
              const auto expect = reference::reference_query(c, q, topk, metric);
              const auto got = c.query(q, topk, metric);
              // A short query finds no centroid of its length unless one is
              // shorter: the linear road answers.
              EXPECT_EQ(c.telemetry()->ann_ivf_query_count,
                        ivf_before + (short_query && other_length_at == 99 ? 0 : 1));
              EXPECT_TRUE(testing::same_results(expect, got))
                  << "level " << used << " dim " << dim << " metric " << metric << " nprobe "
                  << nprobe << " short " << short_query << "\nexpect "
                  << testing::describe_results(expect) << "\ngot    "
                  << testing::describe_results(got);
            }
          }
        }
      }
      simd::set_batch_kernel_level_for_testing(3);
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::query

// Queries of every kind on several threads through one handle while another
// thread writes: each answer is whole and in rank order (run under the tsan
// preset, this also checks the query caches filled under the shared lock).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "service/handle.h"
#include "service/query_ops.h"
#include "service_fixture.h"

namespace tarn_core::service {
namespace {

using testing::create;
using testing::doc_n;
using testing::TempDir;
using testing::upsert;

model::Query near(int64_t n) {
  model::Query q;
  q.field_name = "v";
  q.vector = model::Dense{1, 2, 3, float(n)};
  return q;
}

bool in_rank_order(const std::vector<model::Doc>& docs) {
  for (size_t i = 1; i < docs.size(); ++i) {
    if (!(docs[i - 1].score.value_or(0) >= docs[i].score.value_or(0))) return false;
  }
  return true;
}

TEST(QueryThreadsTest, QueriesBesideWrites) {
  TempDir tmp;
  auto h = create(tmp.file("c"));
  ASSERT_TRUE(h);
  std::vector<model::Doc> docs;
  for (int64_t i = 0; i < 100; ++i) docs.push_back(doc_n("d" + std::to_string(i), i));
  ASSERT_TRUE(upsert(*h, std::move(docs)));

  // Readers run a fixed number of rounds rather than until the writes end:
  // the shared lock prefers readers, so readers that never pause would hold
  // the writer off.
  constexpr int ROUNDS = 1000;
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const model::Query q = near(t * 10);
      const model::MultiQuery fused =
          build_native_multi_query({FusionKind::RRF, 60.0, {}}, {q, near(99)}, 5, std::nullopt);
      const model::GroupByQuery grouped = build_group_by_query(q, "n", 1, 3, std::nullopt);
      for (int round = 0; round < ROUNDS; ++round) {
        auto one = with_read_lock(h->engine(), [&](const engine::Collection& c) {
          return query_one_locked(c, h->io_dir(), h->diskann_cache(), q, 5);
        });
        check(one && one->size() == 5 && in_rank_order(*one) && !(*one)[0].vectors.empty());
        auto many = with_read_lock(
            h->engine(), [&](const engine::Collection& c) { return multi_query_locked(c, fused); });
        check(many && many->size() == 5);
        auto groups = with_read_lock(h->engine(), [&](const engine::Collection& c) {
          return group_by_query_locked(c, grouped);
        });
        check(groups && groups->size() == 3);
        auto each = with_read_lock(h->engine(), [&](const engine::Collection& c) {
          return each_query_locked(c, {q, q}, 4, model::FilterText{"n >= 0"});
        });
        check(each && each->size() == 2 && (*each)[0].size() == 4);
      }
    });
  }
  std::thread writer([&] {
    for (int64_t i = 100; i < 300; ++i) {
      check(bool(upsert(*h, {doc_n("d" + std::to_string(i), i)})));
      if (i % 7 == 0) check(bool(upsert(*h, {doc_n("d" + std::to_string(i - 50), i)})));
    }
  });
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = with_read_lock(h->engine(), [&](const engine::Collection& c) {
    return query_one_locked(c, h->io_dir(), h->diskann_cache(), near(299), 1);
  });
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].id, "d299");
}

}  // namespace
}  // namespace tarn_core::service

// Cancelling long work: the flag a thread's work answers, how the worker
// pool hands it to every participant of a loop, and the engine's long loops
// that stop early when it is set.

#include "concurrency/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "concurrency/worker_pool.h"
#include "engine/diskann/pq.h"
#include "engine/index/builder_fixture.h"
#include "engine/index/entry_ids.h"
#include "engine/index/hnsw.h"
#include "engine/index/ivf.h"
#include "engine/index/node_vectors.h"
#include "engine/index/vamana.h"

namespace tarn_core::concurrency {
namespace {

TEST(CancelTest, ScopesNestAndGiveTheFlagBack) {
  EXPECT_FALSE(stop_requested());  // no scope: nothing stops the work
  CancelFlag flag;
  {
    CancelScope scope(&flag);
    EXPECT_EQ(current_cancel_flag(), &flag);
    EXPECT_FALSE(stop_requested());
    flag.cancel();
    EXPECT_TRUE(stop_requested());
    {
      CancelScope shielded(nullptr);
      EXPECT_FALSE(stop_requested());
    }
    EXPECT_TRUE(stop_requested());
  }
  EXPECT_EQ(current_cancel_flag(), nullptr);
  EXPECT_FALSE(stop_requested());
}

// A loop body on the pool's threads answers the flag of the thread that
// started the loop; without that, a cancelled build would go on in every
// participant but the caller.
TEST(CancelTest, EveryParticipantOfALoopAnswersTheStartersFlag) {
  WorkerPool pool(4);
  for (bool cancelled : {false, true}) {
    CancelFlag flag;
    if (cancelled) flag.cancel();
    CancelScope scope(&flag);
    std::vector<int> seen(4, -1);
    std::atomic<int> arrived{0};
    // Every participant waits until four have arrived, so four threads run
    // the loop at once.
    pool.run(4, [&](unsigned slot) {
      seen[slot] = stop_requested() ? 1 : 0;
      arrived.fetch_add(1);
      while (arrived.load() < 4) std::this_thread::yield();
    });
    for (unsigned slot = 0; slot < 4; ++slot) {
      EXPECT_EQ(seen[slot], cancelled ? 1 : 0) << "slot " << slot;
    }
  }
  // The workers give the flag back: a later loop without a scope runs on.
  std::atomic<int> stopped{0};
  pool.parallel_for(64, [&](size_t) { stopped.fetch_add(stop_requested() ? 1 : 0); });
  EXPECT_EQ(stopped.load(), 0);
}

// The engine's long loops look at the flag and stop early; the functions
// that return a Result then return the cancelled error, not a partial
// answer. Each case measures how much of its work it did (0 when it
// stopped at once) and runs its entry point.
TEST(CancelTest, LongEngineLoopsStopEarly) {
  using namespace engine;
  const Collection c = testing::vector_collection(8, testing::clustered_docs(300, 8, 7));
  const index::NodeVectors rows = index::gather_dense_rows(c.store(), "v");
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < rows.size(); ++i)
    vectors.emplace_back(rows.row(i).begin(), rows.row(i).end());

  struct Case {
    const char* name;
    std::function<size_t()> work;         // how much got done; none: only the entry point
    std::function<Result<void>()> entry;  // none: the work has no Result of its own
  };
  auto as_void = [](auto&& r) -> Result<void> {
    if (!r) return r.error();
    return ok();
  };
  const Case cases[] = {
      {"hnsw", [&] { return index::build_hnsw(rows, 4, 1, 8).list_nodes.size(); },
       [&] { return as_void(c.build_hnsw_graph("v", 4, 1)); }},
      {"vamana",
       [&] { return index::build_vamana(rows, 8, 16, 0, false, 1, 1.2, 8).list_nodes.size(); },
       [&] { return as_void(c.build_vamana_graph("v", 8, 16, 0, false, 1, 1.2)); }},
      {"ivf centroids", [&] { return index::train_ivf_centroids(rows, 16, 3, 0).size(); },
       [&] { return as_void(c.build_ivf_coarse_centroids("v", 16, 3)); }},
      {"ivf postings", nullptr,
       [&] {
         const std::vector<std::vector<float>> centroids(2, std::vector<float>(8, 0.0f));
         return as_void(c.build_ivf_postings("v", centroids));
       }},
      {"entry ids", [&] { return index::choose_hnsw_entry_ids(rows, 8).size(); }, nullptr},
      {"pq training",
       [&] {
         const auto codebook = diskann::pq::PqCodebook::train(vectors, 8, 4);
         size_t trained = 0;
         for (uint32_t count : codebook.centroids_per_chunk) trained += count;
         return trained;
       },
       nullptr},
  };
  for (const Case& k : cases) {
    if (k.work) {
      EXPECT_GT(k.work(), 0u) << k.name;
    }
    if (k.entry) {
      EXPECT_TRUE(k.entry()) << k.name;
    }
    CancelFlag flag;
    flag.cancel();
    CancelScope scope(&flag);
    if (k.work) {
      EXPECT_EQ(k.work(), 0u) << k.name;
    }
    if (k.entry) {
      auto r = k.entry();
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error(), error::cancelled_error()) << k.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable) << k.name;
      EXPECT_EQ(r.error().message(), "operation cancelled") << k.name;
    }
  }
}

}  // namespace
}  // namespace tarn_core::concurrency

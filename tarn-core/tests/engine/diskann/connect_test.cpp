// connect_lists: after it every node is reachable from the entry point, no
// list is longer than max_degree or names itself or a node twice, the hubs
// are linked to each other, and the lists do not depend on the pool's size.

#include "engine/diskann/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "concurrency/worker_pool.h"
#include "diskann_fixture.h"
#include "engine/index/node_vectors.h"

namespace tarn_core::engine::diskann {
namespace {

using testing::clustered;
using testing::knn_graph;

// How many nodes a walk over `lists` from `entry` reaches.
size_t reached_from(const std::vector<std::vector<uint32_t>>& lists, uint32_t entry) {
  // A breadth-first walk in which the queue doubles as the visit order, so its final size is the
  // count reached, the entry included. `entry` must be below lists.size(), because seen[entry] is
  // written without a check; targets at or past the end are skipped, not followed.
  std::vector<uint8_t> seen(lists.size(), 0);
  std::vector<uint32_t> queue{entry};
  seen[entry] = 1;
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t y : lists[queue[head]]) {
      if (y < lists.size() && !seen[y]) {
        seen[y] = 1;
        queue.push_back(y);
      }
    }
  }
  return queue.size();
}

// Owns the ids and vectors that `rows` is filled from, handing it &ids[i]. `ids` is sized in the
// initializer and never grows, so those addresses do not move. Both are declared before `rows`, so
// they are built before it.
struct Rows {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  index::NodeVectors rows;

  explicit Rows(std::vector<std::vector<float>> v) : ids(v.size()), vectors(std::move(v)) {
    for (size_t i = 0; i < vectors.size(); ++i) {
      ids[i] = "n" + std::to_string(i);
      rows.push_borrowed(&ids[i], vectors[i]);
    }
  }
};

TEST(DiskAnnConnectTest, EveryNodeReachableAndListsWithinTheirDegree) {
  // 12 well-separated clusters of 40; the exact 6 nearest never leave a
  // cluster.
  const auto data = clustered(480, 8, 12, 3);
  const auto knn6 = knn_graph(data, 6);
  std::vector<uint32_t> one_per_cluster;
  // clustered() puts vector i in cluster i % 12, so nodes 0..11 are one node from each cluster.
  for (uint32_t c = 0; c < 12; ++c) one_per_cluster.push_back(c);
  std::vector<std::vector<uint32_t>> pairs(480);  // full lists of one: 2k <-> 2k+1
  // i ^ 1 flips the low bit, pairing 6 with 7 for example: 240 isolated pairs, each list already
  // holding its one allowed slot.
  for (uint32_t i = 0; i < 480; ++i) pairs[i] = {i ^ 1u};

  const struct {
    const char* name;
    std::vector<std::vector<uint32_t>> lists;
    uint64_t max_degree;
    uint32_t entry;
    std::vector<uint32_t> hubs;
  } cases[] = {
      {"clusters with hubs", knn6, 8, 0, one_per_cluster},
      {"clusters without hubs", knn6, 8, 5, {}},
      {"clusters, lists already full", knn6, 6, 0, one_per_cluster},
      {"no edges, degree 1", std::vector<std::vector<uint32_t>>(480), 1, 7, {}},
      {"full lists of one", pairs, 1, 0, one_per_cluster},
      {"hubs out of range or repeated", knn6, 8, 1, {1, 999, 3, 3, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rows rows(data);
    auto lists = k.lists;
    // Each case must start disconnected, otherwise the reachability check after the call would
    // prove nothing. For example, the empty lists with entry 7 reach only node 7.
    ASSERT_LT(reached_from(lists, k.entry), lists.size());  // the fault the fixture shows
    const ConnectStats stats = connect_lists(rows.rows, 1, k.max_degree, k.entry, k.hubs, lists);
    EXPECT_EQ(reached_from(lists, k.entry), lists.size());
    // At least one link must have been added, counting both kinds.
    EXPECT_GT(stats.repair_links + stats.hub_links, 0u);
    for (uint32_t i = 0; i < lists.size(); ++i) {
      const auto& list = lists[i];
      EXPECT_LE(list.size(), k.max_degree) << i;
      // A set no smaller than the list means the list has no repeated target.
      EXPECT_EQ(std::set<uint32_t>(list.begin(), list.end()).size(), list.size()) << i;
      for (uint32_t y : list) {
        EXPECT_NE(y, i);
        EXPECT_LT(y, lists.size());
      }
    }
  }
}

TEST(DiskAnnConnectTest, HubsLinkToOtherHubsAndKeepTheirNearestNeighbours) {
  const auto data = clustered(480, 8, 12, 3);
  const auto knn = knn_graph(data, 8);
  std::vector<uint32_t> hubs;
  for (uint32_t c = 0; c < 12; ++c) hubs.push_back(c);
  Rows rows(data);
  auto lists = knn;
  const ConnectStats stats = connect_lists(rows.rows, 1, 8, 0, hubs, lists);
  EXPECT_GT(stats.hub_links, 0u);
  for (uint32_t h : hubs) {
    // At most 8 - 8 / 4 = 6 hub links (8 for the entry point), after the
    // first neighbours of its own list.
    const auto& list = lists[h];
    // The entry point is left out here, because its hub links may fill its whole list.
    if (h != 0) {
      ASSERT_GE(list.size(), 2u) << h;
      // The first two neighbours must survive in their original order.
      EXPECT_TRUE(std::equal(list.begin(), list.begin() + 2, knn[h].begin())) << h;
    }
    // Counts how many targets in this hub's list are themselves hubs.
    const size_t to_hubs = std::count_if(list.begin(), list.end(), [&](uint32_t y) {
      return std::find(hubs.begin(), hubs.end(), y) != hubs.end();
    });
    EXPECT_GE(to_hubs, 1u) << h;
  }
}

TEST(DiskAnnConnectTest, SameListsForEveryPoolSize) {
  const auto data = clustered(2000, 8, 20, 9);
  const auto knn = knn_graph(data, 5);
  // With 20 clusters, hubs 40 and 41 fall in clusters 0 and 1 again, so two clusters get a second
  // hub.
  std::vector<uint32_t> hubs{0, 3, 7, 11, 19, 40, 41};
  std::vector<std::vector<std::vector<uint32_t>>> results;
  // The same input is run once with 1 worker and once with 4, inside the scope of `use`. The
  // comparison at the end needs identical lists from both runs.
  for (unsigned threads : {1u, 4u}) {
    concurrency::WorkerPool pool(threads);
    concurrency::ScopedPoolOverride use(pool);
    Rows rows(data);
    auto lists = knn;
    connect_lists(rows.rows, 1, 8, 0, hubs, lists);
    EXPECT_EQ(reached_from(lists, 0), lists.size());
    results.push_back(std::move(lists));
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(DiskAnnConnectTest, NothingToDo) {
  const auto data = clustered(10, 4, 2, 1);
  Rows rows(data);
  const auto knn = knn_graph(data, 3);
  const struct {
    uint64_t max_degree;
    uint32_t entry;
  } cases[] = {{0, 0}, {4, 10}};
  for (const auto& k : cases) {
    auto lists = knn;
    const ConnectStats stats = connect_lists(rows.rows, 1, k.max_degree, k.entry, {}, lists);
    // The lists must come back unchanged and the stats must show no links added.
    EXPECT_EQ(lists, knn);
    EXPECT_EQ(stats.hub_links + stats.repair_links, 0u);
  }
  std::vector<std::vector<uint32_t>> none;
  index::NodeVectors empty;
  // Zero nodes and zero lists must also add nothing.
  EXPECT_EQ(connect_lists(empty, 1, 4, 0, {}, none).repair_links, 0u);
}

}  // namespace
}  // namespace tarn_core::engine::diskann

#pragma once
// connect_lists: makes the neighbour lists of a DiskANN file searchable from
// its single entry point.
//
// The Vamana graph is made of each node's nearest neighbours, pruned. On
// data in well-separated clusters larger than a node's candidate pool no
// edge leaves a cluster, so a walk from one entry node stays in its
// cluster. The in-memory graph road hides this by starting from many entry
// nodes spread over the data; a file search starts from one. Two steps
// change the lists that go into the file (the graph itself is untouched):
//
// 1. Hub links. The hubs are the graph's entry nodes (the medoid, then
//    farthest points, so every cluster holds some), the entry point first.
//    Each hub gets links to other hubs chosen by robust_prune (alpha 1.2)
//    among all other hubs: a small navigable graph over the hubs, which a
//    search from the entry point walks toward the query's region before it
//    goes down into the local lists. The entry point, where every search
//    starts, takes up to max_degree such links, every other hub up to
//    max_degree - max_degree / 4. A hub keeps the head of its own list (its
//    nearest neighbours first) and gives up the tail for these links. Many
//    links per hub matter on data of many clusters: a search that meets the
//    hub of the query's cluster late settles in a neighbouring cluster,
//    whose nodes fill its candidate list. Hubs are about sqrt(n) nodes, so
//    their local edges are few to lose; the nodes of their clusters still
//    name them.
// 2. Reachability (index/reach.h): walking from the entry point, every
//    node not reached is joined: targets are taken in order (hubs, then
//    every node by number); an unreached target gets an edge from its
//    nearest reached node that has a slot to give, then the walk goes on
//    from it; the walk's tree edges are never replaced.
//
// Every list stays at most max_degree long. The result depends only on the
// inputs, not on the worker pool's size.
// Thread safety: a pure function of its arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::diskann {

struct ConnectStats {
  size_t hub_links = 0;     // hub-to-hub edges added in step 1
  size_t repair_links = 0;  // edges added in step 2
};

// Changes `lists` as above and says how many edges each step added.
// `rows.row(i)` is node i's vector, all of one length; `metric` is the build
// metric code (index::vamana_dist). `hubs`: node numbers in priority order
// (repeats and numbers out of range are skipped). Nothing is done when
// max_degree is 0, there are no nodes or `entry` is not a node.
// REQUIRES: rows.size() == lists.size(); every list at most max_degree long,
// naming nodes below lists.size(), never its own node and none twice.
ConnectStats connect_lists(const index::NodeVectors& rows, uint32_t metric, uint64_t max_degree,
                           uint32_t entry, std::span<const uint32_t> hubs,
                           std::vector<std::vector<uint32_t>>& lists);

}  // namespace tarn_core::engine::diskann

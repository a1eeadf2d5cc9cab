#pragma once
// Reachability of a graph's neighbour lists: join_unreached gives every node
// a path from a set of start nodes, as a walk that begins at all of them and
// follows every listed neighbour sees the lists.
//
// The graph builders give each node neighbours among its nearest. On data in
// well-separated clusters larger than a node's candidate pool no edge leaves
// a cluster, so a cluster without a start node is never reached; a node whose
// in-edges were all pruned away is not either (HNSW's base level keeps such
// nodes: upper levels reached them during the build, and they are dropped).
// A query walk never returns such a node, not even for its own vector.
//
// The join: targets are taken in order (the given first targets, then every
// node by number); an unreached target gets an edge from its nearest reached
// node that has a slot to give, then the walk goes on from it, so one edge
// joins a whole component. A slot is given by a list shorter than
// max_degree, else by replacing the last entry that is not an edge of the
// walk's tree (a repeated entry counts once); the tree's edges are never
// replaced, so nothing reached becomes unreachable, and such a slot always
// exists (a tree over k nodes has k - 1 edges, the nodes have k * max_degree
// slots). Each joined target costs an exact search over all nodes, on the
// worker pool: under the squared distance through cluster bounds
// (exact_nearest.h) that score only the rows which can be nearest, else a
// scan, several targets per pass over the rows. Lists whose nodes are all
// reached are left as they are.
//
// Every list stays at most max_degree long. The result depends only on the
// inputs, not on the worker pool's size.
// Thread safety: pure functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/index/ann_graph.h"
#include "engine/index/build_metric.h"
#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

// Joins every node of `lists` to what a walk from `roots` reaches, as above.
// The source of a target is the reached node with a slot of smallest
// metric.dist to it (a NaN distance never wins, the lowest number on ties).
// `roots` and `first_targets`: node numbers (numbers out of range are
// skipped). List entries out of range are dead ends of the walk. Returns the
// number of edges added; nothing is done when max_degree is 0 or no root is
// a node. Stops early, leaving some nodes unreached, when this thread's work
// is cancelled (concurrency/cancel.h).
// REQUIRES: metric.rows().size() == lists.size(); every list at most
// max_degree long.
size_t join_unreached(const NodeMetric& metric, uint64_t max_degree,
                      std::span<const uint32_t> roots, std::span<const uint32_t> first_targets,
                      std::vector<std::vector<uint32_t>>& lists);

// join_unreached over a built graph as the query walk reads it once stored:
// a node per document id with a list (a list entry naming another node of a
// repeated id leads to that id's list), the roots its entry ids, each id's
// vector the row of the node that holds its list, distances by vamana_dist
// under `metric`. An edge added to an id's list names the node that holds the
// target's list; entries already there are kept as they are. Returns the
// number of edges added. REQUIRES: `graph` was built from `rows`; every list
// at most max_degree long.
size_t join_unreached(const NodeVectors& rows, uint32_t metric, uint64_t max_degree,
                      AnnGraph& graph);

}  // namespace tarn_core::engine::index

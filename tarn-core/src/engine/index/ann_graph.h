#pragma once
// AnnGraph: what the HNSW and Vamana builders return - entry document ids
// and one neighbour list per document id, the neighbours being document ids
// too. Lists are kept as node numbers beside a table of the nodes' ids, so
// a large graph does not hold a string per edge; adjacency() spells it out.
// Thread safety: a plain value.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_core::engine::index {
class NodeVectors;
}

namespace tarn_core::engine::index {

struct AnnGraph {
  // Entry document ids in choice order; empty when the graph is empty.
  std::vector<std::string> entry_ids;
  // The document id of every node the lists below refer to.
  std::vector<std::string> node_ids;
  // The nodes whose lists make up the adjacency, ascending, one per
  // distinct document id (when ids repeat, the last node of an id in node
  // order holds its list), and their neighbour lists in built order.
  std::vector<uint32_t> list_nodes;
  std::vector<std::vector<uint32_t>> lists;

  // The adjacency keyed by document id (keys in byte order).
  std::map<std::string, std::vector<std::string>> adjacency() const {
    std::map<std::string, std::vector<std::string>> out;
    for (size_t k = 0; k < list_nodes.size(); ++k) {
      auto& ids = out[node_ids[list_nodes[k]]];
      ids.reserve(lists[k].size());
      for (uint32_t nb : lists[k]) ids.push_back(node_ids[nb]);
    }
    return out;
  }

  friend bool operator==(const AnnGraph&, const AnnGraph&) = default;
};

// The graph of `rows` from per-node lists: node i takes part when
// has_list[i] is set. Moves the lists out of `lists`.
AnnGraph make_ann_graph(const NodeVectors& rows, std::vector<std::vector<uint32_t>>& lists,
                        const std::vector<uint8_t>& has_list, std::vector<std::string> entry_ids);

}  // namespace tarn_core::engine::index

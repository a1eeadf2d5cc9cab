/*
 * Builds an AnnGraph from per-node lists: node_ids gets every node's id, a map finds the last
 * listed node of each id, and only those nodes' lists move in, in ascending node order.
 */
#include "engine/index/ann_graph.h"

#include <string_view>
#include <unordered_map>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

AnnGraph make_ann_graph(const NodeVectors& rows, std::vector<std::vector<uint32_t>>& lists,
                        const std::vector<uint8_t>& has_list, std::vector<std::string> entry_ids) {
  AnnGraph g;
  g.entry_ids = std::move(entry_ids);
  g.node_ids.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) g.node_ids.push_back(rows.id(i));
  // A later node with the same id replaces an earlier one's list.
  std::unordered_map<std::string_view, uint32_t> last;
  last.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (has_list[i]) last[rows.id(i)] = static_cast<uint32_t>(i);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // Short-circuiting means this lookup only reads keys that were entered above, so it adds none.
    if (!has_list[i] || last[rows.id(i)] != i) continue;
    g.list_nodes.push_back(static_cast<uint32_t>(i));
    g.lists.push_back(std::move(lists[i]));
  }
  return g;
}

}  // namespace tarn_core::engine::index

#pragma once
// A decoded stored graph's rows copied beside its lists, node by node, for
// the graph walk: node n's record, at n x stride() bytes from the start, is
// its row of dim() floats, then its list (the number of neighbours, then
// their node numbers, as GraphData::adj lists them), padded to whole cache
// lines. A visit reads one short run of lines where the column's layout
// reads a row somewhere, a list elsewhere and an address table between
// them; the row a neighbour's number leads to is found by arithmetic.
//
// Made once per build of a stored graph (CacheSnapshot::graph, beside
// GraphData::build) from the rows as they are then, and shared, unchanged,
// by the snapshots that bring the graph forward after single writes
// (GraphData::follow); the rows of the documents written since are no
// longer the copy's, and the walk reads them from the column
// (GraphData::stale).
//
// Memory: stride() bytes per node, the row rounded up to cache lines plus
// four bytes per listed neighbour and four more, rounded up again (704
// bytes for 128 floats and lists of at most 32; 3,328 for 784 floats).
// By default a copy is made only where it costs no more than the graph
// already holds (wanted), so that it at most doubles the index's memory;
// the column's index parameters can ask for it or refuse it.
// Thread safety: immutable once built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model/doc.h"

namespace tarn_core::engine::query {

struct GraphData;
class ColumnVectors;

class GraphRows {
 public:
  // The longest list the copy takes: a graph with a longer one (a hub of
  // a graph given by hand) would make every record as long, and is walked
  // over the column's rows instead.
  static constexpr size_t MAX_LIST = 256;

  // Whether to make a copy. The cache asks BY_SIZE: a copy is made when it
  // takes no more bytes than the graph holds in memory, counted as
  // INDEX_BYTES_PER_NODE per node and INDEX_BYTES_PER_NEIGHBOUR per listed
  // neighbour (the stored lists' JSON and the decoded ones, at least that
  // much), so the copy at most doubles what the index costs. ALWAYS and
  // NEVER serve tests that need one road or the other.
  enum class Want { BY_SIZE, ALWAYS, NEVER };
  static constexpr size_t INDEX_BYTES_PER_NODE = 160;
  static constexpr size_t INDEX_BYTES_PER_NEIGHBOUR = 56;

  // None when `want` says no, some node with a vector has no row of
  // column.dim() floats (GraphData::Neighbour::NO_ROW), a list is longer
  // than MAX_LIST, or there is nothing to copy. `graph` is resolved
  // against `column`.
  static std::shared_ptr<const GraphRows> build(const GraphData& graph, const ColumnVectors& column,
                                                Want want);

  GraphRows(const GraphRows&) = delete;
  GraphRows& operator=(const GraphRows&) = delete;

  size_t dim() const { return dim_; }
  size_t nodes() const { return nodes_; }
  // Bytes per node (a multiple of 64).
  size_t stride() const { return stride_; }
  size_t bytes() const { return nodes_ * stride_; }
  // Bytes of a list, padding included (a multiple of 64).
  size_t list_bytes() const { return stride_ - row_bytes_; }
  // The node's row as it was when the copy was made (zeros for a node
  // without a vector, which the walk never scores).
  const float* row(uint32_t node) const {
    return reinterpret_cast<const float*>(base_.get() + size_t{node} * stride_);
  }
  // The node's list: the number of neighbours, then their node numbers.
  const uint32_t* list(uint32_t node) const {
    return reinterpret_cast<const uint32_t*>(base_.get() + size_t{node} * stride_ + row_bytes_);
  }

 private:
  struct Free {
    void operator()(std::byte* p) const;
  };
  GraphRows() = default;

  size_t dim_ = 0;
  size_t nodes_ = 0;
  size_t row_bytes_ = 0;  // dim() floats rounded up to cache lines
  size_t stride_ = 0;
  std::unique_ptr<std::byte, Free> base_;
};

}  // namespace tarn_core::engine::query

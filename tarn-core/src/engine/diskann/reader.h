#pragma once
// DiskAnnIndex: the read side of a DiskANN index file (layout in format.h).
//
// `open` maps the whole file read-only and copies the header, the PQ
// codebook and every node's code into memory; ids are read in place from the
// mapping. Vectors and neighbour lists stay in the mapping and are read when
// a search expands a node. A damaged file is read defensively: codes, ids
// and node records that lie outside the file read as empty, "" or zero, and
// every count taken from the file is bounded by the file's length before
// anything is allocated or looped over.
//
// Thread safety: immutable once opened; any number of threads may search one
// index at once, each search with its own scratch. The mapping lives as long
// as the index, so replacing the file on disk does not affect it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/diskann/format.h"
#include "engine/diskann/pq.h"
#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine::diskann {

// One search result: a node number and its exact distance (the square root
// of the squared L2 distance, or the negated dot product for metrics 2 and 3).
struct SearchHit {
  uint32_t node;
  float distance;
  bool operator==(const SearchHit&) const = default;
};

struct SearchResult {
  std::vector<SearchHit> hits;  // best first, at most topk
  uint64_t visited = 0;         // distinct nodes visited, the entry included
};

// Which nodes a filtered search may return. Thread safety: called from the
// searching thread only.
class NodeFilter {
 public:
  virtual bool admits(uint32_t node) const = 0;

 protected:
  ~NodeFilter() = default;
};

class DiskAnnIndex {
 public:
  // Maps the file at exactly `path` (a regular file; nothing else is opened)
  // and reads its header, codebook, codes and ids. Errors, all internal, in
  // the order checked:
  //  - "diskann open {path:?}: {system text}": the file cannot be opened or
  //    mapped, or is not a regular file (opening, the type check and the
  //    mapping are one call of the file system);
  //  - "diskann bad header in {path:?}": shorter than 4096 bytes, wrong magic,
  //    CRC mismatch, or more PQ chunks than a header can hold;
  //  - "diskann pivot section out of range";
  //  - "diskann pivot parse failed".
  static Result<std::unique_ptr<DiskAnnIndex>> open(persistence::Fs& fs, const std::string& path);

  DiskAnnIndex(const DiskAnnIndex&) = delete;
  DiskAnnIndex& operator=(const DiskAnnIndex&) = delete;

  const format::DiskAnnHeader& header() const { return header_; }
  // A number no other index opened in this process has: caches of what a
  // query derives from one opened file key on it.
  uint64_t serial() const { return serial_; }
  // The codebook of the pivots section. Chunks with more than 256 centroids
  // keep their first 256: a one-byte code selects no other.
  const pq::PqCodebook& codebook() const { return codebook_; }

  // The number of nodes, and of ids: the header's num_nodes.
  uint64_t num_nodes() const { return header_.num_nodes; }
  // Node `node`'s PQ code; empty when it lies outside the file or node is not
  // below num_nodes().
  std::span<const uint8_t> code(uint64_t node) const;
  // Node `node`'s document id; "" when it lies outside the file, is not valid
  // UTF-8, or node is not below num_nodes(). The view lives as long as the
  // index.
  std::string_view id(uint64_t node) const;
  // Whether some node has this id ("" included when any id reads as "").
  bool contains_id(std::string_view id) const { return id_set_.contains(id); }
  // How many nodes, from node 0 on, have their ids in the file (bounded by
  // the file's length); every later node's id reads as "".
  uint64_t ids_in_file() const { return ids_.size(); }

  // PQ-guided beam search from the header's entry point: a candidate list of
  // L = max(topk, list_size) nodes ordered by PQ distance, expanded W =
  // max(beam_width, 1) at a time, every expanded node re-ranked by its exact
  // distance to `query` (values beyond the query's length read as 0, values
  // beyond dim ignored). Each node is expanded at most once, so the hits
  // are distinct nodes. Returns at most topk hits, best first (a stable
  // sort; NaN distances last), and the number of distinct nodes visited.
  // topk 0, an empty index or an entry point outside the graph give no hits
  // and 0 visited. Never fails.
  // With a `filter`, only admitted nodes are hits, and only admitted nodes
  // count toward L: the list keeps every candidate up to its L-th admitted
  // one, so the search passes through refused nodes (expanding them) and
  // ends as an unfiltered search of the admitted nodes would.
  SearchResult search_raw(std::span<const float> query, uint64_t topk, uint64_t list_size,
                          uint64_t beam_width, const NodeFilter* filter = nullptr) const;

 private:
  DiskAnnIndex() = default;

  // Node `node`'s record, cut at the end of the file; empty when it starts
  // at or beyond it.
  std::string_view record(uint32_t node) const;
  float exact_distance(std::string_view rec, std::span<const float> query) const;
  // A query's distance table, 256 entries per chunk.
  struct FlatTable {
    size_t chunks = 0;
    std::vector<float> values;
  };
  float pq_distance(uint32_t node, const FlatTable& table) const;

  uint64_t serial_ = 0;
  std::unique_ptr<persistence::MappedFile> mapping_;
  std::string_view file_;  // the mapped bytes
  format::DiskAnnHeader header_;
  pq::PqCodebook codebook_;
  // Codes of nodes 0 .. coded_nodes_ - 1, num_chunks bytes each; the nodes
  // after them have no code bytes in the file.
  std::vector<uint8_t> codes_;
  uint64_t coded_nodes_ = 0;
  // Ids of the first ids_.size() nodes, viewing the mapping; the nodes after
  // them have no id bytes in the file and read as "".
  std::vector<std::string_view> ids_;
  std::unordered_set<std::string_view> id_set_;
};

}  // namespace tarn_core::engine::diskann

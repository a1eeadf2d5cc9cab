#pragma once
// The memory budget of index builds: what a build may ask for, checked
// before it takes any memory.
//
// 1. check_memory_budget: create_index first compares the process's resident
//    size with memory_limit_mb (config.h), before it takes the lock.
// 2. check_graph_degree: a graph degree (HNSW m, Vamana and DiskANN
//    max_degree) above MAX_GRAPH_DEGREE is refused. Each node holds up to
//    that many links (HNSW twice as many on its bottom level), and the
//    DiskANN file reserves max_degree slots in every node's record whatever
//    the document count: a degree of 2^24 asked 64 MiB per document.
// 3. check_planned_memory: the memory the build plans to take (the
//    planned_*_bytes below, from the column's shape and the resolved
//    parameters), added to the resident size, must stay within the limit
//    when one is set, and within the machine's memory in any case.
// Degrees and list sizes beyond the document count add nothing to a graph
// (a node has fewer other nodes to link to), so the plans count them up to
// the document count: the defaults stay cheap on small collections. Plans
// are computed with saturating arithmetic, so no parameter can wrap them.
//
// A plan follows its builder's steps and takes the largest of what is
// alive together at each (copies of the vectors, neighbour lists, codebook
// and codes, the file assembled in memory, the JSON the graph or lists are
// stored as), with the per-item sizes of this build's containers; small
// scratch is left out. Neighbour lists count full, so a plan is an upper
// bound where they are shorter (a Vamana graph's at a large degree). Beside
// the peak resident size of builds of 5k to 20k vectors of 128 dimensions
// at the default parameters, plans came within 0.95x to 1.4x.
//
// Thread safety: every function may run on any thread; column_shape reads
// the collection under the caller's lock.

#include <cstdint>
#include <string_view>

#include "result.h"

namespace tarn_core::engine {
class Collection;
}

namespace tarn_core::service {

// ---- Resident size.

// The resident size in MiB from the text of "/proc/self/status": the first
// line that begins with "VmRSS:" (lines split at "\n", a trailing "\r"
// dropped), its second whitespace-separated token read as an unsigned
// decimal number of kB (an optional leading "+"), shifted right by 10. 0 for
// no such line or a token that does not read (other characters, empty,
// overflow).
uint64_t rss_mb_from_status(std::string_view status_text);
// rss_mb_from_status of this process's "/proc/self/status"; 0 when it
// cannot be read.
uint64_t current_rss_mb();
// Error (invalid argument) "memory limit exceeded: RSS {rss} MiB > limit
// {limit} MiB; free memory or raise memory_limit_mb in tarn.init()" when
// `limit_mb` is not 0 and `rss_mb` is above it.
Result<void> check_memory_budget(uint64_t limit_mb, uint64_t rss_mb);

// ---- Parameter ranges.

// The largest graph degree a build takes. No test or example comes near it
// (they use up to 100); a larger one only makes every node's list longer
// to search and to store.
inline constexpr uint64_t MAX_GRAPH_DEGREE = 1024;

// Error (invalid argument) "{kind} {name} must be at most 1024" ("hnsw m",
// "vamana max_degree", "diskann max_degree") when `degree` is above
// MAX_GRAPH_DEGREE. (0 is the builders' own error.)
Result<void> check_graph_degree(std::string_view kind, std::string_view name, uint64_t degree);

// ---- Planned sizes.

// What a build of one column reads.
struct ColumnShape {
  uint64_t rows = 0;        // documents with a dense vector there, plain or quantised
  uint64_t plain_rows = 0;  // of them, plain 32-bit ones (what a DiskANN file holds)
  uint64_t dim = 0;         // the column's declared dimension, else the longest vector
  uint64_t id_bytes = 0;    // the characters of those documents' ids
  // The heap bytes of those ids as strings: the characters and a
  // terminator of each id longer than a string holds in place (15).
  uint64_t id_heap_bytes = 0;
};
// The shape of `field` in `c`. REQUIRES: the collection's lock held.
ColumnShape column_shape(const engine::Collection& c, std::string_view field);

// Bytes each build plans to take, from the parameters as resolved
// (ann_metadata.h).
uint64_t planned_hnsw_bytes(const ColumnShape& shape, uint64_t m);
uint64_t planned_vamana_bytes(const ColumnShape& shape, uint64_t max_degree);
uint64_t planned_ivf_bytes(const ColumnShape& shape, uint64_t n_list);
uint64_t planned_diskann_bytes(const ColumnShape& shape, uint64_t max_degree, uint64_t chunks);

// The memory a build may use.
struct MemoryBudget {
  uint64_t limit_mb = 0;    // memory_limit_mb; 0: none
  uint64_t rss_mb = 0;      // the resident size now
  uint64_t machine_mb = 0;  // the machine's physical memory; 0: unknown
};
// memory_limit_mb(), current_rss_mb() and the machine's memory now.
MemoryBudget current_memory_budget();

// Errors (resource exhausted), with P the planned bytes in MiB rounded up
// and R the resident size:
//  - "index build needs {P} MiB beside RSS {R} MiB, above the limit of {L}
//    MiB; lower its parameters or raise memory_limit_mb in tarn.init()"
//    when a limit L is set and R + P is above it;
//  - "index build needs {P} MiB beside RSS {R} MiB, more than the machine's
//    {M} MiB of memory" when R + P is above the machine's memory M.
Result<void> check_planned_memory(uint64_t planned_bytes, const MemoryBudget& budget);

}  // namespace tarn_core::service

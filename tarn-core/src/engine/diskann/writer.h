#pragma once
// write_diskann_file: writes one DiskANN index file (layout in format.h).
//
// The whole file is assembled in memory, written front to back through an
// 8 KiB buffer to the temporary sibling "<target without extension>.diskann.tmp",
// synced, renamed over the target, and the target's directory synced, so a
// crash leaves either the old index file or the complete new one.
//
// Thread safety: none needed; the caller holds the collection's write lock.
// Readers that mapped the previous file keep their mapping: the rename
// replaces the directory entry only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/diskann/pq.h"
#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine::diskann::format {

// The temporary sibling of `path`: its extension replaced by "diskann.tmp"
// (index/title.diskann -> index/title.diskann.tmp; a name without extension
// gets ".diskann.tmp" appended).
std::string diskann_temp_path(std::string_view path);

// Writes the index of `ids.size()` nodes to `path` through `fs`. Node i has
// the code codes[i], the neighbour node numbers neighbours[i] (at most
// max_degree of them) and the vector vectors[i] of `dim` values.
// Errors (all internal unless said otherwise):
//  - invalid argument "diskann ..." when the inputs cannot be described by
//    the file: lists of different lengths, more than 989 PQ chunks, a code
//    that is not num_chunks bytes, a vector that is not dim values, a
//    neighbour list longer than max_degree, or a record size beyond 32 bits;
//    nothing is written then;
//  - "diskann write open: {}" when the temporary file cannot be created;
//  - the system error text alone when a write or the sync of the temporary
//    file fails;
//  - "diskann rename: {}" when the rename fails;
//  - the system error text alone when the directory sync after the rename
//    fails (the new file is then in place, but its name may not survive a
//    machine crash).
// Before the rename the target is untouched; the temporary file may remain.
Result<void> write_diskann_file(persistence::Fs& fs, const std::string& path, uint32_t dim,
                                uint32_t metric, uint32_t max_degree, uint32_t entry_point,
                                const pq::PqCodebook& codebook, std::span<const pq::Code> codes,
                                std::span<const std::vector<uint32_t>> neighbours,
                                std::span<const std::vector<float>> vectors,
                                std::span<const std::string> ids);

}  // namespace tarn_core::engine::diskann::format

/*
 * Writes a DiskANN index file. Inputs are checked before the file system is touched: the node
 * record must fit a layout, the per-node lists must agree in length, and every code, vector and
 * neighbour list must match the codebook, dim and max degree. A refusal is an invalid-argument
 * error. The header, pivots, codes, node records and ids are then built in memory, each section
 * starting where the previous one ends. They are streamed through one buffer into a temporary
 * file, which is synced and renamed over the target. I/O failures become internal errors.
 */
#include "engine/diskann/writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/diskann/format.h"
#include "engine/diskann/os_text.h"

namespace tarn_core::engine::diskann::format {
namespace {

constexpr size_t WRITE_BUFFER_BYTES = 8192;

TarnError refuse(std::string message) {
  return TarnError::invalid_argument("diskann " + std::move(message));
}

// Streams bytes to a file through one fixed buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(persistence::File& file) : file_(file) {
    buffer_.reserve(WRITE_BUFFER_BYTES);
  }
  // Copies as much as fits and flushes each time the buffer becomes exactly full; a partly filled
  // buffer waits for flush. Example: 10000 bytes into an empty buffer write 8192 bytes and leave
  // 1808 pending.
  Result<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), WRITE_BUFFER_BYTES - buffer_.size());
      buffer_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (buffer_.size() == WRITE_BUFFER_BYTES) TARN_RETURN_IF_ERROR(flush());
    }
    return ok();
  }
  // An empty buffer issues no write, so flushing twice in a row writes nothing the second time.
  Result<void> flush() {
    if (buffer_.empty()) return ok();
    auto r = file_.write(buffer_);
    buffer_.clear();
    return r;
  }

 private:
  persistence::File& file_;
  std::string buffer_;
};

// The id list's length is taken as the node count, so the codes, neighbour lists and vectors must
// each have exactly that many entries.
Result<void> check_inputs(uint32_t dim, uint32_t max_degree, const pq::PqCodebook& codebook,
                          std::span<const pq::Code> codes,
                          std::span<const std::vector<uint32_t>> neighbours,
                          std::span<const std::vector<float>> vectors,
                          std::span<const std::string> ids) {
  const size_t n = ids.size();
  if (codes.size() != n || neighbours.size() != n || vectors.size() != n) {
    return refuse("node lists differ in length: " + std::to_string(n) + " ids, " +
                  std::to_string(codes.size()) + " codes, " + std::to_string(neighbours.size()) +
                  " neighbour lists, " + std::to_string(vectors.size()) + " vectors");
  }
  // The header has room for 989 centroid counts; a file with more chunks
  // could not be read back.
  const size_t chunks = std::max<size_t>(codebook.num_chunks, codebook.centroids_per_chunk.size());
  if (chunks > MAX_HEADER_CHUNKS) {
    return refuse("pq chunk count " + std::to_string(chunks) + " is above " +
                  std::to_string(MAX_HEADER_CHUNKS));
  }
  // Nodes are checked in index order, so the error names the lowest failing node and the first
  // failing check for it: code width, then vector length, then degree.
  for (size_t i = 0; i < n; ++i) {
    if (codes[i].size() != codebook.num_chunks) {
      return refuse("node " + std::to_string(i) + " code has " + std::to_string(codes[i].size()) +
                    " bytes, expected " + std::to_string(codebook.num_chunks));
    }
    if (vectors[i].size() != dim) {
      return refuse("node " + std::to_string(i) + " vector has " +
                    std::to_string(vectors[i].size()) + " values, expected " + std::to_string(dim));
    }
    if (neighbours[i].size() > max_degree) {
      return refuse("node " + std::to_string(i) + " has " + std::to_string(neighbours[i].size()) +
                    " neighbours, max degree " + std::to_string(max_degree));
    }
  }
  return ok();
}

}  // namespace

// Replaces the extension of the last path component with "diskann.tmp", or appends ".diskann.tmp"
// when that component has no dot; only '/' separates components. Examples: "a/idx.bin" gives
// "a/idx.diskann.tmp", and "a.d/idx" gives "a.d/idx.diskann.tmp" because its dot lies before the
// name.
std::string diskann_temp_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string out(path);
  if (dot != std::string_view::npos && dot >= name) {
    out.resize(dot + 1);
    out += "diskann.tmp";
  } else {
    out += ".diskann.tmp";
  }
  return out;
}

Result<void> write_diskann_file(persistence::Fs& fs, const std::string& path, uint32_t dim,
                                uint32_t metric, uint32_t max_degree, uint32_t entry_point,
                                const pq::PqCodebook& codebook, std::span<const pq::Code> codes,
                                std::span<const std::vector<uint32_t>> neighbours,
                                std::span<const std::vector<float>> vectors,
                                std::span<const std::string> ids) {
  // The layout comes first: a dim and max degree whose record cannot be laid out are refused
  // before any node is checked.
  const std::optional<NodeLayout> layout = node_layout(dim, max_degree);
  if (!layout) {
    return refuse("node record too large: dim " + std::to_string(dim) + ", max degree " +
                  std::to_string(max_degree));
  }
  TARN_RETURN_IF_ERROR(check_inputs(dim, max_degree, codebook, codes, neighbours, vectors, ids));
  const size_t n = ids.size();
  const uint64_t m = layout->node_bytes;
  const uint32_t per_sector = layout->nodes_per_sector;
  const uint32_t sectors = layout->sectors_per_node;

  // Sections, in memory.
  const std::string pivots = serialize_pivots(codebook);
  std::string code_bytes;
  code_bytes.reserve(n * codebook.num_chunks);
  for (const pq::Code& c : codes)
    code_bytes.append(reinterpret_cast<const char*>(c.data()), c.size());

  // A record that fits in one sector shares sectors, per_sector to a sector, so n = 10 with
  // per_sector 4 takes ceil(10 / 4) = 3 sectors. A larger record takes `sectors` whole sectors of
  // its own.
  const uint64_t nodes_len = m <= SECTOR_BYTES ? (n + per_sector - 1) / per_sector * SECTOR_BYTES
                                               : uint64_t{n} * sectors * SECTOR_BYTES;
  // The section starts zeroed, so sector padding and the slots past a node's neighbour count read
  // as zero.
  std::string nodes(nodes_len, '\0');
  for (size_t i = 0; i < n; ++i) {
    char* rec = nodes.data() + node_record_offset(i, per_sector, sectors, layout->node_bytes);
    // Record layout: dim floats, then a 4-byte neighbour count, then that many node numbers, all
    // copied in the host's byte order. The reader finds the count at dim * 4.
    if (dim > 0) std::memcpy(rec, vectors[i].data(), size_t{dim} * 4);
    const uint32_t count = static_cast<uint32_t>(neighbours[i].size());
    std::memcpy(rec + size_t{dim} * 4, &count, 4);
    if (count > 0) std::memcpy(rec + size_t{dim} * 4 + 4, neighbours[i].data(), size_t{count} * 4);
  }

  std::string id_bytes;
  // Each id is a 4-byte length followed by its bytes, back to back, which is the sequence the
  // reader walks from ids_offset.
  for (const std::string& id : ids) {
    const uint32_t len = static_cast<uint32_t>(id.size());
    id_bytes.append(reinterpret_cast<const char*>(&len), 4);
    id_bytes += id;
  }

  DiskAnnHeader h;
  h.metric = metric;
  h.dim = dim;
  h.num_nodes = static_cast<uint32_t>(n);
  h.max_degree = max_degree;
  h.vector_bytes = dim * 4;
  h.node_bytes = layout->node_bytes;
  h.nodes_per_sector = per_sector;
  h.sectors_per_node = sectors;
  h.entry_point = entry_point;
  h.num_chunks = codebook.num_chunks;
  h.max_centroids = codebook.centroids_per_chunk.empty()
                        ? 0
                        : *std::max_element(codebook.centroids_per_chunk.begin(),
                                            codebook.centroids_per_chunk.end());
  // The sections follow the fixed header in file order, so each offset is the previous offset plus
  // its length, the same order in which the parts are appended below.
  h.pivots_offset = HEADER_BYTES;
  h.pivots_len = pivots.size();
  h.codes_offset = h.pivots_offset + h.pivots_len;
  h.codes_len = code_bytes.size();
  h.nodes_offset = h.codes_offset + h.codes_len;
  h.nodes_len = nodes.size();
  h.ids_offset = h.nodes_offset + h.nodes_len;
  h.ids_len = id_bytes.size();
  h.chunk_dim = codebook.chunk_dim;
  h.last_chunk_dim = codebook.last_chunk_dim;
  h.centroids_per_chunk = codebook.centroids_per_chunk;
  const std::array<char, HEADER_BYTES> header = h.to_bytes();

  // Temporary file, written front to back, synced, then renamed over the
  // target; the directory sync makes the new name durable.
  const std::string temp = diskann_temp_path(path);
  // Truncating means a temporary file left from an earlier attempt is overwritten rather than
  // appended to.
  auto file = fs.open(temp, persistence::OpenMode::kWriteTruncate);
  if (!file) {
    return TarnError::internal("diskann write open: " + os_text(file.error(), temp));
  }
  {
    BufferedWriter out(**file);
    for (std::string_view part :
         {std::string_view(header.data(), header.size()), std::string_view(pivots),
          std::string_view(code_bytes), std::string_view(nodes), std::string_view(id_bytes)}) {
      if (auto r = out.append(part); !r) return TarnError::internal(os_text(r.error(), temp));
    }
    // The flush pushes the last partial buffer before the sync, so the sync covers every byte.
    if (auto r = out.flush(); !r) return TarnError::internal(os_text(r.error(), temp));
    if (auto r = (*file)->sync(); !r) return TarnError::internal(os_text(r.error(), temp));
  }
  file->reset();  // closed before the rename
  if (auto r = fs.rename(temp, path); !r) {
    return TarnError::internal("diskann rename: " + os_text(r.error(), temp));
  }
  // A path without a directory part syncs the current directory.
  std::string dir = persistence::parent_dir(path);
  if (dir.empty()) dir = ".";
  if (auto r = fs.sync_dir(dir); !r) return TarnError::internal(os_text(r.error(), dir));
  return ok();
}

}  // namespace tarn_core::engine::diskann::format

// Fuzzes the DiskANN reader over crafted index files: opening any file gives
// an index or a "diskann ..." error, and searching an opened index with any
// query and counts returns at most topk distinct hits, each a node of the
// index, having visited no more nodes than the file can name; libFuzzer's
// memory and time limits catch an allocation or a loop sized by a count
// from the file.
//
// Input: byte 0 picks the mode. Even: the rest is the whole file as it is.
// Odd: bytes 1-7 shape a small valid file (nodes, dim, degree, chunks,
// metric, graph seed, query count), byte 8 counts the edits that follow,
// each one kind byte and an 8-byte value: set a 32-bit header field, set a
// 64-bit header field, overwrite four body bytes, truncate, or append
// zeros. The header CRC is made valid again after the edits unless the mode
// says not to. The remaining bytes shape the queries (length, a NaN, topk,
// list size, beam width). An unedited file searched with a list as long as
// the graph must give the exact top k.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/diskann/format.h"
#include "engine/diskann/pq.h"
#include "engine/diskann/reader.h"
#include "engine/diskann/writer.h"
#include "fuzz_util.h"
#include "testing/mem_fs.h"

namespace {

using namespace tarn_core::engine::diskann;
using tarn_core::engine::persistence::MemFs;

const std::string PATH = "/c/index/v.diskann";

struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
};

float distance(const std::vector<float>& v, const std::vector<float>& q, uint32_t metric) {
  float sum = 0.0f;
  for (size_t j = 0; j < v.size(); ++j) {
    const float x = j < q.size() ? q[j] : 0.0f;
    if (metric == 2 || metric == 3) {
      sum += v[j] * x;
    } else {
      sum += (v[j] - x) * (v[j] - x);
    }
  }
  if (metric == 2 || metric == 3) return v.empty() ? 0.0f : -sum;
  return std::sqrt(std::max(sum, 0.0f));
}

// Offsets of the header's 32-bit and 64-bit fields.
constexpr size_t U32_FIELDS[] = {8,  12, 16, 20,  24,  28,  32,  36, 40,
                                 44, 48, 52, 126, 130, 134, 138, 142};
constexpr size_t U64_FIELDS[] = {62, 70, 78, 86, 94, 102, 110, 118};

void check_search(const DiskAnnIndex& index, uint64_t file_size, const std::vector<float>& q,
                  uint64_t topk, uint64_t list_size, uint64_t width) {
  const SearchResult r = index.search_raw(q, topk, list_size, width);
  FUZZ_CHECK(r.hits.size() <= topk, "more hits than topk");
  std::set<uint32_t> nodes;
  for (const SearchHit& h : r.hits) {
    FUZZ_CHECK(h.node < index.num_nodes(), "hit beyond the nodes");
    FUZZ_CHECK(nodes.insert(h.node).second, "a node returned twice");
  }
  FUZZ_CHECK(r.visited <= index.num_nodes(), "visited more nodes than exist");
  // Every visited node but the entry and node 0 was read from a slot of
  // the file.
  FUZZ_CHECK(r.visited <= file_size / 4 + 2, "visited more nodes than the file names");
  FUZZ_CHECK(r.hits.empty() || r.visited > 0, "hits without a visit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t mode = in.byte();
  std::string file;
  std::vector<std::vector<float>> vectors;
  uint32_t metric = 0;
  uint32_t degree = 0;
  bool edited = false;
  size_t queries = 3;
  if (mode % 2 == 0) {
    file.assign(reinterpret_cast<const char*>(in.p), in.left);
    in.left = 0;
  } else {
    const size_t n = in.byte() % 48 + 1;
    const uint32_t dim = in.byte() % 12;
    degree = in.byte() % 6;
    const uint32_t chunks = in.byte() % 7;
    metric = in.byte() % 5;
    std::mt19937 rng(in.byte());
    queries = in.byte() % 4 + 1;
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    vectors.assign(n, std::vector<float>(dim));
    for (auto& v : vectors) {
      for (float& x : v) x = value(rng);
    }
    // A ring keeps every node reachable; the other slots are random.
    std::vector<std::vector<uint32_t>> graph(n);
    for (size_t i = 0; i < n && degree > 0; ++i) {
      graph[i].push_back(static_cast<uint32_t>((i + 1) % n));
      while (graph[i].size() < degree) graph[i].push_back(static_cast<uint32_t>(rng() % n));
    }
    pq::PqCodebook cb = pq::PqCodebook::train(vectors, dim, chunks);
    std::vector<pq::Code> codes;
    for (const auto& v : vectors) codes.push_back(cb.encode(v));
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back("d" + std::to_string(i));
    MemFs fs;
    FUZZ_CHECK(fs.create_dirs("/c/index"), "mkdir");
    auto w =
        format::write_diskann_file(fs, PATH, dim, metric, degree, static_cast<uint32_t>(rng() % n),
                                   cb, codes, graph, vectors, ids);
    FUZZ_CHECK(w, w ? "" : w.error().message());
    file = *fs.contents(PATH);
    const int edits = in.byte() % 8;
    for (int e = 0; e < edits && in.left >= 9; ++e) {
      edited = true;
      const uint8_t kind = in.byte();
      const uint64_t v = in.u64();
      switch (kind % 5) {
        case 0: {
          const size_t at = U32_FIELDS[(v >> 32) % std::size(U32_FIELDS)];
          const uint32_t x = static_cast<uint32_t>(v);
          if (file.size() >= at + 4) std::memcpy(file.data() + at, &x, 4);
          break;
        }
        case 1: {
          const size_t at = U64_FIELDS[kind / 5 % std::size(U64_FIELDS)];
          if (file.size() >= at + 8) std::memcpy(file.data() + at, &v, 8);
          break;
        }
        case 2: {
          if (file.size() > 4096 + 4) {
            const size_t at = 4096 + (v >> 32) % (file.size() - 4096 - 4);
            const uint32_t x = static_cast<uint32_t>(v);
            std::memcpy(file.data() + at, &x, 4);
          }
          break;
        }
        case 3:
          file.resize(std::min<uint64_t>(file.size(), v % (file.size() + 1)));
          break;
        case 4:
          file.append(v % 8192, '\0');
          break;
      }
    }
    if (mode % 4 == 1 && file.size() >= 4096) {
      const uint32_t crc = format::crc32_ieee(std::string_view(file).substr(0, 4092));
      std::memcpy(file.data() + 4092, &crc, 4);
    }
  }

  MemFs fs;
  FUZZ_CHECK(fs.create_dirs("/c/index"), "mkdir");
  fs.put(PATH, file);
  auto opened = DiskAnnIndex::open(fs, PATH);
  if (!opened) {
    FUZZ_CHECK(opened.error().message().rfind("diskann ", 0) == 0, opened.error().message());
    FUZZ_CHECK(!vectors.empty() && edited || vectors.empty(), "an unedited file did not open");
    return 0;
  }
  const DiskAnnIndex& index = **opened;

  std::mt19937 qrng(static_cast<uint32_t>(size));
  for (size_t k = 0; k < queries; ++k) {
    std::vector<float> q(in.byte() % 16);
    for (float& x : q) x = static_cast<float>(static_cast<int>(qrng() % 200) - 100) / 10.0f;
    if (in.byte() == 0xFF && !q.empty()) q[0] = NAN;
    const uint8_t shape = in.byte();
    const uint64_t topk = shape & 0x80 ? in.u64() : shape % 20;
    const uint64_t list = shape & 0x40 ? in.u64() : in.byte();
    check_search(index, file.size(), q, topk, list, in.byte() % 5);
  }

  // An unedited file with a connected graph, searched with a list as long
  // as the graph, expands every node: the hits are the exact top k.
  if (!edited && !vectors.empty() && degree > 0) {
    const std::vector<float> q = vectors[size % vectors.size()];
    const size_t topk = std::min<size_t>(5, vectors.size());
    const SearchResult r = index.search_raw(q, topk, vectors.size(), 2);
    std::vector<float> exact;
    for (const auto& v : vectors) exact.push_back(distance(v, q, metric));
    std::sort(exact.begin(), exact.end());
    FUZZ_CHECK(r.hits.size() == topk, "short result on an intact file");
    FUZZ_CHECK(r.visited == vectors.size(), "an intact graph not fully visited");
    for (size_t i = 0; i < topk; ++i) {
      FUZZ_CHECK(r.hits[i].distance == exact[i], "not the exact top k");
    }
  }
  return 0;
}

// Writing and reading a documents file in the pretty form: 100k documents,
// each with a 128-float dense vector and three scalar fields (string,
// integer, float), the shape of a "docs.json" after a checkpoint.
//
//   write   the documents written pretty into one string, then to the file
//   read    the file read whole, then every document read back (threads=N:
//           the document-array reader parsing its chunks on N threads)
//
// Run it through bench/json_bench.py, which measures Python's own json
// module on the same file in the same run and prints the ratios. Alone:
//   build/bench/bench/json_bench FILE [docs] [dim] [repeats] [threads]
// prints one line per case: "<case> bytes=<n> seconds=<best of repeats>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "model/doc_array.h"
#include "model/doc_json.h"

namespace {

using tarn_core::model::Dense;
using tarn_core::model::Doc;
using Clock = std::chrono::steady_clock;

std::vector<Doc> make_docs(size_t n, size_t dim) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  std::uniform_int_distribution<int64_t> year(1900, 2030);
  std::vector<Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    Doc& d = docs[i];
    d.id = "doc-" + std::to_string(i);
    Dense v(dim);
    for (float& x : v) x = val(rng);
    d.vectors["embedding"] = std::move(v);
    d.fields["title"] = "title of document " + std::to_string(i);
    d.fields["year"] = year(rng);
    d.fields["price"] = static_cast<double>(val(rng)) * 100.0;
  }
  return docs;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  const bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [docs] [dim] [repeats] [threads]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 128;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  const unsigned threads =
      argc > 5 ? unsigned(std::atoi(argv[5])) : std::max(1u, std::thread::hardware_concurrency());

  const std::vector<Doc> docs = make_docs(n, dim);

  double best_write = 1e30;
  size_t bytes = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    std::string text;
    tarn_core::json::Writer w(text, tarn_core::json::Style::Pretty);
    w.begin_array();
    for (const Doc& d : docs) tarn_core::model::write_doc(w, d);
    w.end_array();
    if (!write_file(path, text)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    best_write = std::min(best_write, seconds_since(start));
    bytes = text.size();
  }
  std::printf("write bytes=%zu seconds=%.6f\n", bytes, best_write);

  for (unsigned t : {1u, threads}) {
    double best_read = 1e30;
    for (int r = 0; r < repeats; ++r) {
      const auto start = Clock::now();
      std::string text;
      if (!read_file(path, text)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      tarn_core::model::DocArrayOptions options;
      options.threads = t;
      auto back = tarn_core::model::read_doc_array(text, options);
      if (!back || back->size() != n) {
        std::fprintf(stderr, "read failed: %s\n",
                     back ? "wrong count" : back.error().message().c_str());
        return 1;
      }
      best_read = std::min(best_read, seconds_since(start));
    }
    std::printf("read threads=%u bytes=%zu seconds=%.6f\n", t, bytes, best_read);
    if (t == threads) break;
  }
  return 0;
}

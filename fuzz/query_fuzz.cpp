// Fuzzes the query pipeline against the literal reference: the input's
// bytes make a random collection (repeated ids, every stored vector form,
// graphs and IVF lists, inverted and full-text indexes), then queries and
// writes of every kind in turn. Each query answered through the collection
// (its cache) and without a cache must give the reference's ids, scores
// (bit for bit) and order.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "engine/query/pipeline.h"
#include "engine/simd/kernels.h"
#include "fuzz_util.h"
#include "testing/query_fixture.h"
#include "testing/reference_query.h"

namespace {

using namespace tarn_core;

// Each draw is the next input byte, so every mutation of the input changes
// one choice of the world, a query or a write; once the input runs out, a
// generator seeded from the input's length and last bytes goes on.
class ByteRng {
 public:
  ByteRng(const uint8_t* data, size_t size) : data_(data), size_(size), rest_(seed(data, size)) {}

  uint32_t operator()() { return pos_ < size_ ? data_[pos_++] : static_cast<uint32_t>(rest_()); }

 private:
  static uint32_t seed(const uint8_t* data, size_t size) {
    uint32_t s = static_cast<uint32_t>(size);
    for (size_t i = size > 8 ? size - 8 : 0; i < size; ++i) s = s * 131 + data[i];
    return s;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::mt19937 rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fixture = engine::query::testing;
  ByteRng rng(data, size);
  engine::simd::set_batch_kernel_level_for_testing(static_cast<int>(rng() % 4));
  fixture::RandomWorld w = fixture::random_world(rng, static_cast<int>(rng() % 5));
  for (int step = 0; step < 6; ++step) {
    for (int i = 0; i < 3; ++i) {
      const model::Query q = fixture::random_query(rng, w);
      uint64_t topk = rng() % 16;
      if (rng() % 20 == 0) topk = uint64_t{1} << 62;
      const uint32_t metric = static_cast<uint32_t>(rng() % 5);
      const auto expect = engine::query::reference::reference_query(*w.c, q, topk, metric);
      const auto cached = w.c->query(q, topk, metric);
      const auto uncached = engine::query::run_query(w.c->state(), q, topk, metric, nullptr);
      FUZZ_CHECK(fixture::same_results(expect, cached),
                 "expect " + fixture::describe_results(expect) + "\ngot    " +
                     fixture::describe_results(cached));
      FUZZ_CHECK(fixture::same_results(expect, uncached),
                 "expect " + fixture::describe_results(expect) + "\ngot    " +
                     fixture::describe_results(uncached));
    }
    fixture::random_write(rng, *w.c, w.pool);
  }
  return 0;
}

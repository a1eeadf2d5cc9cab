// Exact squared-L2 scan of 100k x 128 float rows on one core, beside a plain
// sequential read of the same bytes. The scan is memory-bound when it runs
// at the read rate; the goal is at least 70% of it.
//
// Run: build/bench/bench/l2_scan_bench (pin it with `taskset -c 2` for a
// steadier figure). Each case reports bytes_per_second over the row bytes:
//   ScanBatch       l2sq_batch over all rows (the linear scan's kernel)
//   ScanRowByRow    l2sq_f32 called once per row (one accumulator chain)
//   SequentialRead  sum of the same bytes as 64-bit integers

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "engine/simd/kernels.h"

namespace {

constexpr size_t ROWS = 100'000;
constexpr size_t DIM = 128;
constexpr size_t ROW_BYTES = ROWS * DIM * sizeof(float);

// The rows in one 64-byte aligned buffer, as a column stores them.
struct Rows {
  std::unique_ptr<float[], decltype(&std::free)> data{nullptr, &std::free};
  std::vector<float> query;

  Rows() {
    data.reset(static_cast<float*>(std::aligned_alloc(64, ROW_BYTES)));
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    for (size_t i = 0; i < ROWS * DIM; ++i) data[i] = val(rng);
    query.resize(DIM);
    for (float& x : query) x = val(rng);
  }
};

const Rows& rows() {
  static const Rows* r = new Rows();  // built once, never destroyed
  return *r;
}

void ScanBatch(benchmark::State& state) {
  const Rows& r = rows();
  std::vector<float> out(ROWS);
  for (auto _ : state) {
    tarn_core::engine::simd::l2sq_batch(r.query, r.data.get(), DIM, ROWS, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ROW_BYTES));
}

void ScanRowByRow(benchmark::State& state) {
  const Rows& r = rows();
  std::vector<float> out(ROWS);
  for (auto _ : state) {
    for (size_t i = 0; i < ROWS; ++i) {
      out[i] = tarn_core::engine::simd::l2sq_f32(r.query, {r.data.get() + i * DIM, DIM});
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ROW_BYTES));
}

// The reference: every byte read once, with integer sums the compiler can
// vectorise, so the loop is bound by reading and not by add latency.
void SequentialRead(benchmark::State& state) {
  const Rows& r = rows();
  const auto* words = reinterpret_cast<const uint64_t*>(r.data.get());
  const size_t count = ROW_BYTES / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = 0; i < count; i += 4) {
      s0 += words[i];
      s1 += words[i + 1];
      s2 += words[i + 2];
      s3 += words[i + 3];
    }
    uint64_t total = s0 + s1 + s2 + s3;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ROW_BYTES));
}

BENCHMARK(SequentialRead)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanRowByRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Upsert cost against collection size.
//
// Run: build/bench/bench/upsert_bench
// Each case fills a collection with `base` documents (ids doc0..docN, one
// 128-float vector each, untimed), then times 100,000 upserts of 128-float
// documents in calls of 1,000:
//   Replace - ids drawn at random from the existing ones (in-place replacement);
//   Append  - ids not yet present (the list grows by 100,000).
// It reports the time per upserted document ("ns_per_doc"). With lookups by id
// going through the collection's id index, the per-document cost at a base of
// 1,000,000 should stay within 1.5x of the cost at 10,000.
// Append at a base of 1,000,000 includes the one reallocation of the list
// that its 100,000 appends cause (the initial insert leaves the list exactly
// full): moving a million documents into fresh memory and giving the old
// memory back, charged to 100,000 documents.
//
// Both cases build their documents before the clock starts, so the memory
// for the new vectors is taken outside the timed loop. A store that copies
// each vector into storage of its own takes that memory inside it. The
// Built cases put both on the same footing, as a caller meets them: each
// batch of documents is made from rows of a float array (as a binding
// converts an array it was handed) and then upserted, and the time of
// both is reported. The Borrowed cases hand the floats over as the Python
// binding does: each document's vector borrows its row of the caller's
// array for the call, and the store copies it into its column, so no
// buffer is taken or freed per vector.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/collection.h"

namespace {

using tarn_core::DataType;
using tarn_core::engine::Collection;
using tarn_core::model::CollectionSchema;
using tarn_core::model::Dense;
using tarn_core::model::Doc;

constexpr int DIM = 128;
constexpr int UPSERTS = 100000;
constexpr int BATCH = 1000;

Doc make_doc(std::string id, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Dense v(DIM);
  for (float& x : v) x = value(rng);
  Doc d;
  d.id = std::move(id);
  d.vectors.emplace("v", std::move(v));
  d.fields.emplace("n", static_cast<int64_t>(rng() % 100));
  return d;
}

// The documents borrow rows of one float array while they are inserted, as
// documents read from a file or handed over by the Python binding do, so the
// store's copies of them leave no freed buffers behind in the heap.
Collection make_collection(int base, std::mt19937& rng) {
  CollectionSchema schema{"bench", {}, {{"v", DataType::VectorFp32, DIM, std::nullopt}}};
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> rows(static_cast<size_t>(base) * DIM);
  std::vector<Doc> docs;
  docs.reserve(base);
  for (int i = 0; i < base; ++i) {
    float* row = rows.data() + static_cast<size_t>(i) * DIM;
    for (int j = 0; j < DIM; ++j) row[j] = value(rng);
    Doc d;
    d.id = "doc" + std::to_string(i);
    d.vectors.emplace("v", Dense::borrow(row, DIM));
    d.fields.emplace("n", static_cast<int64_t>(rng() % 100));
    docs.push_back(std::move(d));
  }
  Collection coll(std::move(schema));
  coll.insert(std::move(docs));
  return coll;
}

// Times `upsert_all` (which makes all UPSERTS upserts) and reports the time
// per upserted document.
template <class UpsertAll>
void time_upserts(benchmark::State& state, const Collection& coll, UpsertAll upsert_all) {
  double elapsed_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    upsert_all();
    elapsed_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(coll.docs().data());
  state.SetItemsProcessed(UPSERTS);
  state.counters["ns_per_doc"] = elapsed_ns / UPSERTS;
  state.counters["docs_after"] = static_cast<double>(coll.docs().size());
}

void run(benchmark::State& state, bool replace) {
  const int base = static_cast<int>(state.range(0));
  std::mt19937 rng(42);
  Collection coll = make_collection(base, rng);
  std::vector<std::vector<Doc>> batches(UPSERTS / BATCH);
  int next_new = base;
  for (auto& batch : batches) {
    batch.reserve(BATCH);
    for (int i = 0; i < BATCH; ++i) {
      const int n = replace ? static_cast<int>(rng() % base) : next_new++;
      batch.push_back(make_doc("doc" + std::to_string(n), rng));
    }
  }
  time_upserts(state, coll, [&] {
    for (auto& batch : batches) coll.upsert(std::move(batch));
  });
}

void run_built(benchmark::State& state, bool replace, bool borrow) {
  const int base = static_cast<int>(state.range(0));
  std::mt19937 rng(42);
  Collection coll = make_collection(base, rng);
  // The caller's data, made untimed: one row of floats and one id per upsert.
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> rows(size_t{UPSERTS} * DIM);
  for (float& x : rows) x = value(rng);
  std::vector<std::string> ids(UPSERTS);
  std::vector<int64_t> numbers(UPSERTS);
  for (int i = 0; i < UPSERTS; ++i) {
    ids[i] = "doc" + std::to_string(replace ? static_cast<int>(rng() % base) : base + i);
    numbers[i] = static_cast<int64_t>(rng() % 100);
  }
  time_upserts(state, coll, [&] {
    for (int first = 0; first < UPSERTS; first += BATCH) {
      std::vector<Doc> batch;
      batch.reserve(BATCH);
      for (int i = first; i < first + BATCH; ++i) {
        Doc d;
        d.id = ids[i];
        float* row = rows.data() + static_cast<size_t>(i) * DIM;
        d.vectors.emplace("v", borrow ? Dense::borrow(row, DIM) : Dense(row, row + DIM));
        d.fields.emplace("n", numbers[i]);
        batch.push_back(std::move(d));
      }
      coll.upsert(std::move(batch));
    }
  });
}

void BM_UpsertReplace(benchmark::State& state) {
  run(state, true);
}
void BM_UpsertAppend(benchmark::State& state) {
  run(state, false);
}
void BM_UpsertReplaceBuilt(benchmark::State& state) {
  run_built(state, true, false);
}
void BM_UpsertAppendBuilt(benchmark::State& state) {
  run_built(state, false, false);
}
void BM_UpsertReplaceBorrowed(benchmark::State& state) {
  run_built(state, true, true);
}
void BM_UpsertAppendBorrowed(benchmark::State& state) {
  run_built(state, false, true);
}

// One timed pass per run, since the collection changes under the upserts;
// three runs per case, each on a freshly built collection.
BENCHMARK(BM_UpsertReplace)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertAppend)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertReplaceBuilt)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertAppendBuilt)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertReplaceBorrowed)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertAppendBorrowed)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Filter evaluation over a scan of 100k documents, the way a filtered linear
// query or ids_matching_filter runs it: one parsed FilterExpr, `matches`
// once per document. Each document has a handful of fields of mixed types
// (about ten, like a typical row). The goal is that a simple predicate costs
// tens of nanoseconds per document and that nothing allocates per call.
//
// Run: build/bench/bench/filter_bench. Each case reports items_per_second
// (documents per second); the argument selects the filter from FILTERS.
// LookupOnly is the bare field lookup per document, for reference.
// ParseTypical measures parse_filter on a typical filter text, and
// ParseAndChain100k a 100,000-term `and` chain (per parse).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "filter/parser.h"

namespace {

using tarn_core::filter::FilterExpr;
using tarn_core::filter::parse_filter;
using tarn_core::model::Doc;
using tarn_core::model::JsonValue;

constexpr size_t DOCS = 100'000;

const char* const FILTERS[] = {
    "price >= 50",                                    // one numeric comparison
    "category = 'book'",                              // one string equality
    "category in ['book', 'film', 'game', 'music']",  // a short list
    "title like 'the%'",                              // a wildcard match
    "id has_prefix 'doc-1'",                          // the id
    "category = 'book' and price >= 10 and not tags contain_all ['new']",
    "missing = 1 or rating > 4.5 or stock is_null",  // a missing field first
};

const std::vector<Doc>& docs() {
  static const std::vector<Doc>* d = [] {
    auto* out = new std::vector<Doc>();  // built once, never destroyed
    std::mt19937 rng(7);
    const char* const categories[] = {"book", "film", "game", "music", "tool", "toy"};
    const char* const words[] = {"the", "a", "blue", "quiet", "river", "stone", "night"};
    out->reserve(DOCS);
    for (size_t i = 0; i < DOCS; ++i) {
      Doc doc;
      doc.id = "doc-" + std::to_string(i);
      doc.fields.emplace("price", static_cast<uint64_t>(rng() % 100));
      doc.fields.emplace("rating", (rng() % 50) / 10.0);
      doc.fields.emplace("category", categories[rng() % 6]);
      doc.fields.emplace(
          "title", std::string(words[rng() % 7]) + " " + words[rng() % 7] + " " + words[rng() % 7]);
      JsonValue tags = JsonValue::array();
      if (rng() % 2) tags.push_back("new");
      tags.push_back(words[rng() % 7]);
      doc.fields.emplace("tags", std::move(tags));
      doc.fields.emplace("stock", rng() % 3 ? JsonValue(rng() % 10) : JsonValue(nullptr));
      doc.fields.emplace("active", rng() % 2 == 0);
      doc.fields.emplace("year", static_cast<int64_t>(1990 + rng() % 35));
      doc.fields.emplace("owner", "user" + std::to_string(rng() % 1000));
      doc.fields.emplace("note", "");
      out->push_back(std::move(doc));
    }
    return out;
  }();
  return *d;
}

void Scan(benchmark::State& state) {
  const std::vector<Doc>& all = docs();
  const auto expr = parse_filter(FILTERS[state.range(0)]);
  if (!expr) {
    state.SkipWithError(expr.error().message().c_str());
    return;
  }
  size_t hits = 0;
  for (auto _ : state) {
    for (const Doc& doc : all) hits += expr->matches(doc);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.SetLabel(FILTERS[state.range(0)]);
}
BENCHMARK(Scan)->DenseRange(0, std::size(FILTERS) - 1);

// The field lookup alone, which every predicate starts with: what the
// filter adds on top of the document's own field map is the difference.
void LookupOnly(benchmark::State& state) {
  const std::vector<Doc>& all = docs();
  size_t hits = 0;
  for (auto _ : state) {
    for (const Doc& doc : all) hits += doc.field("price") != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(LookupOnly);

void ParseTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_filter(FILTERS[5]));
}
BENCHMARK(ParseTypical);

void ParseAndChain100k(benchmark::State& state) {
  std::string text = "x = 0";
  for (int i = 1; i < 100'000; ++i) text += " and x != " + std::to_string(i);
  for (auto _ : state) benchmark::DoNotOptimize(parse_filter(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseAndChain100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

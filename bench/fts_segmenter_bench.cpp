// The segmenter: loading the built-in dictionary (the cost of the first
// segmenter tokenization in a process) and cutting Chinese text.
//
// Run: build/bench/bench/fts_segmenter_bench [TEXT_FILE]
// TEXT_FILE defaults to Debian's fortunes-zh text (apt-get install fortunes-zh);
// the cut is reported in bytes per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fts/builtin_dict.h"
#include "engine/fts/segmenter.h"

namespace {

using tarn_core::engine::fts::Segmenter;
using tarn_core::engine::fts::WordDict;

std::string g_text_file = "/usr/share/games/fortunes/chinese";

void BM_LoadBuiltinDict(benchmark::State& state) {
  const std::string_view text = tarn_core::engine::fts::builtin_dict_text();
  for (auto _ : state) {
    auto dict = WordDict::parse(text);
    benchmark::DoNotOptimize(dict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadBuiltinDict)->Unit(benchmark::kMillisecond);

void BM_CutText(benchmark::State& state) {
  std::ifstream in(g_text_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.empty()) {
    state.SkipWithError("no text file");
    return;
  }
  auto dict = WordDict::parse(tarn_core::engine::fts::builtin_dict_text());
  const Segmenter segmenter(std::move(*dict));
  std::vector<std::string_view> pieces;
  for (auto _ : state) {
    pieces.clear();
    segmenter.cut(text, pieces);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["pieces"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_CutText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) g_text_file = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

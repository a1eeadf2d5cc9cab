// Full-text index: build time and query rate of FtsIndex on a text corpus.
// Driven by bench/fts_bench.py, which prepares the files and measures the
// peers on the same texts and queries; it can also be run alone:
//
//   fts_index_bench TEXTS QUERIES
//
// TEXTS holds one document text per line; QUERIES one query per line, "all"
// or "any", a tab, and the space-separated terms. A query takes its
// candidates from the index, scores each with BM25 and keeps the best 10 (by
// score, ties in candidate order), the way the query pipeline answers a
// full-text query. One thread. Prints one JSON object:
//   {"docs": n, "build_s": s, "any": {"queries": q, "qps": r, "hits": h}, "all": {...}}
// where hits is the total number of candidates scored; then the same queries
// through FtsIndex::top_k ("top_k_any", "top_k_all", after checking that it
// answers every query as scoring all candidates does); then the time
// to write the index in its pretty JSON form and to read it back
// ("json_write_s", "json_read_s", "json_bytes").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fts/fts_index.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using tarn_core::engine::fts::FtsIndex;
using Clock = std::chrono::steady_clock;

struct Query {
  bool require_all;
  std::vector<std::string> terms;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fts_index_bench TEXTS QUERIES\n";
    return 1;
  }
  std::vector<tarn_core::model::Doc> docs;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      tarn_core::model::Doc doc;
      doc.id = "g" + std::to_string(docs.size());
      doc.fields["gloss"] = line;
      docs.push_back(std::move(doc));
    }
  }
  std::vector<Query> queries;
  {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      Query q{line.substr(0, tab) == "all", {}};
      std::istringstream terms(line.substr(tab + 1));
      for (std::string t; terms >> t;) q.terms.push_back(t);
      queries.push_back(std::move(q));
    }
  }
  if (docs.empty() || queries.empty()) {
    std::cerr << "no texts or no queries\n";
    return 1;
  }

  const auto t0 = Clock::now();
  const FtsIndex index = FtsIndex::build(docs, "gloss", "standard");
  const double build_s = seconds_since(t0);

  std::printf("{\"docs\": %zu, \"build_s\": %.4f", docs.size(), build_s);
  // The top-k entry point, and a check that it answers as scoring all does.
  for (const bool all : {false, true}) {
    size_t count = 0;
    const auto q0 = Clock::now();
    for (const Query& q : queries) {
      if (q.require_all != all) continue;
      ++count;
      index.top_k(q.terms, q.require_all, 10);
    }
    const double s = seconds_since(q0);
    std::printf(", \"top_k_%s\": {\"queries\": %zu, \"qps\": %.1f}", all ? "all" : "any", count,
                static_cast<double>(count) / s);
  }
  for (const Query& q : queries) {
    const auto ids = index.posting_candidates(q.terms, q.require_all);
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < ids.size(); ++i) {
      const double s = index.bm25_score(ids[i], q.terms, q.require_all);
      if (s > 0) scored.emplace_back(s, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    scored.resize(std::min<size_t>(10, scored.size()));
    const auto hits = index.top_k(q.terms, q.require_all, 10);
    bool same = hits.size() == scored.size();
    for (size_t i = 0; same && i < hits.size(); ++i) {
      same = hits[i].id == ids[scored[i].second] && hits[i].score == scored[i].first;
    }
    if (!same) {
      std::cerr << "top_k differs from scoring every candidate\n";
      return 1;
    }
  }
  for (const bool all : {false, true}) {
    size_t count = 0, hits = 0;
    double checksum = 0;
    std::vector<std::pair<double, size_t>> scored;
    const auto q0 = Clock::now();
    for (const Query& q : queries) {
      if (q.require_all != all) continue;
      ++count;
      const auto ids = index.posting_candidates(q.terms, q.require_all);
      scored.clear();
      for (size_t i = 0; i < ids.size(); ++i) {
        const double s = index.bm25_score(ids[i], q.terms, q.require_all);
        if (s > 0) scored.emplace_back(s, i);
      }
      const size_t k = std::min<size_t>(10, scored.size());
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                        scored.end(), [](const auto& a, const auto& b) {
                          return a.first > b.first || (a.first == b.first && a.second < b.second);
                        });
      hits += ids.size();
      for (size_t i = 0; i < k; ++i) checksum += scored[i].first;
    }
    const double s = seconds_since(q0);
    std::printf(", \"%s\": {\"queries\": %zu, \"qps\": %.1f, \"hits\": %zu, \"top_sum\": %.6f}",
                all ? "all" : "any", count, static_cast<double>(count) / s, hits, checksum);
  }

  std::string text;
  const auto w0 = Clock::now();
  {
    tarn_core::json::Writer w(text, tarn_core::json::Style::Pretty);
    write_json(w, index);
  }
  const double write_s = seconds_since(w0);
  const auto r0 = Clock::now();
  tarn_core::json::Parser parser;
  auto root = parser.parse(text);
  auto back = root ? tarn_core::engine::fts::read_fts_index(*root) : root.error();
  const double read_s = seconds_since(r0);
  if (!back || !(*back == index)) {
    std::cerr << "the index did not read back equal\n";
    return 1;
  }
  std::printf(", \"json_write_s\": %.4f, \"json_read_s\": %.4f, \"json_bytes\": %zu}\n", write_s,
              read_s, text.size());
  return 0;
}

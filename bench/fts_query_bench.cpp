// Full-text queries through Collection::query, driven by bench/fts_bench.py
// so that Tarn and its peers take turns in one run:
//
//   fts_query_bench TEXTS QUERIES
//
// TEXTS holds one document text per line; QUERIES one query per line, "all"
// or "any", a tab, and the space-separated terms. The collection holds one
// string field "gloss" per text (ids g0, g1, ...) with a standard full-text
// index. Prints {"build_s": s} once built, then answers each line read from
// standard input:
//   "query any" | "query all": every query of that mode as a match string
//       (all: with {"operator": "and"}), top 10, through Collection::query;
//   "top_k any" | "top_k all": the same terms through FtsIndex::top_k alone;
//   "score_all any" | "score_all all": the index's candidates, each scored
//       with bm25_score and the best 10 kept, as the pipeline did before it
//       had a top-k road;
// with one line {"seconds": s, "hits": h} (h: the results returned). An
// empty line or end of input ends the program. One thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "model/query.h"

namespace {

using namespace tarn_core;
using Clock = std::chrono::steady_clock;

struct BenchQuery {
  bool require_all;
  std::vector<std::string> terms;
  model::Query query;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fts_query_bench TEXTS QUERIES\n";
    return 1;
  }
  std::vector<model::Doc> docs;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      model::Doc doc;
      doc.id = "g" + std::to_string(docs.size());
      doc.fields["gloss"] = line;
      docs.push_back(std::move(doc));
    }
  }
  std::vector<BenchQuery> queries;
  {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      BenchQuery q{line.substr(0, tab) == "all", {}, {}};
      std::istringstream terms(line.substr(tab + 1));
      for (std::string t; terms >> t;) q.terms.push_back(t);
      q.query.field_name = "gloss";
      q.query.fts.emplace();
      q.query.fts->match_string = line.substr(tab + 1);
      if (q.require_all) q.query.param = model::JsonValue{{"operator", "and"}};
      queries.push_back(std::move(q));
    }
  }
  if (docs.empty() || queries.empty()) {
    std::cerr << "no texts or no queries\n";
    return 1;
  }

  const auto t0 = Clock::now();
  model::CollectionSchema schema;
  schema.name = "glosses";
  schema.fields = {{"gloss", DataType::String, true, std::nullopt}};
  engine::Collection collection(schema, std::move(docs), engine::InvertedIndexMap{},
                                engine::FtsIndexMap{});
  collection.build_fts_index("gloss", "standard");
  std::printf("{\"build_s\": %.4f}\n", seconds_since(t0));
  std::fflush(stdout);
  const engine::fts::FtsIndex& index = collection.fts_indexes().find("gloss")->second;

  for (std::string command; std::getline(std::cin, command) && !command.empty();) {
    const size_t space = command.find(' ');
    const std::string road = command.substr(0, space);
    const bool all = command.substr(space + 1) == "all";
    size_t hits = 0;
    std::vector<std::pair<double, size_t>> scored;
    const auto q0 = Clock::now();
    for (const BenchQuery& q : queries) {
      if (q.require_all != all) continue;
      if (road == "query") {
        hits += collection.query(q.query, 10, 0).size();
      } else if (road == "top_k") {
        hits += index.top_k(q.terms, all, 10).size();
      } else {
        const auto ids = index.posting_candidates(q.terms, all);
        scored.clear();
        for (size_t i = 0; i < ids.size(); ++i) {
          const double s = index.bm25_score(ids[i], q.terms, all);
          if (s > 0) scored.emplace_back(s, i);
        }
        const size_t k = std::min<size_t>(10, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                          scored.end(), [](const auto& a, const auto& b) {
                            return a.first > b.first || (a.first == b.first && a.second < b.second);
                          });
        hits += k;
      }
    }
    std::printf("{\"seconds\": %.6f, \"hits\": %zu}\n", seconds_since(q0), hits);
    std::fflush(stdout);
  }
  return 0;
}

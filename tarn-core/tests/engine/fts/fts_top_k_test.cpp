#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/fts/fts_index.h"

namespace tarn_core::engine::fts {
namespace {

using model::Doc;
using Strings = std::vector<std::string>;
using Accept = std::function<bool(std::string_view)>;

struct Hit {
  std::string id;
  double score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.id << ":" << std::hexfloat << h.score << std::defaultfloat;
}

Doc text_doc(std::string id, std::string text) {
  Doc d;
  d.id = std::move(id);
  d.fields["t"] = std::move(text);
  return d;
}

FtsIndex reload(const FtsIndex& index) {
  std::string text;
  json::Writer w(text);
  write_json(w, index);
  json::Parser parser;
  auto root = parser.parse(text);
  EXPECT_TRUE(root);
  auto back = read_fts_index(*root);
  EXPECT_TRUE(back) << back.error().message();
  return std::move(*back);
}

// The steps of a full-text query on an indexed field, literally: every
// candidate in candidate order, refused ones dropped, each scored by BM25,
// scores of 0 or less dropped (NaN kept), a stable sort by score, highest
// first with NaN below every number, and the first k.
std::vector<Hit> score_every_candidate(const FtsIndex& index, const Strings& terms, bool all,
                                       size_t k, const Accept& accept) {
  std::vector<Hit> scored;
  for (const std::string& id : index.posting_candidates(terms, all)) {
    if (!accept(id)) continue;
    const double s = index.bm25_score(id, terms, all);
    if (s <= 0.0) continue;
    scored.push_back({id, s});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Hit& a, const Hit& b) {
    if (std::isnan(a.score) || std::isnan(b.score))
      return !std::isnan(a.score) && std::isnan(b.score);
    return a.score > b.score;
  });
  if (scored.size() > k) scored.resize(k);
  return scored;
}

// top_k, checking on the way that `accept` saw each id at most once and
// that every id returned was accepted.
std::vector<Hit> top_k(const FtsIndex& index, const Strings& terms, bool all, size_t k,
                       const Accept& accept) {
  std::map<std::string, bool, std::less<>> asked;
  const auto hits = index.top_k(terms, all, k, [&](std::string_view id) {
    const bool ok = accept(id);
    EXPECT_TRUE(asked.emplace(std::string(id), ok).second) << "asked twice about " << id;
    return ok;
  });
  std::vector<Hit> out;
  for (const auto& h : hits) {
    const auto it = asked.find(h.id);
    EXPECT_TRUE(it != asked.end() && it->second) << h.id << " returned without being accepted";
    out.push_back({std::string(h.id), h.score});
  }
  return out;
}

const Accept ACCEPT_ALL = [](std::string_view) { return true; };

TEST(FtsTopKTest, EdgeCases) {
  // Five documents of equal text tie; ids sort against indexing order.
  std::vector<Doc> docs = {text_doc("e", "a b"), text_doc("d", "a b"), text_doc("c", "a b"),
                           text_doc("b", "a b"), text_doc("a", "a b"), text_doc("z", "b c c")};
  const FtsIndex index = FtsIndex::build(docs, "t", "standard");
  const Accept refuse_all = [](std::string_view) { return false; };
  const Accept refuse_a_and_c = [](std::string_view id) { return id != "a" && id != "c"; };
  struct Case {
    const char* name;
    Strings terms;
    bool all;
    size_t k;
    Accept accept;
    Strings ids;  // expected, best first
  };
  const Case cases[] = {
      {"k = 0", {"a"}, false, 0, ACCEPT_ALL, {}},
      {"k above the candidates", {"a"}, false, 100, ACCEPT_ALL, {"a", "b", "c", "d", "e"}},
      {"ties in id order, cut at k", {"b"}, false, 3, ACCEPT_ALL, {"a", "b", "c"}},
      {"refused ids do not count", {"b"}, false, 3, refuse_a_and_c, {"b", "d", "e"}},
      {"every candidate refused", {"a", "c"}, false, 10, refuse_all, {}},
      {"absent term, any", {"nope", "c"}, false, 10, ACCEPT_ALL, {"z"}},
      {"absent term, all", {"nope", "a"}, true, 10, ACCEPT_ALL, {}},
      {"only absent terms", {"nope"}, false, 10, ACCEPT_ALL, {}},
      {"no terms", {}, false, 10, ACCEPT_ALL, {}},
      {"all terms", {"b", "c"}, true, 10, ACCEPT_ALL, {"z"}},
      {"repeated term, all", {"c", "c", "b"}, true, 10, ACCEPT_ALL, {"z"}},
      {"repeated term ranks its holder first", {"b", "c", "c"}, false, 2, ACCEPT_ALL, {"z", "a"}},
  };
  for (const Case& c : cases) {
    const auto hits = top_k(index, c.terms, c.all, c.k, c.accept);
    Strings ids;
    for (const Hit& h : hits) ids.push_back(h.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(hits, score_every_candidate(index, c.terms, c.all, c.k, c.accept)) << c.name;
  }
}

// A run of good documents, a run of poor ones that pruning skips whole, and
// the best document right after them: the walk must resume exactly there.
// Run lengths around the block size put the best one at a block boundary.
TEST(FtsTopKTest, ResumesRightAfterASkippedRun) {
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += " f" + std::to_string(i);
  for (const size_t run : {31, 63, 64, 65, 128}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < run; ++i) docs.push_back(text_doc("s" + std::to_string(i), "a b c"));
    for (size_t i = 0; i < run; ++i)
      docs.push_back(text_doc("p" + std::to_string(i), "a b" + filler));
    docs.push_back(text_doc("best", "a b"));
    docs.push_back(text_doc("next", "a b c d"));
    const FtsIndex index = FtsIndex::build(docs, "t", "standard");
    for (const bool all : {false, true}) {
      for (const size_t k : {1, 2}) {
        const auto hits = top_k(index, {"a", "b"}, all, k, ACCEPT_ALL);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].id, "best") << "run " << run << (all ? " all" : " any") << " k " << k;
        EXPECT_EQ(hits, score_every_candidate(index, {"a", "b"}, all, k, ACCEPT_ALL));
      }
    }
  }
}

// Random collections and queries: the top k must be the one scoring every
// candidate gives, id for id and bit for bit.
//
// Texts draw from a skewed vocabulary so that common terms fill many blocks
// and pruning has work to do; many texts repeat, so scores tie. Histories
// write as a collection does (an upsert removes the stored version first),
// and some also add second documents under an id, remove with texts that
// were never stored, or pass through the file form, which gives ids that do
// not stand for one document.
TEST(FtsTopKTest, EqualsScoringEveryCandidate) {
  std::mt19937 rng(11);
  const size_t vocab_size = 40;
  std::vector<double> weights;
  for (size_t i = 0; i < vocab_size; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  const auto word = [&] { return "w" + std::to_string(zipf(rng)); };
  const std::vector<std::string> stock = {"w0 w1", "w0", "w2 w0 w0", "w1 w3 w0 w5"};
  // Texts come in runs of short ones and long ones that hold few common
  // words, so that the bounds of whole blocks fall below the others'.
  bool long_run = false;
  unsigned run_length = 40;  // mean texts per run
  const auto random_text = [&] {
    std::string text;
    if (rng() % run_length == 0) long_run = !long_run;
    if (long_run) {
      for (size_t i = 0; i < 40; ++i) text += "f" + std::to_string(rng() % 300) + " ";
      return text + word() + " " + word();
    }
    if (rng() % 4 == 0) return stock[rng() % stock.size()];
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) text += word() + " ";
    return text;
  };
  const auto random_terms = [&] {
    Strings terms;
    const size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      const unsigned r = rng() % 12;
      if (r == 0) {
        terms.push_back("absent");
      } else if (r == 1 && !terms.empty()) {
        terms.push_back(terms.front());  // repeated
      } else {
        terms.push_back(word());
      }
    }
    return terms;
  };
  const size_t ks[] = {1, 2, 5, 10, 40, 1000000};
  const std::vector<Accept> accepts = {
      ACCEPT_ALL,
      [](std::string_view id) { return std::hash<std::string_view>{}(id) % 3 != 0; },
      [](std::string_view id) { return std::hash<std::string_view>{}(id) % 7 == 0; },
      [](std::string_view) { return false; },
  };

  struct History {
    const char* name;
    unsigned run_length;  // of short and long texts
    size_t docs;          // built at once
    size_t steps;         // writes after the build
    size_t id_space;      // ids drawn from this many
    unsigned duplicates;  // per mille of writes adding a second document under an id
    unsigned stray;       // per mille of removals with a text never stored
    bool reload;          // through the file form half-way
  };
  const History histories[] = {
      {"unique ids", 40, 1500, 400, 2000, 0, 0, false},
      {"unique ids, long runs", 600, 3000, 300, 4000, 0, 0, false},
      {"unique ids, reloaded", 40, 1200, 400, 1500, 0, 0, true},
      {"a few duplicates", 200, 1500, 400, 1800, 20, 0, false},
      {"duplicates and stray removals, reloaded", 40, 800, 600, 600, 150, 100, true},
      {"small, mostly duplicates", 10, 40, 200, 30, 500, 200, true},
  };

  for (const History& h : histories) {
    run_length = h.run_length;
    std::map<std::string, std::string> stored;  // id -> text of the document kept
    std::vector<Doc> docs;
    for (size_t i = 0; i < h.docs; ++i) {
      std::string id = "d" + std::to_string(rng() % h.id_space);
      if (stored.count(id) && rng() % 1000 >= h.duplicates) continue;
      const std::string text = random_text();
      stored.emplace(id, text);  // with a duplicate, the first document is the stored one
      docs.push_back(text_doc(id, text));
    }
    FtsIndex index = FtsIndex::build(docs, "t", "standard");

    const auto check_queries = [&](size_t step) {
      for (int q = 0; q < 25; ++q) {
        const Strings terms = random_terms();
        const bool all = rng() % 2 == 0;
        const size_t k = ks[rng() % std::size(ks)];
        const Accept& accept = accepts[rng() % accepts.size()];
        const auto expected = score_every_candidate(index, terms, all, k, accept);
        const auto got = top_k(index, terms, all, k, accept);
        std::string query;
        for (const auto& t : terms) query += t + " ";
        ASSERT_EQ(got, expected) << h.name << ", step " << step << ", query " << query
                                 << (all ? "(all)" : "(any)") << ", k " << k;
      }
    };

    check_queries(0);
    for (size_t step = 1; step <= h.steps; ++step) {
      const std::string id = "d" + std::to_string(rng() % h.id_space);
      const unsigned op = rng() % 1000;
      const auto it = stored.find(id);
      if (op < h.duplicates) {
        const std::string text = random_text();
        index.add_doc(text_doc(id, text), "t");
        stored.emplace(id, text);  // the first document stays the stored one
      } else if (op < 600) {
        if (it != stored.end()) index.remove_doc(id, text_doc(id, it->second), "t");
        stored[id] = random_text();
        index.add_doc(text_doc(id, stored[id]), "t");
      } else if (it != stored.end()) {
        const bool stray = rng() % 1000 < h.stray;
        index.remove_doc(id, text_doc(id, stray ? random_text() : it->second), "t");
        if (!stray) stored.erase(it);
      }
      if (h.reload && step == h.steps / 2) index = reload(index);
      if (step % 100 == 0) check_queries(step);
    }
    check_queries(h.steps);
  }
}

}  // namespace
}  // namespace tarn_core::engine::fts

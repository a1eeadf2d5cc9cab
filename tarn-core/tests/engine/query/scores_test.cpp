/*
 * Tests for the scoring helpers: vector similarity by metric code, the batched DenseScorer against
 * the single-pair score, in-place normalization of document scores, query-string tokenizing, and
 * full-text scoring against a query's fts terms. Float results are compared by bit pattern where
 * the sign of zero or the exact rounding matters. Elsewhere they use EXPECT_DOUBLE_EQ. fts_score
 * reads its operator from the query's param object.
 */
#include "engine/query/scores.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace tarn_core::engine::scoring {
namespace {

TEST(ScoreTest, MetricTable) {
  struct Case {
    std::vector<float> a, b;
    uint32_t metric;
    float expect;
  };
  // Metric 1 scores the negated squared distance over the common prefix: for {1,2} and {3,4} the
  // differences 2 and 2 give 4 + 4 = 8, so -8. Metric 2 sums products: 3 + 8 = 11. Cosine of a
  // zero vector comes out 0 rather than NaN.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, 1, -0.0f},  // the third element ignored
      {{1, 2}, {3, 4}, 1, -8.0f},
      {{1, 2}, {3, 4}, 2, 11.0f},
      {{1, 2}, {3, 4}, 0, 11.0f},   // undefined scores as IP
      {{1, 2}, {3, 4}, 4, 11.0f},   // MIPS-L2 too
      {{1, 2}, {3, 4}, 77, 11.0f},  // and unknown codes
      {{3, 4}, {3, 4}, 3, 1.0f},
      {{0, 0}, {1, 1}, 3, 0.0f},
      // Cosine: dot over the common prefix, norms over each whole vector.
      {{3, 4}, {3, 4, 12}, 3, 25.0f / (5.0f * 13.0f)},
      {{}, {}, 2, 0.0f},
  };
  for (const auto& c : cases) {
    const float got = score(c.a, c.b, c.metric);
    // Comparing bits keeps -0.0 apart from 0.0 and demands identical rounding, neither of which a
    // float EXPECT_EQ would check.
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.expect))
        << c.metric << " " << got;
  }
  EXPECT_TRUE(std::signbit(score({}, {}, 1)));  // L2 of nothing is -0.0
}

TEST(ScoreTest, ScorerEqualsScoreForEveryMetricAndShape) {
  // The fixed seed makes every run draw the same vectors.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> val(-3, 3);
  for (uint32_t metric = 0; metric <= 4; ++metric) {
    // Query lengths 0, 3, 8 and 13 against rows of length 8 cover a shorter, an equal and a longer
    // query, so the scorer must follow the same prefix and norm rules as score.
    for (size_t qdim : {0, 3, 8, 13}) {
      std::vector<float> q(qdim);
      for (auto& x : q) x = val(rng);
      const DenseScorer scorer(q, metric);
      const size_t dim = 8, count = 37;
      std::vector<float> rows(dim * count), out(count), scratch;
      for (auto& x : rows) x = val(rng);
      std::vector<const float*> ptrs;
      for (size_t r = 0; r < count; ++r) ptrs.push_back(rows.data() + r * dim);
      // rows reads each row through its pointer and writes one score per row into out; scratch
      // starts empty and is handed to the scorer to use.
      scorer.rows(ptrs.data(), dim, count, out.data(), scratch);
      for (size_t r = 0; r < count; ++r) {
        const std::span<const float> row(rows.data() + r * dim, dim);
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(score(q, row, metric)));
        EXPECT_EQ(std::bit_cast<uint32_t>(scorer.one(row)),
                  std::bit_cast<uint32_t>(score(q, row, metric)));
      }
    }
  }
}

TEST(NormalizeScoresTest, Table) {
  using Scores = std::vector<std::optional<double>>;
  struct Case {
    const char* method;
    Scores in, out;
  };
  const double nan = std::nan("");
  // Minmax over {1, 3, missing} gives 1/3 for the 1, which fits a range from 0 to 3: the missing
  // score enters as 0 and comes out 0. A NaN stays NaN and is kept out of the range, so {1, NaN,
  // 3} maps 1 and 3 to 0 and 1. Zscore of {1, 3} has mean 2 and spread 1, giving -1 and 1. Method
  // names match by exact case, so "MinMax" or an empty name leaves scores unchanged.
  const Case cases[] = {
      {"minmax", {2, 2, 2}, {0, 0, 0}},
      {"minmax", {1, 3, std::nullopt}, {1.0 / 3.0, 1, 0}},
      {"minmax", {1, nan, 3}, {0, nan, 1}},
      {"zscore", {5}, {0}},
      {"zscore", {1, 3}, {-1, 1}},
      {"none", {1, std::nullopt}, {1, std::nullopt}},
      {"MinMax", {1, std::nullopt}, {1, std::nullopt}},
      {"", {4}, {4}},
  };
  for (const auto& c : cases) {
    std::vector<model::Doc> docs(c.in.size());
    for (size_t i = 0; i < docs.size(); ++i) docs[i].score = c.in[i];
    normalize_scores(docs, normalization_named(c.method));
    for (size_t i = 0; i < docs.size(); ++i) {
      // A missing score must stay missing exactly where the expected list has one.
      ASSERT_EQ(docs[i].score.has_value(), c.out[i].has_value()) << c.method << " " << i;
      if (!c.out[i]) continue;
      if (std::isnan(*c.out[i])) {
        EXPECT_TRUE(std::isnan(*docs[i].score));
      } else {
        EXPECT_DOUBLE_EQ(*docs[i].score, *c.out[i]) << c.method << " " << i;
      }
    }
  }
}

// The reranker classes' min-max beside the multi-query's on the lists
// where they differ: no range, a range under 1e-12, NaN only.
TEST(NormalizeScoresTest, MinMaxOrOneAgainstMinMax) {
  using Scores = std::vector<std::optional<double>>;
  struct Case {
    const char* name;
    Scores in, minmax, or_one;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Minmax divides by a range of at least 1e-12, so {1e-13, 0} gives 1e-13 / 1e-12 = 0.1. The
  // or-one form divides by the true range and gives 1. When the range is zero, the or-one form
  // gives 1 to every document, NaN scores included. An infinite score makes (inf - 1) / inf NaN
  // under both forms.
  const Case cases[] = {
      {"equal scores", {2, 2}, {0, 0}, {1, 1}},
      {"one score", {5}, {0}, {1}},
      {"range 1e-13", {1e-13, 0}, {0.1, 0}, {1, 0}},
      {"NaN only", {nan, nan}, {nan, nan}, {1, 1}},
      {"equal beside NaN", {3, nan}, {0, nan}, {1, 1}},
      {"spread", {1, 3, std::nullopt}, {1.0 / 3.0, 1, 0}, {1.0 / 3.0, 1, 0}},
      {"infinite", {inf, 1}, {nan, 0}, {nan, 0}},
      {"infinite only", {inf}, {nan}, {nan}},
  };
  for (const auto& c : cases) {
    for (const auto& [method, out] : {std::pair{Normalization::MINMAX, c.minmax},
                                      std::pair{Normalization::MINMAX_OR_ONE, c.or_one}}) {
      std::vector<model::Doc> docs(c.in.size());
      for (size_t i = 0; i < docs.size(); ++i) docs[i].score = c.in[i];
      normalize_scores(docs, method);
      for (size_t i = 0; i < docs.size(); ++i) {
        // Every output is present, the missing score of the spread case included, since both forms
        // turn it into 0.
        ASSERT_TRUE(docs[i].score) << c.name;
        if (std::isnan(*out[i])) {
          EXPECT_TRUE(std::isnan(*docs[i].score)) << c.name << " " << i;
        } else {
          EXPECT_DOUBLE_EQ(*docs[i].score, *out[i]) << c.name << " " << i;
        }
      }
    }
  }
}

TEST(QueryStringTokensTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // A quote opens a run that keeps spaces, joins any text before it, and ends the token at its
  // close. A + or - leading a token stays on it, while one inside a word is a plain character. A +
  // before an empty quoted run yields the token "+" itself, but a lone - yields nothing.
  const Case cases[] = {
      {"", {}},
      {"red  fruit", {"red", "fruit"}},
      {"\"red fruit\"", {"red fruit"}},
      {"+ apple", {"apple"}},  // a marker followed by a space is dropped
      {"ab\"cd ef\"gh", {"abcd ef", "gh"}},
      {"+\"\"", {"+"}},
      {"+apple -\"red fruit\" pie", {"+apple", "-red fruit", "pie"}},
      {"+-word", {"-word"}},  // a later marker replaces an earlier one
      {"e-mail a+b", {"e-mail", "a+b"}},
      {"\"unclosed run", {"unclosed run"}},
      {"a\u3000b\u00a0c\td", {"a", "b", "c", "d"}},  // Unicode white space
      {"x\u200by", {"x\u200by"}},                    // U+200B is not white space
      {"-", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string_tokens(c.text), c.tokens) << c.text;
}

TEST(FtsScoreTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> query_string, match_string;
    bool op_and;
    double expect;
  };
  // A match string scores one per query term found in the text, a repeated term counting each
  // time; with operator and, any missing term makes the score 0. A query string scores the plain
  // and + terms found, but gives 0 if a + term is absent or a - term present. A quoted phrase
  // needs its words adjacent and in order, and matching ignores case.
  const Case cases[] = {
      {"an apple a day", std::nullopt, "apple apple", false, 2.0},
      {"an apple", std::nullopt, "apple pie", true, 0.0},
      {"an apple", std::nullopt, "apple pie", false, 1.0},
      {"an apple", std::nullopt, "", false, 0.0},
      {"a b", "+a b -c", std::nullopt, false, 2.0},
      {"a", "+a b -c", std::nullopt, false, 1.0},
      {"a c", "+a b -c", std::nullopt, false, 0.0},
      {"b", "+a b -c", std::nullopt, false, 0.0},
      {"red fruit salad", "\"red fruit\"", std::nullopt, false, 1.0},
      {"fruit red", "\"red fruit\"", std::nullopt, false, 0.0},
      {"red ripe fruit", "\"red fruit\"", std::nullopt, false, 0.0},
      {"apple", "APPLE", std::nullopt, false, 1.0},
      {"!!!", "+x", std::nullopt, false, 0.0},
      {"x", "+", std::nullopt, false, 0.0},  // a bare marker counts for nothing
      {"x", std::nullopt, std::nullopt, false, 0.0},
  };
  for (const auto& c : cases) {
    model::Query q;
    q.fts = model::Fts{c.query_string, c.match_string};
    if (c.op_and) q.param = model::JsonValue{{"operator", "and"}};
    EXPECT_EQ(fts_score(c.text, q), c.expect)
        << c.text << " / " << c.query_string.value_or("") << c.match_string.value_or("");
  }
  // A query with no fts at all yields no score, unlike an fts whose two strings are both absent,
  // which scores 0.
  EXPECT_EQ(fts_score("x", model::Query{}), std::nullopt);
}

}  // namespace
}  // namespace tarn_core::engine::scoring

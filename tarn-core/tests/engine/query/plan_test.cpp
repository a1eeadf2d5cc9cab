/*
 * Table tests for the query planning helpers: merging query parameters over index parameters,
 * deriving a scan plan from the merged parameters and a document count, and matching documents
 * against equality maps and compiled filters. The scan plan covers window, skip, radius, prefetch
 * and filter presence. Two results are compared key by key: the MergedParams view over two
 * borrowed values and the owned merge from merge_query_param. compute_scan_plan takes the merged
 * JSON directly. The state from compile_filter goes straight into matches_filter.
 */
#include "engine/query/plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "filter/parser.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::query::scan {
namespace {

using model::JsonValue;

TEST(MergeQueryParamTest, TableAndOverlayView) {
  struct Case {
    std::optional<JsonValue> query, index, merged;
  };
  // Query keys win over index keys of the same name, and the two key sets join when both sides are
  // objects. A query that is not an object, such as 5 or an empty array, is returned whole. An
  // index that is not an object, such as "x", is dropped beside an object query.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, JsonValue{{"type", 1}}, JsonValue{{"type", 1}}},
      {JsonValue(5), std::nullopt, JsonValue(5)},
      {JsonValue{{"ef", 10}, {"type", "hnsw"}}, JsonValue{{"type", 1}, {"ef_construction", 200}},
       JsonValue{{"type", "hnsw"}, {"ef", 10}, {"ef_construction", 200}}},
      {JsonValue::array(), JsonValue{{"type", 1}}, JsonValue::array()},
      {JsonValue{{"a", 1}}, JsonValue("x"), JsonValue{{"a", 1}}},
  };
  for (const auto& c : cases) {
    const auto merged = merge_query_param(c.query, c.index);
    EXPECT_EQ(merged, c.merged);
    // The view holds pointers into the case's optionals, so it must not outlive them, and its
    // copy() must equal the owned merge.
    const MergedParams view(c.query ? &*c.query : nullptr, c.index ? &*c.index : nullptr);
    EXPECT_EQ(view.copy(), c.merged);
    // Every merged key must be found through the view with the same value, so the view's lookups
    // follow the same precedence as the copy.
    if (merged && merged->is_object()) {
      for (auto it = merged->begin(); it != merged->end(); ++it) {
        ASSERT_NE(view.find(it.key()), nullptr);
        EXPECT_EQ(*view.find(it.key()), *it);
      }
    }
  }
  const JsonValue q = {{"ef", 1}}, idx = {{"ef", 2}, {"graph", 3}};
  const MergedParams view(&q, &idx);
  // from_index is true only for keys the query lacks. ef is in both and so comes from the query,
  // graph is only in the index, and with no query every key counts as the index's.
  EXPECT_FALSE(view.from_index("ef"));
  EXPECT_TRUE(view.from_index("graph"));
  EXPECT_TRUE(MergedParams(nullptr, &idx).from_index("ef"));
}

TEST(ScanPlanTest, Table) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<JsonValue> merged;
    uint64_t n;
    uint64_t window, skip;
    std::optional<double> radius;
    bool prefetch = false;
  };
  // The rows pin down these rules. With no ef, the window falls back to an integer
  // ef_construction. ef is capped at the count and raised to at least 1. A non-integer ef gets no
  // fall-back, and a type of 1.0 or "ivf" leaves the whole count. is_using_refiner widens the
  // window to the count. Any prefetch_lines or prefetch_offset sets prefetch, with the offset
  // clamped to the count and huge line counts saturating.
  const Case cases[] = {
      {"no parameters", std::nullopt, 1000, 1000, 0, {}},
      {"not an object", JsonValue(3), 1000, 1000, 0, {}},
      {"index object", JsonValue{{"type", 1}, {"ef_construction", 200}}, 1000, 200, 0, {}},
      {"ef above the count", JsonValue{{"type", "hnsw"}, {"ef", 300}}, 100, 100, 0, {}},
      {"prefetch lines",
       JsonValue{{"type", "hnsw"}, {"ef", 300}, {"prefetch_lines", 5}},
       1000,
       340,
       0,
       {},
       true},
      {"ef 0", JsonValue{{"type", "hnsw"}, {"ef", 0}}, 50, 1, 0, {}},
      {"float ef, no fall-back",
       JsonValue{{"type", "hnsw"}, {"ef", 300.5}, {"ef_construction", 50}},
       1000,
       1000,
       0,
       {}},
      {"type 1.0 is no HNSW type", JsonValue{{"type", 1.0}, {"ef", 5}}, 100, 100, 0, {}},
      {"ivf type", JsonValue{{"type", "ivf"}, {"ef", 5}}, 100, 100, 0, {}},
      {"refiner",
       JsonValue{{"type", "hnsw"}, {"ef", 5}, {"is_using_refiner", true}, {"prefetch_lines", 9}},
       100,
       100,
       0,
       {},
       true},
      {"linear with offset",
       JsonValue{{"is_linear", true}, {"prefetch_offset", 3}},
       10,
       10,
       3,
       {},
       true},
      {"offset beyond", JsonValue{{"prefetch_offset", 30}}, 10, 10, 10, {}, true},
      {"empty collection", JsonValue{{"type", "hnsw"}, {"ef", 5}}, 0, 1, 0, {}},
      {"lines saturate", JsonValue{{"prefetch_lines", MAX}}, 10, 10, 0, {}, true},
      {"radius", JsonValue{{"radius", -4}}, 10, 10, 0, -4.0},
      {"radius 0.0 is none", JsonValue{{"radius", 0.0}}, 10, 10, 0, {}},
      {"is_linear must be true",
       JsonValue{{"type", "hnsw"}, {"ef", 2}, {"is_linear", 1}},
       10,
       2,
       0,
       {}},
  };
  for (const auto& c : cases) {
    // An empty Query carries no filter, so only the merged parameters and n shape these plans.
    const ScanPlan p = compute_scan_plan(model::Query{}, c.n, c.merged);
    EXPECT_EQ(p.window, c.window) << c.name;
    EXPECT_EQ(p.skip, c.skip) << c.name;
    EXPECT_EQ(p.radius, c.radius) << c.name;
    EXPECT_EQ(p.prefetch, c.prefetch) << c.name;
  }
  // has_filter follows content, not presence: an empty filter text or an empty equality map counts
  // as no filter.
  model::Query q;
  q.filter_expr = model::FilterText{""};
  EXPECT_FALSE(compute_scan_plan(q, 5, std::nullopt).has_filter);
  q.filter_expr = model::FilterText{"a = 1"};
  EXPECT_TRUE(compute_scan_plan(q, 5, std::nullopt).has_filter);
  q = model::Query{};
  q.filter.emplace();
  EXPECT_FALSE(compute_scan_plan(q, 5, std::nullopt).has_filter);
  (*q.filter)["a"] = 1;
  EXPECT_TRUE(compute_scan_plan(q, 5, std::nullopt).has_filter);
}

TEST(MatchesFilterTest, StrictNumberKindsAndFilterStates) {
  struct Case {
    JsonValue field, wanted;
    bool match;
  };
  // Values compare by JSON kind as well as by value. So int64 1 differs from double 1.0 and from
  // uint64 1, and arrays and objects compare element by element under the same rule: [1, 2] does
  // not equal [1, 2.0].
  const Case cases[] = {
      {JsonValue(int64_t{1}), JsonValue(int64_t{1}), true},
      {JsonValue(1.0), JsonValue(int64_t{1}), false},
      {JsonValue(uint64_t{1}), JsonValue(int64_t{1}), false},
      {JsonValue(1.0), JsonValue(1.0), true},
      {JsonValue("1"), JsonValue(int64_t{1}), false},
      {JsonValue::array({1, 2.0}), JsonValue::array({1, 2.0}), true},
      {JsonValue::array({1, 2}), JsonValue::array({1, 2.0}), false},
      {JsonValue{{"a", 1}}, JsonValue{{"a", 1.0}}, false},
      {JsonValue(nullptr), JsonValue(nullptr), true},
  };
  for (const auto& c : cases) {
    const model::Doc d = testing::make_doc("x", {{"f", c.field}});
    const model::StringMap<JsonValue> map = {{"f", c.wanted}};
    EXPECT_EQ(matches_filter(d, map, NoFilter{}), c.match) << c.field << " vs " << c.wanted;
  }
  const model::Doc d = testing::make_doc("x", {{"f", 1}});
  // The key id is looked up among the document's fields, not as its id, so a document with id x
  // but no id field is refused.
  EXPECT_FALSE(matches_filter(d, model::StringMap<JsonValue>{{"id", "x"}}, NoFilter{}));
  // An absent filter text compiles to a state that admits every document, while an empty or
  // unparsable text compiles to one that admits none.
  EXPECT_TRUE(matches_filter(d, std::nullopt, compile_filter(std::nullopt)));
  EXPECT_FALSE(matches_filter(d, std::nullopt, compile_filter(model::FilterText{""})));
  EXPECT_FALSE(matches_filter(d, std::nullopt, compile_filter(model::FilterText{"(("})));
  EXPECT_TRUE(matches_filter(d, std::nullopt, compile_filter(model::FilterText{"f = 1"})));
  EXPECT_FALSE(matches_filter(d, std::nullopt, compile_filter(model::FilterText{"f = 2"})));
}

// A filter that comes with its parse is not parsed again: the tree decides,
// and every query compiled from it shares that one tree.
TEST(ScanFilterTest, TheParseHandedDownIsUsed) {
  const model::Doc d = testing::make_doc("x", {{"f", 1}});
  auto tree = filter::parse_filter("f = 1");
  ASSERT_TRUE(tree);
  const auto shared = std::make_shared<const filter::FilterExpr>(std::move(*tree));
  // The text says otherwise, so a parse of it would refuse the document.
  const std::optional<model::FilterText> given(model::FilterText{"f = 2", shared});
  const FilterState state = compile_filter(given);
  EXPECT_TRUE(matches_filter(d, std::nullopt, state));
  EXPECT_EQ(std::get<std::shared_ptr<const filter::FilterExpr>>(state), shared);
}

}  // namespace
}  // namespace tarn_core::engine::query::scan

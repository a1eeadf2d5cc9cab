#include "model/query.h"

#include <gtest/gtest.h>

namespace tarn_core::model {
namespace {

TEST(QueryTest, HasFts) {
  using S = std::optional<std::string>;
  struct Case {
    std::optional<Fts> fts;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {Fts{}, false},
      {Fts{S(""), S("")}, false},
      {Fts{S(""), std::nullopt}, false},
      {Fts{S(" "), std::nullopt}, true},
      {Fts{std::nullopt, S("x")}, true},
      {Fts{S(""), S("\t")}, true},
  };
  for (const auto& c : cases) {
    Query q;
    q.fts = c.fts;
    EXPECT_EQ(q.has_fts(), c.expected);
  }
}

// The query roads copy a query and then fill in its copy; the source must
// keep its own maps and parameter object.
TEST(QueryTest, CopiesShareNothing) {
  Query q;
  q.field_name = "emb";
  q.filter = StringMap<JsonValue>{{"tag", "a"}};
  q.param = JsonValue::parse(R"({"ef": 64})");
  q.sparse_vector = StringMap<double>{{"k", 1.0}};
  GroupByQuery g{q, "tag", 2, 0};
  MultiQuery m;
  m.sub_queries.push_back({q, 0.5, 10});

  q.filter->insert_or_assign("tag", "b");
  (*q.param)["ef"] = 8;
  (*q.sparse_vector)["k"] = 2.0;
  for (const Query* copy : {&g.query, &m.sub_queries[0].query}) {
    EXPECT_EQ(copy->filter->at("tag"), "a");
    EXPECT_EQ(copy->param->at("ef"), 64);
    EXPECT_EQ(copy->sparse_vector->at("k"), 1.0);
  }
}

}  // namespace
}  // namespace tarn_core::model

// The allow-set against its definition by ids, on collections with unique
// and with repeated ids, for narrow filters (kept as sorted positions) and
// wide ones (kept as bits), alone and intersected.

#include "engine/query/allow_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/collection.h"
#include "engine/query/cache.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::query {
namespace {

using model::JsonValue;
using Filter = std::optional<model::StringMap<JsonValue>>;

// 2000 documents: "rare" is "x" on five of them, "wide" is "y" on about
// half, "mid" is "z" on about a tenth. Ids come from a pool of `pool`.
Collection world(std::mt19937& rng, size_t pool) {
  std::vector<model::Doc> docs;
  for (size_t i = 0; i < 2000; ++i) {
    model::Doc d = testing::make_doc("d" + std::to_string(rng() % pool));
    d.fields["rare"] = i % 400 == 7 ? "x" : "-";
    d.fields["wide"] = rng() % 2 ? "y" : "-";
    d.fields["mid"] = rng() % 10 == 0 ? "z" : "-";
    docs.push_back(std::move(d));
  }
  Collection c({"c", {}, {}}, std::move(docs), {}, {});
  for (const char* f : {"rare", "wide", "mid"}) c.build_inverted_index(f, false);
  return c;
}

// The ids holding every (field, value) pair, intersected; then every
// position whose id is among them.
std::vector<uint64_t> by_definition(const Collection& c, const model::StringMap<JsonValue>& f,
                                    size_t* id_count) {
  std::optional<std::set<std::string>> ids;
  for (const auto& [name, value] : f) {
    std::set<std::string> holding;
    for (const auto& d : c.docs()) {
      if (d.field(name) && *d.field(name) == value) holding.insert(d.id);
    }
    if (!ids) {
      ids = holding;
    } else {
      std::set<std::string> both;
      for (const auto& id : *ids) {
        if (holding.contains(id)) both.insert(id);
      }
      ids = both;
    }
  }
  *id_count = ids->size();
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p < c.docs().size(); ++p) {
    if (ids->contains(c.docs()[p].id)) out.push_back(p);
  }
  return out;
}

TEST(AllowSetTest, EqualsTheIdSetDefinition) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> filter;
  };
  const Case cases[] = {
      {"narrow", {{"rare", "x"}}},
      {"wide", {{"wide", "y"}}},
      {"narrow and wide", {{"rare", "x"}, {"wide", "y"}}},
      {"two wide", {{"wide", "y"}, {"mid", "z"}}},
      {"no such value", {{"mid", "nothing"}}},
  };
  std::mt19937 rng(9);
  for (size_t pool : {size_t{1000000}, size_t{700}, size_t{40}}) {
    const Collection c = world(rng, pool);
    const IdPositions ids = IdPositions::build(c.store());
    for (const auto& k : cases) {
      Filter f;
      f.emplace();
      for (const auto& [name, value] : k.filter) (*f)[name] = value;
      const std::optional<AllowSet> allow = AllowSet::build(c.state(), f, ids);
      ASSERT_TRUE(allow) << k.name;
      size_t id_count = 0;
      const std::vector<uint64_t> expect = by_definition(c, *f, &id_count);
      EXPECT_EQ(allow->positions(), expect) << k.name << " pool " << pool;
      EXPECT_EQ(allow->id_count(), id_count) << k.name << " pool " << pool;
      size_t admitted = 0;
      for (uint64_t p = 0; p < c.docs().size(); ++p) admitted += allow->admits(p) ? 1 : 0;
      EXPECT_EQ(admitted, expect.size()) << k.name << " pool " << pool;
      for (uint64_t p : expect) EXPECT_TRUE(allow->admits(p)) << k.name << " " << p;
      EXPECT_FALSE(allow->admits(NO_POS));
      EXPECT_FALSE(allow->admits(c.docs().size()));
    }
  }
}

TEST(AllowSetTest, NoneWithoutAFilterOrAnIndexForEveryField) {
  std::mt19937 rng(1);
  const Collection c = world(rng, 100);
  const IdPositions ids = IdPositions::build(c.store());
  Filter none;
  EXPECT_FALSE(AllowSet::build(c.state(), none, ids));
  Filter empty;
  empty.emplace();
  EXPECT_FALSE(AllowSet::build(c.state(), empty, ids));
  Filter unindexed;
  unindexed.emplace();
  (*unindexed)["rare"] = "x";
  (*unindexed)["other"] = "x";
  EXPECT_FALSE(AllowSet::build(c.state(), unindexed, ids));
}

}  // namespace
}  // namespace tarn_core::engine::query

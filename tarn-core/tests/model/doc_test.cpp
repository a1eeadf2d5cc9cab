#include "model/doc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarn_core::model {
namespace {

// A Sparse holds no map while empty: every way of reading, copying and
// writing it must still act as the map of its weights does, the empty one
// included.
TEST(SparseTest, EmptyAndFilledActAsTheirMap) {
  const Sparse::Map filled_map{{"a", 1.5}, {"b", -2.0}};
  struct Case {
    const char* what;
    Sparse::Map map;
  };
  const Case cases[] = {{"empty", {}}, {"filled", filled_map}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sparse s(c.map);
    EXPECT_EQ(s.map(), c.map);
    EXPECT_EQ(s.size(), c.map.size());
    EXPECT_EQ(s.empty(), c.map.empty());
    EXPECT_EQ(static_cast<size_t>(std::distance(s.begin(), s.end())), c.map.size());
    EXPECT_EQ(s.contains("a"), c.map.contains("a"));
    EXPECT_EQ(s.find("zz"), s.end());
    EXPECT_EQ(s, Sparse(c.map));
    EXPECT_EQ(s == Sparse(filled_map), c.map == filled_map);

    // Copies are deep; a move leaves an empty vector.
    Sparse copy = s;
    EXPECT_EQ(copy, s);
    copy["new"] = 3.0;
    EXPECT_EQ(copy.size(), c.map.size() + 1);
    EXPECT_EQ(s.map(), c.map);
    Sparse moved = std::move(copy);
    EXPECT_EQ(moved.at("new"), 3.0);
    EXPECT_TRUE(copy.empty());  // NOLINT: moved-from is empty
    copy = s;
    EXPECT_EQ(copy, s);

    // Writes through the mutable interface, each on a fresh copy.
    Sparse w = s;
    for (auto& [key, weight] : w) weight *= 2;  // reaches no entry when empty
    EXPECT_EQ(w.size(), c.map.size());
    EXPECT_TRUE(w.insert_or_assign(std::string("a"), 7.0).second != c.map.contains("a"));
    EXPECT_EQ(w.at("a"), 7.0);
    EXPECT_FALSE(w.try_emplace("a", 9.0).second);
    EXPECT_EQ(w.find("a")->second, 7.0);
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w, Sparse());
    EXPECT_THROW((void)w.at("a"), std::out_of_range);
  }
}

// Inside a stored vector: equality and copies follow the weights, not
// whether a map is held (a Sparse that was filled and cleared equals one
// never filled).
TEST(SparseTest, StoredVectorsCompareByWeights) {
  Sparse cleared{{"k", 1.0}};
  cleared.clear();
  const StoredVector never(Sparse{});
  EXPECT_EQ(StoredVector(cleared), never);
  Sparse reserved;
  reserved.reserve(4);
  EXPECT_EQ(StoredVector(reserved), never);
  const StoredVector held(Sparse{{"k", 1.0}});
  EXPECT_NE(held, never);
  StoredVector copy = held;
  std::get<Sparse>(copy)["k"] = 2.0;
  EXPECT_EQ(std::get<Sparse>(held).at("k"), 1.0);
}

}  // namespace
}  // namespace tarn_core::model

#include "model/field_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn_core::model {
namespace {

using Map = FieldMap<int>;
using Model = std::unordered_map<std::string, int>;

// The map holds exactly the model's entries: every lookup agrees, and
// iteration visits each entry once.
void expect_same(const Map& map, const Model& model, const std::string& where) {
  ASSERT_EQ(map.size(), model.size()) << where;
  EXPECT_EQ(map.empty(), model.empty()) << where;
  Model seen;
  for (const auto& [key, value] : map) {
    EXPECT_TRUE(seen.emplace(key, value).second) << where << ": visited twice: " << key;
  }
  EXPECT_EQ(seen, model) << where;
  for (const auto& [key, value] : model) {
    const auto it = map.find(key);
    ASSERT_NE(it, map.end()) << where << ": lost " << key;
    EXPECT_EQ(it->second, value) << where << ": " << key;
    EXPECT_TRUE(map.contains(key)) << where;
  }
}

enum class Op {
  TryEmplace,
  InsertOrAssign,
  Subscript,
  EraseKey,
  EraseFound,
  EraseOdd,
  Clear,
  Reserve
};

struct Step {
  Op op;
  std::string key;
  int value;
};

// Applies `step` to both, checking the answers each gives.
void apply(Map& map, Model& model, const Step& s) {
  switch (s.op) {
    case Op::TryEmplace: {
      const auto [it, added] = map.try_emplace(s.key, s.value);
      const auto [mit, madded] = model.try_emplace(s.key, s.value);
      EXPECT_EQ(added, madded) << s.key;
      EXPECT_EQ(it->second, mit->second) << s.key;
      break;
    }
    case Op::InsertOrAssign: {
      const auto [it, added] = map.insert_or_assign(s.key, s.value);
      EXPECT_EQ(added, model.insert_or_assign(s.key, s.value).second) << s.key;
      EXPECT_EQ(it->first, s.key);
      EXPECT_EQ(it->second, s.value);
      break;
    }
    case Op::Subscript:
      map[s.key] += s.value;
      model[s.key] += s.value;
      break;
    case Op::EraseKey:
      EXPECT_EQ(map.erase(s.key), model.erase(s.key)) << s.key;
      break;
    case Op::EraseFound:
      if (const auto it = map.find(s.key); it != map.end()) map.erase(it);
      model.erase(s.key);
      break;
    case Op::EraseOdd: {
      const auto odd = [](const auto& e) { return e.second % 2 != 0; };
      EXPECT_EQ(erase_if(map, odd), std::erase_if(model, odd));
      break;
    }
    case Op::Clear:
      map.clear();
      model.clear();
      break;
    case Op::Reserve:
      map.reserve(static_cast<size_t>(s.value));
      EXPECT_GE(map.capacity(), static_cast<size_t>(s.value));
      break;
  }
}

TEST(FieldMapTest, OperationsMatchUnorderedMap) {
  const Step steps[] = {
      {Op::EraseKey, "a", 0},  // on an empty map
      {Op::TryEmplace, "a", 1},
      {Op::TryEmplace, "a", 2},  // present: keeps 1
      {Op::InsertOrAssign, "b", 3},
      {Op::InsertOrAssign, "b", 4},  // present: replaced
      {Op::Subscript, "c", 5},
      {Op::Subscript, "c", 5},
      {Op::TryEmplace, "", 7},   // the empty name is a name
      {Op::EraseFound, "a", 0},  // the first entry: the last moves into its place
      {Op::EraseKey, "zz", 0},
      {Op::InsertOrAssign, "a", 9},
      {Op::EraseOdd, "", 0},
      {Op::EraseKey, "c", 0},  // the last entry
      {Op::Reserve, "", 40},   // past the linear size: the index is built
      {Op::InsertOrAssign, "d", 11},
      {Op::EraseFound, "b", 0},
      {Op::Clear, "", 0},
      {Op::Subscript, "e", 1},
  };
  Map map;
  Model model;
  for (size_t i = 0; i < std::size(steps); ++i) {
    apply(map, model, steps[i]);
    expect_same(map, model, "step " + std::to_string(i));
  }
}

// Thousands of names: insertions, reassignments, erasures and bulk erasure
// in a random order, so the table of positions grows, shifts its runs on
// erase and is rebuilt, all checked against the model.
TEST(FieldMapTest, ManyEntriesMatchUnorderedMap) {
  std::mt19937 rng(11);
  Map map;
  Model model;
  const Op ops[] = {Op::TryEmplace, Op::InsertOrAssign, Op::Subscript, Op::EraseKey,
                    Op::EraseFound};
  for (int i = 0; i < 40000; ++i) {
    const Step s{ops[rng() % std::size(ops)], "key-" + std::to_string(rng() % 6000),
                 static_cast<int>(rng() % 1000)};
    apply(map, model, s);
    if (i % 10000 == 9999) {
      expect_same(map, model, "step " + std::to_string(i));
      apply(map, model, {Op::EraseOdd, "", 0});
      expect_same(map, model, "after erase_if at step " + std::to_string(i));
    }
  }
  EXPECT_GT(map.size(), Map::LINEAR_MAX);
  expect_same(map, model, "end");
}

// The loop `it = m.erase(it)` visits every entry once, whether lookups scan
// the entries or go through the index.
TEST(FieldMapTest, EraseWhileIterating) {
  for (const int n : {5, 16, 17, 300}) {
    Map map;
    Model model;
    for (int i = 0; i < n; ++i) {
      map.emplace("k" + std::to_string(i), i);
      model.emplace("k" + std::to_string(i), i);
    }
    int visited = 0;
    for (auto it = map.begin(); it != map.end();) {
      ++visited;
      if (it->second % 3 != 0) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(model, [](const auto& e) { return e.second % 3 != 0; });
    EXPECT_EQ(visited, n);
    expect_same(map, model, "n=" + std::to_string(n));
  }
}

TEST(FieldMapTest, EqualityIgnoresOrderAndLayout) {
  Map forward;
  Map backward;
  Map roomy;
  roomy.reserve(100);  // same entries, looked up through an index
  for (int i = 0; i < 10; ++i) forward.emplace(std::to_string(i), i);
  for (int i = 9; i >= 0; --i) backward.emplace(std::to_string(i), i);
  for (int i = 0; i < 10; ++i) roomy.emplace(std::to_string(i), i);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(backward, roomy);

  Map changed = forward;
  changed["3"] = -3;
  EXPECT_NE(forward, changed);
  Map renamed = forward;
  renamed.erase("3");
  renamed.emplace("x", 3);
  EXPECT_NE(forward, renamed);
  Map shorter = forward;
  shorter.erase("9");
  EXPECT_NE(forward, shorter);
  EXPECT_NE(shorter, forward);
}

TEST(FieldMapTest, CopyIsDeepAndMoveKeepsTheBlock) {
  for (const int n : {3, 50}) {
    Map a;
    for (int i = 0; i < n; ++i) a.emplace("k" + std::to_string(i), i);
    Map copy = a;
    copy["k0"] = 100;
    copy.erase("k1");
    EXPECT_EQ(a.at("k0"), 0);
    EXPECT_TRUE(a.contains("k1"));

    const auto* block = &*a.begin();
    Map moved = std::move(a);
    EXPECT_EQ(&*moved.begin(), block);  // nothing copied
    EXPECT_TRUE(a.empty());             // NOLINT(bugprone-use-after-move): defined empty
    a = moved;
    EXPECT_EQ(a, moved);
    moved = std::move(copy);
    EXPECT_EQ(moved.at("k0"), 100);
  }
}

// A value taken from the map itself while the insertion moves the block.
TEST(FieldMapTest, InsertMayReadFromTheMapItGrows) {
  FieldMap<std::string> m;
  m.emplace("a", std::string(100, 'x'));
  ASSERT_EQ(m.capacity(), m.size());
  m.try_emplace("b", m.at("a"));
  m.insert_or_assign("c", m.at("b"));
  EXPECT_EQ(m.at("b"), std::string(100, 'x'));
  EXPECT_EQ(m.at("c"), std::string(100, 'x'));
}

TEST(FieldMapTest, InitializerListKeepsTheFirstOfARepeatedKey) {
  const Map m{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(m.count("b"), 1u);
  EXPECT_EQ(m.count("c"), 0u);
  EXPECT_THROW((void)m.at("c"), std::out_of_range);
}

}  // namespace
}  // namespace tarn_core::model

/*
 * Drives a SlotTable through 40000 random inserts and erasures of string keys, mirrored in a
 * std::map. Every 997 steps each of the 4000 keys must find its slot, or SlotTable::NONE when
 * absent.
 */
#include "engine/fts/slot_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarn_core::engine::fts {
namespace {

// Random inserts and erasures against a std::map: the backward-shift
// deletion must keep every remaining key reachable through growth and
// long probe runs.
TEST(SlotTableTest, AgreesWithAMapThroughInsertsAndErasures) {
  std::mt19937 rng(5);
  std::vector<std::string> keys(4000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = "k" + std::to_string(i * 7919 % 100003);
  // The find and erase calls take this to read the key behind a slot.
  const auto key_of = [&](uint32_t slot) -> std::string_view { return keys[slot]; };
  SlotTable table;
  std::map<std::string, uint32_t> expected;
  for (int step = 0; step < 40000; ++step) {
    // From step 20000, slots come only from the first 600, so erasures thin out the table.
    const auto slot = static_cast<uint32_t>(rng() % (step < 20000 ? keys.size() : 600));
    const std::string& key = keys[slot];
    if (rng() % 3 != 0) {
      // The table is only asked to insert keys it lacks.
      if (!expected.count(key)) {
        table.insert(key, slot);
        expected[key] = slot;
      }
    } else {
      table.erase(key, key_of);
      expected.erase(key);
    }
    if (step % 997 == 0) {
      for (uint32_t s = 0; s < keys.size(); ++s) {
        const auto it = expected.find(keys[s]);
        ASSERT_EQ(table.find(keys[s], key_of), it == expected.end() ? SlotTable::NONE : s);
      }
    }
  }
  EXPECT_EQ(table.size(), expected.size());
}

}  // namespace
}  // namespace tarn_core::engine::fts

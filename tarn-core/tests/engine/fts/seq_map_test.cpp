/*
 * Drives a SeqMap through 20000 random set and erase steps, mirrored in a std::map. Each step must
 * return the same previous value, or SeqMap::NONE where the number was absent. Every 1000 steps
 * and at the end, size, sorted contents and lookups are compared.
 */
#include "engine/fts/seq_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarn_core::engine::fts {
namespace {

// Sequential numbers (the dense array), scattered large ones (the hash
// map) and erasures, against a std::map.
TEST(SeqMapTest, AgreesWithAMapForDenseAndScatteredNumbers) {
  std::mt19937 rng(3);
  SeqMap map;
  std::map<uint32_t, uint32_t> expected;
  uint32_t next = 0;
  const auto check = [&] {
    ASSERT_EQ(map.size(), expected.size());
    const auto sorted = map.sorted();
    ASSERT_EQ(sorted,
              (std::vector<std::pair<uint32_t, uint32_t>>(expected.begin(), expected.end())));
    for (const auto& [seq, value] : expected) ASSERT_EQ(map.find(seq), value);
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    uint32_t seq;
    // Ops 0–5 take the next sequential number, op 6 a large one, and ops 7–9 any number up to
    // next.
    if (op < 6) {
      seq = next++;
    } else if (op < 7) {
      seq = 0xFFFFFFF0u - static_cast<uint32_t>(rng() % 1000);  // far beyond the array
    } else {
      // Bounded by next inclusive, so it can pick an unset or erased number.
      seq = static_cast<uint32_t>(rng() % (next + 1));
    }
    // Ops 0–7 set; ops 8 and 9 erase.
    if (op < 8) {
      const auto value = static_cast<uint32_t>(rng() % 1000);
      const auto it = expected.find(seq);
      ASSERT_EQ(map.set(seq, value), it == expected.end() ? SeqMap::NONE : it->second);
      expected[seq] = value;
    } else {
      const auto it = expected.find(seq);
      ASSERT_EQ(map.erase(seq), it == expected.end() ? SeqMap::NONE : it->second);
      expected.erase(seq);
    }
    if (step % 1000 == 0) check();
  }
  check();
  EXPECT_EQ(map.find(12345678), expected.count(12345678) ? expected[12345678] : SeqMap::NONE);
}

}  // namespace
}  // namespace tarn_core::engine::fts

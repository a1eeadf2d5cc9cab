/*
 * Checks the two plain helpers of the durability settings. parse_durability_mode turns text into a
 * DurabilityMode, and any text that is not one of the three names yields a single InvalidArgument
 * error listing them. checkpoint_due takes the settings and the operation and byte counts since
 * the last checkpoint, and answers whether a checkpoint is now due. Both are table-driven, one
 * Case per expectation, with the text or name streamed into each failure.
 */
#include "service/durability.h"

#include <gtest/gtest.h>

namespace tarn_core::service {
namespace {

TEST(DurabilityTest, ModesAreNamedExactly) {
  struct Case {
    const char* text;
    std::optional<DurabilityMode> mode;
  };
  // The last three cases show the match is exact: no case folding, no trimming, and the empty
  // string is refused.
  const Case cases[] = {
      {"always", DurabilityMode::kAlways},
      {"interval", DurabilityMode::kInterval},
      {"manual", DurabilityMode::kManual},
      {"Always", std::nullopt},
      {"", std::nullopt},
      {"always ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto mode = parse_durability_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode) << c.text;
      EXPECT_EQ(*mode, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_EQ(mode.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(mode.error().message(), "durability_mode must be one of: always, interval, manual");
    }
  }
}

TEST(DurabilityTest, CheckpointPolicy) {
  using M = DurabilityMode;
  struct Case {
    const char* name;
    DurabilitySettings settings;
    uint64_t ops, bytes;
    bool due;
  };
  const std::optional<uint64_t> none;
  // Settings read as mode, interval, ops threshold and bytes threshold. Manual mode ignores the
  // interval, and an interval of 0 counts as 1. Either threshold makes a checkpoint due once
  // reached, before the interval in any mode. A threshold of 0 is reached by any count, e.g. 1
  // operation.
  const Case cases[] = {
      {"always below interval", {M::kAlways, 100, none, none}, 99, 0, false},
      {"always at interval", {M::kAlways, 100, none, none}, 100, 0, true},
      {"interval at interval", {M::kInterval, 3, none, none}, 3, 0, true},
      {"interval 0 acts as 1", {M::kInterval, 0, none, none}, 1, 0, true},
      {"manual ignores interval", {M::kManual, 1, none, none}, 1000, 1 << 30, false},
      {"manual ops threshold", {M::kManual, 100, 5, none}, 5, 0, true},
      {"manual below ops threshold", {M::kManual, 100, 5, none}, 4, 0, false},
      {"manual bytes threshold", {M::kManual, 100, none, 1}, 1, 1, true},
      {"always bytes threshold before interval", {M::kAlways, 100, none, 500}, 2, 500, true},
      {"threshold 0 always reached", {M::kManual, 100, 0, none}, 1, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkpoint_due(c.settings, c.ops, c.bytes), c.due) << c.name;
  }
}

}  // namespace
}  // namespace tarn_core::service

#include "service/config.h"

#include <gtest/gtest.h>

namespace tarn_core::service {
namespace {

// The pool is process-wide and may already exist in this test binary, so
// its size is checked from Python in a fresh process instead.
TEST(ConfigTest, InitReplacesEntriesAndTheBudgetStaysUntilSetAgain) {
  ConfigEntries first = {
      {"memory_limit_mb", 100}, {"log_type", 0}, {"foo", "bar"}, {"log_level", 1}};
  auto unapplied = replace_config(first);
  ASSERT_TRUE(unapplied);
  EXPECT_EQ(*unapplied, (std::vector<std::string>{"log_type", "log_level"}));
  EXPECT_EQ(*config_entries(), first);
  EXPECT_EQ(memory_limit_mb(), 100u);

  ASSERT_TRUE(replace_config({}));
  EXPECT_TRUE(config_entries()->empty());
  EXPECT_EQ(memory_limit_mb(), 100u);

  struct Case {
    model::JsonValue value;
    uint64_t budget;  // after the call
  };
  const Case cases[] = {{-5, 100}, {2.0, 100}, {true, 100}, {"7", 100}, {0, 0}, {512, 512}};
  for (const Case& c : cases) {
    ASSERT_TRUE(replace_config({{"memory_limit_mb", c.value}}));
    EXPECT_EQ(memory_limit_mb(), c.budget) << c.value.dump();
  }
  EXPECT_TRUE(*replace_config({{"memory_limit_mb", 0}}) == std::vector<std::string>{});
}

TEST(ConfigTest, DiskannFlagOnlyGoesUp) {
  set_diskann_loaded();
  set_diskann_loaded();
  EXPECT_TRUE(diskann_loaded());
}

}  // namespace
}  // namespace tarn_core::service

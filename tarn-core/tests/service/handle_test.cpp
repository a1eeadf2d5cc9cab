/*
 * Checks that an exception escaping a locked section leaves that lock poisoned. Afterwards the
 * collection lock refuses readers as well as writers with an Internal error, and every registry
 * call fails with its own poisoned message rather than running on possibly half-changed state.
 */
#include "service/handle.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/service_fixture.h"

namespace tarn_core::service {
namespace {

// An exception leaving a write section marks the lock: later users are
// told instead of trusting a half-changed collection.
TEST(HandleTest, ExceptionInAWriteSectionPoisonsTheCollectionLock) {
  EngineCollection e{engine::Collection(testing::small_schema())};
  EXPECT_THROW(
      (void)with_write_lock(
          e, [](engine::Collection&) -> Result<void> { throw std::runtime_error("fault"); }),
      std::runtime_error);
  // The poison stops readers too, not only later writers.
  auto read = with_read_lock(e, [](const engine::Collection&) { return Result<int>(1); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(read.error().message(), "collection lock poisoned");
  auto write = with_write_lock(e, [](engine::Collection&) { return Result<int>(1); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "collection lock poisoned");
}

TEST(HandleTest, ExceptionUnderTheRegistryLockPoisonsTheRegistry) {
  CollectionRegistry registry;
  EXPECT_THROW(
      (void)registry.with_locked(
          "p",
          [](const std::shared_ptr<EngineCollection>&) -> Result<void> { throw std::bad_alloc(); }),
      std::bad_alloc);
  // find, take and put all fail once poisoned, on any key and even with a null collection.
  for (auto r : {registry.find("p"), registry.take("p"), registry.put("p", nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "collection registry lock poisoned");
  }
}

}  // namespace
}  // namespace tarn_core::service

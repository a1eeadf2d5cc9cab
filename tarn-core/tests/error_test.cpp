/*
 * Tests TarnError's kind, message and text form, and Result's value-or-error behaviour, including
 * early return through TARN_RETURN_IF_ERROR.
 */
#include "error.h"

#include <gtest/gtest.h>

#include "result.h"

namespace tarn_core {
namespace {

// to_string joins a fixed prefix for each kind, then ": ", then the message. Among these kinds,
// Internal is the only prefix that differs from the kind's spelt-out name.
TEST(TarnErrorTest, TextFormIsPrefixThenMessage) {
  struct Case {
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ErrorKind::NotFound, "not found: m"},
      {ErrorKind::AlreadyExists, "already exists: m"},
      {ErrorKind::InvalidArgument, "invalid argument: m"},
      {ErrorKind::PermissionDenied, "permission denied: m"},
      {ErrorKind::FailedPrecondition, "failed precondition: m"},
      {ErrorKind::ResourceExhausted, "resource exhausted: m"},
      {ErrorKind::Unavailable, "unavailable: m"},
      {ErrorKind::Internal, "internal error: m"},
      {ErrorKind::NotSupported, "not supported: m"},
      {ErrorKind::Unknown, "unknown: m"},
  };
  for (const auto& c : cases) {
    TarnError e(c.kind, "m");
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.message(), "m");
    EXPECT_EQ(e.kind(), c.kind);
  }
  // An empty message still keeps the separator.
  EXPECT_EQ(TarnError::not_found("").to_string(), "not found: ");
}

Result<int> half(int x) {
  // Returning a TarnError and returning a plain int both convert to Result<int>.
  if (x % 2) return TarnError::invalid_argument("odd");
  return x / 2;
}

Result<void> check_even(int x) {
  // On error the macro returns that error from check_even at once; on success the halved value is
  // dropped.
  TARN_RETURN_IF_ERROR(half(x));
  return ok();
}

TEST(ResultTest, HoldsValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_TRUE(check_even(2));
  auto c = check_even(5);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "odd");
  // A Result cannot be built empty, so every path must supply either a value or an error.
  static_assert(!std::is_default_constructible_v<Result<int>>);
  static_assert(!std::is_default_constructible_v<Result<void>>);
}

}  // namespace
}  // namespace tarn_core

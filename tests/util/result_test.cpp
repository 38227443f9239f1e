/*
 * Checks that a Result made by fail() holds no value and keeps its message unchanged.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(Result, CarriesTheExactErrorText) {
  Result<int> failed = fail("Database not initialized");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Database not initialized");
}

}  // namespace
}  // namespace kavro

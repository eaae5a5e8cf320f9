/*
 * Checks that takeSecretEnv returns a variable's value and removes it, that a second take finds
 * nothing, and that an empty value is still returned and removed rather than treated as unset.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace ostrel::platform {
namespace {

TEST(TakeSecretEnv, ReturnsTheValueAndRemovesTheVariable) {
  {
    testing::ScopedEnv secret{{{"OSTREL_TEST_SECRET", "hush-1234"}}};
    EXPECT_EQ(takeSecretEnv("OSTREL_TEST_SECRET"), "hush-1234");
    EXPECT_EQ(getEnv("OSTREL_TEST_SECRET"), std::nullopt);
    EXPECT_EQ(takeSecretEnv("OSTREL_TEST_SECRET"), std::nullopt);
  }
  testing::ScopedEnv empty{{{"OSTREL_TEST_SECRET", ""}}};
  EXPECT_EQ(getEnv("OSTREL_TEST_SECRET"), "");
  EXPECT_EQ(takeSecretEnv("OSTREL_TEST_SECRET"), "");
  EXPECT_EQ(getEnv("OSTREL_TEST_SECRET"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::platform

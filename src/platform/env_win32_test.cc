// The home folder on Windows: the profile folder.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

TEST(HomeDir, IsUSERPROFILEOrElseTheSystemsProfileFolder) {
  {
    // ScopedEnv sets USERPROFILE only for this block, and a value that is set must come back from
    // homeDir unchanged.
    testing::ScopedEnv profile{{{"USERPROFILE", "D:\\Users\\someone"}}};
    EXPECT_EQ(homeDir(), "D:\\Users\\someone");
  }
  // An empty value and an unset variable both must still give some absolute profile folder;
  // SCOPED_TRACE tells the two runs apart in a failure.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(value ? "empty" : "not set");
    testing::ScopedEnv profile{{{"USERPROFILE", value}}};
    std::optional<std::string> home = homeDir();
    // ASSERT rather than EXPECT, so that *home below is never read when homeDir gives nothing.
    ASSERT_TRUE(home);
    EXPECT_TRUE(isAbsolutePath(*home)) << *home;
  }
}

}  // namespace
}  // namespace ostrel::platform

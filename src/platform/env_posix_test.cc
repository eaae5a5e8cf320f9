#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ostrel::platform {
namespace {

// The entries of the environment block other processes see; wiped bytes leave none.
std::vector<std::string> visibleEntries() {
  std::istringstream block(testing::readFile("/proc/self/environ"));
  std::vector<std::string> entries;
  for (std::string entry; std::getline(block, entry, '\0');) {
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

// A variable this process started with stays in its start-up block even once `environ`
// points elsewhere; that block is wiped too, and nothing else in it.
TEST(TakeSecretEnv, WipesTheStartUpBlockOtherProcessesRead) {
  std::optional<std::string> path = getEnv("PATH");
  std::vector<std::string> before = visibleEntries();
  auto original = std::find(before.begin(), before.end(), "PATH=" + path.value_or(""));
  if (!path || original == before.end()) GTEST_SKIP() << "PATH is not in the start-up block";
  before.erase(original);
  ::setenv("PATH", "/replaced", 1);  // `environ` now holds a copy, the block the original
  EXPECT_EQ(takeSecretEnv("PATH"), "/replaced");
  std::vector<std::string> after = visibleEntries();
  ::setenv("PATH", path->c_str(), 1);
  EXPECT_EQ(after, before);
}

TEST(HomeDir, IsHOMEWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"/home/someone", "/home/someone"}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.home.value_or("(not set)"));
    testing::ScopedEnv home{{{"HOME", c.home}}};
    EXPECT_EQ(homeDir(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::platform

/*
 * Tests the history file end to end in a temporary folder. Entries with line feeds and backslashes
 * must read back unchanged and in order, and the file must keep only the newest kLimit entries.
 * isRemembered must leave out private, empty and /use lines while keeping other commands.
 */
#include "console/history.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace ostrel {
namespace {

using testing::TempDir;

TEST(PromptHistory, KeepsEntriesWithLineFeedsAndBackslashesBounded) {
  TempDir dir;
  PromptHistory history(dir.file("history"));
  EXPECT_TRUE(history.load().empty());
  history.append("two\nlines \\n and a backslash\\");
  history.append("plain");
  EXPECT_EQ(history.load(),
            (std::vector<std::string>{"two\nlines \\n and a backslash\\", "plain"}));

  // kLimit more appends push out the two earlier entries, so the kept entries run from "0" to
  // kLimit - 1.
  for (std::size_t i = 0; i < PromptHistory::kLimit; ++i) history.append(std::to_string(i));
  std::vector<std::string> kept = history.load();
  ASSERT_EQ(kept.size(), PromptHistory::kLimit);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), std::to_string(PromptHistory::kLimit - 1));
}

TEST(PromptHistory, LeavesOutKeysPrivateAndEmptyLines) {
  struct Case {
    std::string typed;
    bool remembered;
  };
  const Case kCases[] = {
      {"fix the bug", true},
      {"/sessions", true},
      {"/user-guide", true},
      {"/use sk-secret", false},
      {"  /use sk-secret", false},
      {"/use", false},
      {"/use\tsk", false},
      {" private", false},
      {"\tprivate", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(isRemembered(c.typed), c.remembered);
  }
}

}  // namespace
}  // namespace ostrel

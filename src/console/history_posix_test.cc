// The history file's permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "console/history.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

using testing::TempDir;

// Only the permission bits are compared, with st_mode masked to 0777, so the file-type bits do not
// matter. The first append creates the file.
TEST(PromptHistory, TheFileIsReadableByItsOwnerOnly) {
  TempDir dir;
  PromptHistory history(dir.file("history"));
  history.append("plain");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ostrel

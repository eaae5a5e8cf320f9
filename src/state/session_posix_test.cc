// The permission bits of session files.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/session.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(SessionStore, SessionFilesAreReadableByTheirOwnerOnly) {
  testing::TempHome home;
  Session s;
  s.ID = "20250314-092653";
  s.Workspace = "/home/u/proj";
  s.Title = "fix the build";
  s.Created = Time::now();
  s.Msgs = {{"user", "read a.txt"}, {"assistant", "done"}};
  ASSERT_TRUE(saveSession(home.dataDir(), &s).ok());
  EXPECT_EQ(fs::status(sessPath(home.dataDir(), s.ID)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ostrel

// The permission bits of session files, and the earlier version a save keeps and takes up
// again, which the system's atomic swap of two names makes possible.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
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

constexpr uint64_t kOneMiB = 1 << 20;
constexpr uint64_t kTurnBytes = 50000;

// What this process has written so far, copies the system made for it included.
uint64_t bytesWritten() {
  std::string io = testing::readFile("/proc/self/io");
  std::size_t at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A save swaps the new version into the file's name and keeps the one it replaced under a
// temporary name; the next save brings that one up to date in place. Whatever happens to
// the kept file in between, every save must leave exactly what a whole encoding gives.
TEST(SessionStore, SavesTakeUpThePreviousVersionInPlace) {
  testing::TempHome home;
  const std::string path = sessPath(home.dataDir(), "20250314-092653");
  const fs::path folder = fs::path(path).parent_path();
  auto temporaryFiles = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos)
        found.push_back(entry.path());
    }
    return found;
  };
  auto inode = [&] {
    platform::FileInfo info;
    EXPECT_TRUE(platform::fileInfo(path, &info).ok());
    return info.id.inode;
  };
  {
    Session s;
    s.ID = "20250314-092653";
    s.Workspace = "/home/u/proj";
    s.Title = "fix the build";
    s.Created = Time::now();
    int turn = 0;
    uint64_t written = 0;
    auto addAndSave = [&](const char* step) {
      SCOPED_TRACE(step);
      s.Msgs.push_back({"user", "turn " + std::to_string(++turn) + " \"quoted\""});
      s.Msgs.push_back({"assistant", std::string(kTurnBytes, static_cast<char>('a' + turn % 26))});
      const uint64_t before = bytesWritten();
      ASSERT_TRUE(saveSession(home.dataDir(), &s).ok());
      written = bytesWritten() - before;
      EXPECT_EQ(testing::readFile(path), encodeSession(s));
    };
    addAndSave("the first save");
    addAndSave("a small session's second save");
    EXPECT_TRUE(temporaryFiles().empty()) << "a small session's version before was kept";
    s.Msgs.push_back({"user", "begin"});
    s.Msgs.push_back({"assistant", std::string(kOneMiB, '.')});
    addAndSave("the session grown past a mebibyte");
    uint64_t older = inode();
    addAndSave("a second save, which keeps the first version");
    uint64_t newer = inode();
    EXPECT_NE(older, newer);
    ASSERT_EQ(temporaryFiles().size(), 1u);
    // Every save, not most, takes up the version before: the head keeps its length
    // whatever the save time.
    for (int i = 0; i < 20; ++i) {
      addAndSave("the version before brought up to date");
      EXPECT_EQ(inode(), older) << "save " << i;
      EXPECT_LT(written, 4 * kTurnBytes) << "save " << i << " wrote the whole file";
      std::swap(older, newer);
    }
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(path, mode);
    addAndSave("after a change of the file's permissions");
    EXPECT_EQ(fs::status(path).permissions(), mode);

    for (const fs::path& kept : temporaryFiles()) fs::remove(kept);
    addAndSave("the kept version removed, as another instance's sweep may do");
    for (const fs::path& kept : temporaryFiles()) {
      fs::remove(kept);
      testing::writeFile(kept.string(), "not a session");
    }
    addAndSave("another file in the kept version's place");
    addAndSave("and on from there");

    // A second name of the live file, as a backup made of hard links gives it, keeps what
    // it holds: a file with another name is never written into.
    const std::string backup = home.path() + "/backup.json";
    fs::create_hard_link(path, backup);
    const std::string backedUp = testing::readFile(backup);
    addAndSave("after a hard link to the live file was made");
    addAndSave("the save that would have taken that file up");
    EXPECT_EQ(testing::readFile(backup), backedUp);

    // A folder in the file's place is neither replaced nor moved aside.
    fs::remove(path);
    fs::create_directory(path);
    testing::writeFile(path + "/inside", "kept");
    s.Msgs.push_back({"user", "one more"});
    EXPECT_FALSE(saveSession(home.dataDir(), &s).ok());
    EXPECT_EQ(testing::readFile(path + "/inside"), "kept");
    fs::remove_all(path);
    addAndSave("with the folder gone");
    addAndSave("once more, keeping the version before");

    Session copy = s;
    s = Session{};
    EXPECT_EQ(temporaryFiles().size(), 1u) << "a copy still holds the kept version";
  }
  EXPECT_TRUE(temporaryFiles().empty()) << "the kept version outlived the session";
}

}  // namespace
}  // namespace ostrel

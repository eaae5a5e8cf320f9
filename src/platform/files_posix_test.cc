// The file seam's POSIX-only behaviour: named pipes in walks, and permission bits.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "platform/files.h"
#include "support/special_files.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::permissionBits;
using testing::TempDir;
using testing::writeFile;

TEST(WalkTree, OrderTypesAndSkips) {
  TempDir dir;
  fs::create_directories(dir.file("a/skip/deep"));
  fs::create_directories(dir.file("b"));
  writeFile(dir.file("a.txt"), "");
  writeFile(dir.file("a/z"), "");
  writeFile(dir.file("a/skip/deep/x"), "");
  fs::create_directory_symlink("a", dir.file("b/link"));
  // The named pipe has no regular or directory type, so the walk is expected to report it under
  // the "other" branch below.
  ASSERT_TRUE(testing::makeFifo(dir.file("fifo")));
  std::vector<std::string> seen;
  walkTree(dir.path(), [&](const WalkEntry& e) {
    const char* kind = e.type == FileType::kDirectory ? "dir"
                       : e.type == FileType::kRegular ? "file"
                       : e.type == FileType::kSymlink ? "link"
                                                      : "other";
    // The root is shown as "."; every other path drops the root prefix plus one separator.
    std::string rel = e.path == dir.path() ? "." : e.path.substr(dir.path().size() + 1);
    seen.push_back(rel + " " + std::string(e.name) + " " + kind);
    // Returning kSkip for "skip" still records that entry but keeps the walk out of it, which is
    // why "a/skip/deep" and its file never appear in the expected list.
    return e.name == "skip" ? WalkStep::kSkip : WalkStep::kContinue;
  });
  // The expected order is depth first with names sorted, so the whole "a" subtree comes before
  // "a.txt". The symlink is listed without children because it is not followed.
  const std::vector<std::string> want = {
      ". " + baseName(dir.path()) + " dir",
      "a a dir",
      "a/skip skip dir",
      "a/z z file",
      "a.txt a.txt file",
      "b b dir",
      "b/link link link",
      "fifo fifo other",
  };
  EXPECT_EQ(seen, want);

  int visits = 0;
  // Returning kStop on the third callback must end the walk at once, so the count stays at exactly
  // 3.
  walkTree(dir.path(),
           [&](const WalkEntry&) { return ++visits == 3 ? WalkStep::kStop : WalkStep::kContinue; });
  EXPECT_EQ(visits, 3);

  seen.clear();
  // A symlink given as the root is reported once, as itself, and is not followed.
  walkTree(dir.file("b/link"), [&](const WalkEntry& e) {
    seen.push_back(std::string(e.name));
    return WalkStep::kContinue;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"link"});
}

TEST(AtomicWrites, NewFilesGetTheModeGivenAndReplacedFilesKeepTheirs) {
  TempDir dir;
  std::string file = dir.file("f");
  writeFile(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The file already exists at 0640, so the default mode keeps those bits and ignores the 0600
  // argument.
  ASSERT_TRUE(writeFileAtomic(file, "kept mode", 0600).ok());
  EXPECT_EQ(permissionBits(file), 0640u);
  // kReplace applies the 0600 argument to the file that is already there.
  ASSERT_TRUE(writeFileAtomic(file, "private", 0600, ExistingMode::kReplace).ok());
  EXPECT_EQ(permissionBits(file), 0600u);
  ASSERT_TRUE(createFileAtomic(dir.file("g"), "new", 0640).ok());
  EXPECT_EQ(permissionBits(dir.file("g")), 0640u);
}

TEST(FileLock, TheLockFileHasTheModeGiven) {
  TempDir dir;
  std::string path = dir.file("x.lock");
  FileLock lock;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &lock).ok());
  EXPECT_TRUE(lock.held());
  // The lock file created by lockFile gets the mode passed in.
  EXPECT_EQ(permissionBits(path), 0600u);
}

}  // namespace
}  // namespace ostrel::platform

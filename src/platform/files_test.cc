#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "support/special_files.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::permissionBits;
using testing::TempDir;
using testing::writeFile;

int regularFiles(const std::string& folder) {
  int count = 0;
  for (const auto& e : fs::directory_iterator(folder)) count += e.is_regular_file();
  return count;
}

TEST(WalkTree, OrderTypesAndSkips) {
  TempDir dir;
  fs::create_directories(dir.file("a/skip/deep"));
  fs::create_directories(dir.file("b"));
  writeFile(dir.file("a.txt"), "");
  writeFile(dir.file("a/z"), "");
  writeFile(dir.file("a/skip/deep/x"), "");
  fs::create_directory_symlink("a", dir.file("b/link"));
  ASSERT_TRUE(testing::makeFifo(dir.file("fifo")));
  std::vector<std::string> seen;
  walkTree(dir.path(), [&](const WalkEntry& e) {
    const char* kind = e.type == FileType::kDirectory ? "dir"
                       : e.type == FileType::kRegular ? "file"
                       : e.type == FileType::kSymlink ? "link"
                                                      : "other";
    std::string rel = e.path == dir.path() ? "." : e.path.substr(dir.path().size() + 1);
    seen.push_back(rel + " " + std::string(e.name) + " " + kind);
    return e.name == "skip" ? WalkStep::kSkip : WalkStep::kContinue;
  });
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
  walkTree(dir.path(),
           [&](const WalkEntry&) { return ++visits == 3 ? WalkStep::kStop : WalkStep::kContinue; });
  EXPECT_EQ(visits, 3);

  seen.clear();
  walkTree(dir.file("b/link"), [&](const WalkEntry& e) {
    seen.push_back(std::string(e.name));
    return WalkStep::kContinue;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"link"});
}

TEST(ReadFiles, SmallFilesOnly) {
  TempDir dir;
  writeFile(dir.file("ten"), "0123456789");
  fs::create_symlink("ten", dir.file("link"));
  std::string scratch;
  std::string_view content;
  EXPECT_TRUE(readSmallFile(dir.file("ten"), 10, &scratch, &content).ok());
  EXPECT_EQ(content, "0123456789");
  Error err = readSmallFile(dir.file("ten"), 9, &scratch, &content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read " + dir.file("ten") + ": too large");
  EXPECT_FALSE(readSmallFile(dir.file("link"), 10, &scratch, &content).ok());

  std::string head;
  uint64_t total = 0;
  EXPECT_TRUE(readFileHead(dir.file("link"), 4, &head, &total).ok());
  EXPECT_EQ(head, "0123");
  EXPECT_EQ(total, 10u);
}

TEST(RemoveAll, NeverFollowsLinks) {
  TempDir dir, outside;
  writeFile(outside.file("keep"), "k");
  fs::create_directories(dir.file("t/a/b"));
  fs::create_directory_symlink(outside.path(), dir.file("t/a/out"));
  fs::create_symlink(outside.file("keep"), dir.file("t/a/b/keep-link"));
  EXPECT_TRUE(removeAll(dir.file("t")).ok());
  EXPECT_FALSE(fs::exists(dir.file("t")));
  EXPECT_TRUE(fs::exists(outside.file("keep")));
  EXPECT_TRUE(removeAll(dir.file("t")).ok());

  fs::create_directory_symlink(outside.path(), dir.file("top-link"));
  EXPECT_TRUE(removeAll(dir.file("top-link")).ok());
  EXPECT_FALSE(fs::is_symlink(dir.file("top-link")));
  EXPECT_TRUE(fs::exists(outside.file("keep")));
}

TEST(ReadDirEntries, GivesUpOnAFolderOverTheLimit) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) writeFile(dir.file(name), "");
  std::vector<DirEntry> entries;
  EXPECT_TRUE(readDirEntries(dir.path(), &entries, 3).ok());
  EXPECT_EQ(entries.size(), 3u);
  Error err = readDirEntries(dir.path(), &entries, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read " + dir.path() + ": more than 2 entries");
  EXPECT_TRUE(entries.empty());
}

TEST(AtomicWrites, ModesAndNoReplacingOnCreate) {
  TempDir dir;
  std::string file = dir.file("f");
  writeFile(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(writeFileAtomic(file, "kept mode", 0600).ok());
  EXPECT_EQ(permissionBits(file), 0640u);
  ASSERT_TRUE(writeFileAtomic(file, "private", 0600, ExistingMode::kReplace).ok());
  EXPECT_EQ(permissionBits(file), 0600u);

  Error err = createFileAtomic(file, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create " + file + ": file exists");
  EXPECT_EQ(testing::readFile(file), "private");
  ASSERT_TRUE(createFileAtomic(dir.file("g"), "new", 0640).ok());
  EXPECT_EQ(testing::readFile(dir.file("g")), "new");
  EXPECT_EQ(permissionBits(dir.file("g")), 0640u);
  EXPECT_EQ(regularFiles(dir.path()), 2);  // no temporary file is left
}

TEST(FileLock, OneHolderAndTheFileOnlyWhileHeld) {
  TempDir dir;
  std::string path = dir.file("x.lock");
  FileLock first, second;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &first).ok());
  EXPECT_TRUE(first.held());
  EXPECT_EQ(permissionBits(path), 0600u);
  // Another lock of the same process counts as another holder's.
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &second).ok());
  EXPECT_FALSE(second.held());

  FileLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &second).ok());
  EXPECT_TRUE(second.held());

  Error err = lockFile(dir.file("missing/x.lock"), 0600, LockWait::kTry, &first);
  EXPECT_TRUE(err.isNotFound());
  EXPECT_FALSE(first.held());
}

TEST(FileLock, AWaiterGetsTheLockOfTheNextFileWhenTheHolderLetsGo) {
  TempDir dir;
  std::string path = dir.file("x.lock");
  FileLock holder;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kBlock, &holder).ok());
  FileLock waiter;
  std::atomic<bool> returned = false;
  std::thread waiting([&] {
    EXPECT_TRUE(lockFile(path, 0600, LockWait::kBlock, &waiter).ok());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  holder.release();  // removes the file the waiter is waiting on
  waiting.join();
  EXPECT_TRUE(waiter.held());
  EXPECT_TRUE(fs::exists(path));
  FileLock third;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &third).ok());
  EXPECT_FALSE(third.held());
}

TEST(NulBytes, AreRefusedByEveryOperation) {
  std::string bad("a\0b", 3);
  FileInfo info;
  std::string text;
  EXPECT_FALSE(linkInfo(bad, &info).ok());
  EXPECT_FALSE(fileInfo(bad, &info).ok());
  EXPECT_FALSE(realPath(bad, &text).ok());
  EXPECT_FALSE(readFile(bad, &text).ok());
  EXPECT_FALSE(writeRegularFile(bad, "x", 0644).ok());
  EXPECT_FALSE(removeAll(bad).ok());
  EXPECT_FALSE(renamePath(bad, "x").ok());
  EXPECT_FALSE(createFileAtomic(bad, "x", 0600).ok());
  FileLock lock;
  EXPECT_FALSE(lockFile(bad, 0600, LockWait::kTry, &lock).ok());
}

}  // namespace
}  // namespace ostrel::platform

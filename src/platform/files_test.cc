/*
 * Tests for the platform file functions, run against real files in temporary folders. They check
 * that size and entry limits are enforced, and that removal never follows a symbolic link. They
 * also check that a tree walk can climb back out of a deep chain and hand out folder handles that
 * stay usable after it ends. Further tests cover atomic writes and creates, lock files held by one
 * holder at a time, and refusal of paths with an embedded NUL byte.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Counts only the direct entries of `folder` that are regular files, adding each bool as 0 or 1;
// subfolders are not descended into.
int regularFiles(const std::string& folder) {
  int count = 0;
  for (const auto& e : fs::directory_iterator(folder)) count += e.is_regular_file();
  return count;
}

TEST(ReadFiles, SmallFilesOnly) {
  TempDir dir;
  // Skipped rather than failed where the file system or account cannot make symbolic links.
  if (!testing::linksCanBeMade(dir.path())) GTEST_SKIP() << "symbolic links cannot be made here";
  writeFile(dir.file("ten"), "0123456789");
  fs::create_symlink("ten", dir.file("link"));
  std::string scratch;
  std::string_view content;
  // A limit equal to the size passes: 10 bytes against a limit of 10 fits, while a limit of 9
  // fails with "too large".
  EXPECT_TRUE(readSmallFile(dir.file("ten"), 10, &scratch, &content).ok());
  EXPECT_EQ(content, "0123456789");
  Error err = readSmallFile(dir.file("ten"), 9, &scratch, &content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read " + dir.file("ten") + ": too large");
  // readSmallFile refuses a link even when its target is small enough, while readFileHead below
  // follows the same link.
  EXPECT_FALSE(readSmallFile(dir.file("link"), 10, &scratch, &content).ok());

  std::string head;
  uint64_t total = 0;
  EXPECT_TRUE(readFileHead(dir.file("link"), 4, &head, &total).ok());
  EXPECT_EQ(head, "0123");
  // The head is cut at the limit, but total still reports the whole file size, 10 rather than 4.
  EXPECT_EQ(total, 10u);
}

TEST(RemoveAll, NeverFollowsLinks) {
  TempDir dir, outside;
  if (!testing::linksCanBeMade(dir.path())) GTEST_SKIP() << "symbolic links cannot be made here";
  writeFile(outside.file("keep"), "k");
  fs::create_directories(dir.file("t/a/b"));
  // A folder link inside the tree points outside it; removeAll must remove the link itself and
  // keep everything it points to.
  fs::create_directory_symlink(outside.path(), dir.file("t/a/out"));
  fs::create_symlink(outside.file("keep"), dir.file("t/a/b/keep-link"));
  EXPECT_TRUE(removeAll(dir.file("t")).ok());
  EXPECT_FALSE(fs::exists(dir.file("t")));
  EXPECT_TRUE(fs::exists(outside.file("keep")));
  // Removing a path that no longer exists counts as success.
  EXPECT_TRUE(removeAll(dir.file("t")).ok());

  fs::create_directory_symlink(outside.path(), dir.file("top-link"));
  // When the top path itself is a folder link, only the link goes.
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
  // Going over the limit fails the whole read and leaves no partial list behind.
  EXPECT_TRUE(entries.empty());
}

// Every level of a deep chain holds a file after its subfolder, so each is visited on the
// way back up, deeper than the walk keeps folders open; each is read through the folder
// handle the walk gave with it, after the walk has left that folder.
TEST(WalkTree, ComesBackUpThroughDeepChainsAndItsFolderHandlesOutliveTheWalk) {
  TempDir dir;
  constexpr int kDepth = 70;
  std::string folder = dir.path();
  for (int level = 0; level < kDepth; ++level) {
    // Each file holds its level number, so its content shows which level it came from.
    writeFile(folder + pathSeparator() + "f", std::to_string(level));
    folder += std::string(1, pathSeparator()) + "d";
    fs::create_directory(folder);
  }
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const Dir>> folders;
  walkTree(dir.path(), [&](const WalkEntry& e) {
    if (e.name == "f") {
      paths.push_back(e.path);
      folders.push_back(e.dir);
    }
    return WalkStep::kContinue;
  });
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(kDepth));
  std::string scratch;
  std::string_view content;
  for (int i = 0; i < kDepth; ++i) {
    // The walk enters "d" before it reaches "f" at each level, so files are collected deepest
    // first: i = 0 is level 69.
    int level = kDepth - 1 - i;
    // Reads through the saved folder handle by name, not by path, so each handle must still be
    // open after walkTree has returned.
    ASSERT_TRUE(readSmallFile({*folders[i], "f", paths[i]}, 10, &scratch, &content).ok());
    EXPECT_EQ(content, std::to_string(level)) << paths[i];
  }
}

TEST(AtomicWrites, ReplaceWritesAndCreateNeverReplaces) {
  TempDir dir;
  std::string file = dir.file("f");
  writeFile(file, "old");
  ASSERT_TRUE(writeFileAtomic(file, "kept mode", 0600).ok());
  EXPECT_EQ(testing::readFile(file), "kept mode");
  // ExistingMode::kReplace applies the given mode instead of keeping the existing file's mode.
  ASSERT_TRUE(writeFileAtomic(file, "private", 0600, ExistingMode::kReplace).ok());
  EXPECT_EQ(testing::readFile(file), "private");

  // Creation never overwrites: an existing name fails and keeps its old content.
  Error err = createFileAtomic(file, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create " + file + ": file exists");
  EXPECT_EQ(testing::readFile(file), "private");
  ASSERT_TRUE(createFileAtomic(dir.file("g"), "new", 0640).ok());
  EXPECT_EQ(testing::readFile(dir.file("g")), "new");
  EXPECT_EQ(regularFiles(dir.path()), 2);  // no temporary file is left
}

TEST(FileLock, OneHolderAndTheFileOnlyWhileHeld) {
  TempDir dir;
  std::string path = dir.file("x.lock");
  FileLock first, second;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &first).ok());
  EXPECT_TRUE(first.held());
  // Another lock of the same process counts as another holder's.
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &second).ok());
  // Under kTry, a lock held elsewhere is not an error; the call succeeds and leaves the lock
  // unheld.
  EXPECT_FALSE(second.held());

  FileLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(moved.held());
  moved.release();
  // Releasing a lock also removes its file, so the file exists only while the lock is held.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &second).ok());
  EXPECT_TRUE(second.held());

  // A missing parent folder gives a not-found error, and the lock object stays unheld.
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
  // Gives the waiting thread time to block; if it has returned by now, the holder's lock did not
  // stop it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  holder.release();  // removes the file the waiter is waiting on
  waiting.join();
  EXPECT_TRUE(waiter.held());
  // The waiter ends up holding a lock file under the same name, even though the holder removed the
  // file it was waiting on.
  EXPECT_TRUE(fs::exists(path));
  FileLock third;
  ASSERT_TRUE(lockFile(path, 0600, LockWait::kTry, &third).ok());
  EXPECT_FALSE(third.held());
}

TEST(NulBytes, AreRefusedByEveryOperation) {
  // Built with an explicit length of 3 so the embedded NUL stays part of the string.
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

#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "support/special_files.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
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
}

}  // namespace
}  // namespace ostrel::platform

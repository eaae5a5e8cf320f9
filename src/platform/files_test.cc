#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/special_files.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(PathRules, CleanParentBase) {
  struct Case {
    std::string path, clean, parent, base;
  };
  const Case kCases[] = {
      {"", ".", ".", "."},
      {".", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a", "/a", "/", "a"},
      {"//a//b/./c/", "/a/b/c", "/a/b/c", "c"},
      {"/a/b/../../..", "/", "/", ".."},
      {"a/../../b", "../b", "..", "b"},
      {"../..", "../..", "..", ".."},
      {"/..data/x", "/..data/x", "/..data", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
    EXPECT_EQ(parentPath(c.path), c.parent);
    EXPECT_EQ(baseName(c.path), c.base);
  }
}

TEST(PathRules, RelativePath) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"/ws", "/ws", "."},
      {"/ws", "/ws/a/b", "a/b"},
      {"/ws", "/wsx", "../wsx"},
      {"/ws", "/", ".."},
      {"/ws/a", "/ws/b/c", "../b/c"},
      {"/", "/etc", "etc"},
      {"/ws", "rel", std::nullopt},
      {"a", "b", "../b"},
      {"..", "a", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    EXPECT_EQ(relativePath(c.base, c.target), c.want);
  }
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
  EXPECT_FALSE(readSmallFile(dir.file("ten"), 10, &scratch, &content));
  EXPECT_EQ(content, "0123456789");
  Error err = readSmallFile(dir.file("ten"), 9, &scratch, &content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read " + dir.file("ten") + ": too large");
  EXPECT_TRUE(readSmallFile(dir.file("link"), 10, &scratch, &content));

  std::string head;
  uint64_t total = 0;
  EXPECT_FALSE(readRegularFileHead(dir.file("link"), 4, &head, &total));
  EXPECT_EQ(head, "0123");
  EXPECT_EQ(total, 10u);
}

TEST(RemoveAll, NeverFollowsLinks) {
  TempDir dir, outside;
  writeFile(outside.file("keep"), "k");
  fs::create_directories(dir.file("t/a/b"));
  fs::create_directory_symlink(outside.path(), dir.file("t/a/out"));
  fs::create_symlink(outside.file("keep"), dir.file("t/a/b/keep-link"));
  EXPECT_FALSE(removeAll(dir.file("t")));
  EXPECT_FALSE(fs::exists(dir.file("t")));
  EXPECT_TRUE(fs::exists(outside.file("keep")));
  EXPECT_FALSE(removeAll(dir.file("t")));

  fs::create_directory_symlink(outside.path(), dir.file("top-link"));
  EXPECT_FALSE(removeAll(dir.file("top-link")));
  EXPECT_FALSE(fs::is_symlink(dir.file("top-link")));
  EXPECT_TRUE(fs::exists(outside.file("keep")));
}

TEST(NulBytes, AreRefusedByEveryOperation) {
  std::string bad("a\0b", 3);
  FileInfo info;
  std::string text;
  EXPECT_TRUE(linkInfo(bad, &info));
  EXPECT_TRUE(fileInfo(bad, &info));
  EXPECT_TRUE(realPath(bad, &text));
  EXPECT_TRUE(readRegularFile(bad, &text));
  EXPECT_TRUE(writeRegularFile(bad, "x", 0644));
  EXPECT_TRUE(removeAll(bad));
  EXPECT_TRUE(renamePath(bad, "x"));
}

}  // namespace
}  // namespace ostrel::platform

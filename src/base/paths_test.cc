#include "base/paths.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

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

TEST(PathRules, JoinAndWithin) {
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  struct Case {
    std::string root, path;
    bool within;
  };
  const Case kCases[] = {
      {"/ws", "/ws", true}, {"/ws", "/ws/a", true}, {"/ws", "/wsx", false},   {"/ws", "/", false},
      {"/ws", "/w", false}, {"/", "/etc", true},    {"/ws", "/ws/..a", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(isWithin(c.root, c.path), c.within);
  }
}

TEST(PathRules, ElidedPathKeepsBothEndsOfADeepPath) {
  EXPECT_EQ(elidedPath("/ws/a/b", 1024), "/ws/a/b");
  std::string deep = "/ws";
  for (int i = 0; i < 3000; ++i) deep += "/d" + std::to_string(i);
  std::string shown = elidedPath(deep, 60);
  EXPECT_LE(shown.size(), 60u);
  EXPECT_TRUE(shown.starts_with("/ws/d0/")) << shown;
  EXPECT_NE(shown.find("/.../"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("/d2998/d2999")) << shown;
}

}  // namespace
}  // namespace ostrel

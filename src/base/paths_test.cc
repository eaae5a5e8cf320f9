/*
 * Table tests for the pure path rules. Each table names its form, so the POSIX and Windows rules
 * are both checked on any system. A single row is checked against several functions at once:
 * cleaning, parent and last element in one table, relative path and containment in another. The
 * Windows tables also check that cleaning a path twice changes nothing, and that cleaning never
 * changes whether a path is absolute.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The tables name their form, so both forms are checked on every system.
constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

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
    EXPECT_EQ(cleanPath(c.path, kPosix), c.clean);
    EXPECT_EQ(parentPath(c.path, kPosix), c.parent);
    EXPECT_EQ(baseName(c.path, kPosix), c.base);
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
    EXPECT_EQ(relativePath(c.base, c.target, kPosix), c.want);
  }
}

TEST(PathRules, JoinAndWithin) {
  EXPECT_EQ(joinPath("", "b", kPosix), "b");
  EXPECT_EQ(joinPath("/a", "b", kPosix), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b", kPosix), "/a/b");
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
    EXPECT_EQ(isWithin(c.root, c.path, kPosix), c.within);
  }
}

TEST(PathRules, ElidedPathKeepsBothEndsOfADeepPath) {
  EXPECT_EQ(elidedPath("/ws/a/b", 1024, kPosix), "/ws/a/b");
  std::string deep = "/ws";
  for (int i = 0; i < 3000; ++i) deep += "/d" + std::to_string(i);
  std::string shown = elidedPath(deep, 60, kPosix);
  // The elided line stays within the limit and keeps the first and last elements.
  EXPECT_LE(shown.size(), 60u);
  EXPECT_TRUE(shown.starts_with("/ws/d0/")) << shown;
  EXPECT_NE(shown.find("/.../"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("/d2998/d2999")) << shown;
}

// Paths on Windows: "\" and "/" both separate, a cleaned path uses "\", a root is a drive
// with a separator or a share, and a leading separator without a drive names no root.
TEST(PathRulesWindows, RootAndAbsolute) {
  struct Case {
    std::string path;
    std::size_t root;
  };
  // The root length of each text, and whether it is absolute, which is the same as a length above
  // zero.
  const Case kCases[] = {
      {"C:\\x", 3},
      {"c:/x", 3},
      {"C:\\", 3},
      {"C:", 2},
      {"C:x", 0},
      {"\\x", 0},
      {"/x", 0},
      {"x\\y", 0},
      {"", 0},
      {"\\\\srv\\share\\x", 12},
      {"//srv/share", 11},
      {"\\\\srv", 0},
      {"\\\\srv\\", 0},
      {"\\\\\\srv\\share", 0},
      {"1:\\x", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rootLength(c.path, kWindows), c.root);
    EXPECT_EQ(isAbsolutePath(c.path, kWindows), c.root > 0);
  }
}

TEST(PathRulesWindows, CleanParentBase) {
  struct Case {
    std::string path, clean, parent, base;
  };
  const Case kCases[] = {
      {"C:\\", "C:\\", "C:\\", "C:\\"},
      {"C:", "C:\\", "C:\\", "C:\\"},
      {"c:/", "c:\\", "c:\\", "c:\\"},
      {"C:\\a", "C:\\a", "C:\\", "a"},
      {"c:/a/b/", "c:\\a\\b", "c:\\a\\b", "b"},
      {"C:\\a/b\\\\.\\c", "C:\\a\\b\\c", "C:\\a\\b", "c"},
      {"C:\\..\\..\\x", "C:\\x", "C:\\", "x"},
      {"C:\\a\\..\\..", "C:\\", "C:\\", ".."},
      {"\\\\srv\\share\\a\\..\\..", "\\\\srv\\share\\", "\\\\srv\\share\\", ".."},
      {"//srv/share", "\\\\srv\\share\\", "\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\a", "\\\\srv\\share\\", "a"},
      {"\\x", "x", ".", "x"},
      {"/x/../..", "..", ".", ".."},
      {"C:x", "C:x", ".", "C:x"},
      {"a\\..\\C:\\x", ".\\C:\\x", ".\\C:", "x"},
      {"\\", ".", ".", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path, kWindows), c.clean);
    EXPECT_EQ(parentPath(c.path, kWindows), c.parent);
    EXPECT_EQ(baseName(c.path, kWindows), c.base);
    // A cleaned path is clean, and cleaning never makes a relative path absolute.
    EXPECT_EQ(cleanPath(c.clean, kWindows), c.clean);
    EXPECT_EQ(isAbsolutePath(c.clean, kWindows), isAbsolutePath(c.path, kWindows));
  }
}

TEST(PathRulesWindows, JoinUnderAFolder) {
  struct Case {
    std::string a, b, joined, clean;
  };
  // Joined text is plain concatenation with one separator added; only cleaning resolves it.
  // "/x/../../y" climbs above "ws" to "C:\y", so joining alone does not keep a path inside its
  // folder.
  const Case kCases[] = {
      {"C:\\ws", "x", "C:\\ws\\x", "C:\\ws\\x"},
      {"C:\\ws\\", "x", "C:\\ws\\x", "C:\\ws\\x"},
      {"C:/ws/", "x", "C:/ws/x", "C:\\ws\\x"},
      {"C:", "x", "C:\\x", "C:\\x"},
      {"C:\\ws", "\\x", "C:\\ws\\\\x", "C:\\ws\\x"},
      {"C:\\ws", "/x/../../y", "C:\\ws\\/x/../../y", "C:\\y"},
      {"C:\\ws", "C:x", "C:\\ws\\C:x", "C:\\ws\\C:x"},
      {"", "\\x", "\\x", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    std::string joined = joinPath(c.a, c.b, kWindows);
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(cleanPath(joined, kWindows), c.clean);
  }
  EXPECT_EQ(pathSeparator(kWindows), '\\');
  EXPECT_EQ(pathSeparator(kPosix), '/');
  EXPECT_TRUE(isPathSeparator('\\', kWindows));
  EXPECT_TRUE(isPathSeparator('/', kWindows));
  EXPECT_FALSE(isPathSeparator('\\', kPosix));
  EXPECT_EQ(cleanPath("/a\\b", kPosix), "/a\\b");
}

TEST(PathRulesWindows, RelativePathAndWithin) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
    bool within;
  };
  // Drives, shares and elements all compare without regard to case. Paths on different drives or
  // shares, or one absolute and one relative, have no relative path and are never within.
  const Case kCases[] = {
      {"C:\\ws", "C:\\ws", ".", true},
      {"C:\\ws", "c:/WS/", ".", true},
      {"C:\\ws", "C:\\ws\\a/b", "a\\b", true},
      {"C:\\Ws", "c:\\wS\\Sub\\File", "Sub\\File", true},
      {"C:\\ws", "C:\\wsx", "..\\wsx", false},
      {"C:\\ws", "C:\\", "..", false},
      {"C:\\ws\\a", "C:\\ws\\b\\c", "..\\b\\c", false},
      {"C:\\", "c:\\etc", "etc", true},
      {"C:\\ws", "D:\\ws", std::nullopt, false},
      {"C:\\ws", "D:\\ws\\a", std::nullopt, false},
      {"C:\\ws", "\\ws\\a", std::nullopt, false},
      {"C:\\ws", "C:ws", std::nullopt, false},
      {"C:\\ws", "\\\\srv\\share\\ws", std::nullopt, false},
      {"\\\\srv\\share\\ws", "\\\\SRV\\Share\\ws\\a", "a", true},
      {"\\\\srv\\share\\ws", "\\\\srv\\other\\ws", std::nullopt, false},
      {"\\\\srv\\share\\ws", "\\\\srv\\share\\", "..", false},
      {"C:\\ws", "C:\\ws\\..a", "..a", true},
      {"C:\\ws", "C:\\ws\\a\\..\\..\\ws2", "..\\ws2", false},
      {"a", "b", "..\\b", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    EXPECT_EQ(relativePath(c.base, c.target, kWindows), c.want);
    EXPECT_EQ(isWithin(c.base, c.target, kWindows), c.within);
  }
}

TEST(PathRulesWindows, ElidedPathCutsAtEitherSeparator) {
  std::string deep = "C:\\ws";
  // The separators alternate, so the head and the tail each have to be cut at whichever separator
  // they meet.
  for (int i = 0; i < 3000; ++i) deep += (i % 2 == 0 ? "\\d" : "/d") + std::to_string(i);
  std::string shown = elidedPath(deep, 60, kWindows);
  EXPECT_LE(shown.size(), 60u);
  EXPECT_TRUE(shown.starts_with("C:\\ws\\d0/")) << shown;
  EXPECT_NE(shown.find("\\...\\"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\\d2998/d2999")) << shown;
}

}  // namespace
}  // namespace ostrel

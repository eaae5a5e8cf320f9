/*
 * Tests the search tool by comparing its whole output text: walk order, skipped folders, binary
 * and oversized files, how a match line is cut and trimmed, the match limit, starting points, and
 * whether several threads agree with one. Most tests go through the workspace's tool runner, so
 * the path is confined first. The last test calls searchFiles directly with different thread
 * counts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ToolWorkspace;
using testing::writeFile;
using namespace std::string_literals;

// The default empty path searches the whole workspace, as the tests without a path rely on.
std::string search(ToolWorkspace& w, const std::string& pattern, const std::string& path = "") {
  return w.run("search", {{"pattern", pattern}, {"path", path}});
}

TEST(Search, ActionLineQuotesThePattern) {
  ToolWorkspace w;
  // A missing starting folder is not an error; it just finds nothing, yet the action line is still
  // printed.
  EXPECT_EQ(search(w, "a\"b", "src"), "no matches");
  EXPECT_EQ(w.printed(), "\x1b[32m* search\x1b[0m \"a\\\"b\" in src\n");
}

TEST(Search, WalksFoldersRightAfterThemselvesInNameOrder) {
  ToolWorkspace w;
  fs::create_directories(w.path("a"));
  writeFile(w.path("a.txt"), "hit 2\n");
  writeFile(w.path("a/b.txt"), "no\nhit 1\n");
  writeFile(w.path("B.txt"), "hit 0");
  // Names are walked in byte order, so "B.txt" comes before the lowercase names and "a" before
  // "a.txt". A folder's files follow it directly, before its next sibling.
  EXPECT_EQ(search(w, "hit"),
            "B.txt:1: hit 0\n" + joinPath("a", "b.txt") + ":2: hit 1\na.txt:1: hit 2\n");
}

TEST(Search, LeavesOutSkippedFoldersAndNonTextFiles) {
  ToolWorkspace w;
  for (const char* dir : {".git", "node_modules", "x/node_modules", "x/.git/y", ".github"})
    fs::create_directories(w.path(dir));
  for (const char* file :
       {".git/f", "node_modules/f", "x/node_modules/f", "x/.git/y/f", ".github/f", "plain"})
    writeFile(w.path(file), "needle");
  // The s suffix keeps the zero byte in the text. The file does hold a match, but it is left out
  // because the zero-byte check runs once a match is found.
  writeFile(w.path("binary"), "needle\0"s);
  // Only exact folder names are skipped, at any depth: ".github" is searched, "x/.git/y" is not.
  EXPECT_EQ(search(w, "needle"), joinPath(".github", "f") + ":1: needle\nplain:1: needle\n");
}

TEST(Search, FileSizeLimit) {
  ToolWorkspace w;
  // A file of exactly kMaxSearchFileBytes is still read; one byte more and it is left out whole.
  std::string exact(1048576, 'x');
  exact.replace(0, 6, "needle");
  writeFile(w.path("exact"), exact);
  writeFile(w.path("over"), exact + "x");
  std::string got = search(w, "needle");
  // Only a prefix is compared, because the line itself is cut at 200 bytes.
  EXPECT_EQ(got.substr(0, 18), "exact:1: needlexxx");
  EXPECT_EQ(got.find("over"), std::string::npos);
}

TEST(Search, MatchLines) {
  struct Case {
    std::string name;
    std::string content;
    std::string pattern;
    std::string want;
  };
  // The line is 2 + 195 + 11 = 208 bytes. The cut at 200 keeps 2 spaces, 195 a's and " bc", drops
  // 8 bytes, and trimming then removes the leading spaces.
  const std::string longLine = "  " + std::string(195, 'a') + " bcd needle";
  const Case kCases[] = {
      {"empty pattern matches every line", "one\n\ttwo\n", "", "f:1: one\nf:2: two\nf:3: \n"},
      {"empty file has one empty line", "", "", "f:1: \n"},
      {"case matters", "Needle\nneedle", "needle", "f:2: needle\n"},
      {"blanks around are trimmed", "  \t needle here \r\n", "needle", "f:1: needle here\n"},
      {"carriage returns alone do not end lines", "a\rneedle\rb", "needle", "f:1: a\rneedle\rb\n"},
      {"long line cut at 200 bytes, then trimmed", longLine, "needle",
       "f:1: " + std::string(195, 'a') + " bc\n...[truncated 8 bytes]\n"},
      {"long line cut just before the note", std::string(199, 'a') + " needle", "needle",
       "f:1: " + std::string(199, 'a') + " \n...[truncated 6 bytes]\n"},
      {"several matches on one line count once", "needle needle\nx needle", "needle",
       "f:1: needle needle\nf:2: x needle\n"},
      {"a pattern with a line feed matches nothing", "a\nb", "a\nb", "no matches"},
      {"line numbers count every line feed", "\n\n\nneedle\n\nneedle", "needle",
       "f:4: needle\nf:6: needle\n"},
  };
  // Each case gets a fresh workspace, so "f" is the only file searched.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolWorkspace w;
    writeFile(w.path("f"), c.content);
    EXPECT_EQ(search(w, c.pattern), c.want);
  }
}

TEST(Search, StopsAtOneHundredMatches) {
  ToolWorkspace w;
  std::string many;
  for (int i = 0; i < 150; ++i) many += "needle\n";
  writeFile(w.path("a"), many);
  writeFile(w.path("b"), "needle\n");
  std::string got = search(w, "needle");
  // The 150 lines of "a" pass the limit of 100, so "b" never appears and the last line is a:100.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 100);
  EXPECT_TRUE(got.ends_with("a:100: needle\n"));
}

TEST(Search, StartingPoints) {
  ToolWorkspace w;
  fs::create_directories(w.path("src/node_modules"));
  fs::create_directories(w.path("other"));
  writeFile(w.path("src/one.c"), "needle");
  writeFile(w.path("src/node_modules/x"), "needle");
  writeFile(w.path("other/two.c"), "needle");
  const std::string found = joinPath("src", "one.c") + ":1: needle\n";
  EXPECT_EQ(search(w, "needle", "src/one.c"), found);
  EXPECT_EQ(search(w, "needle", w.path("src")), found);
  // A skipped folder stays skipped even when it is the starting point.
  EXPECT_EQ(search(w, "needle", "src/node_modules"), "no matches");
  EXPECT_EQ(search(w, "needle", "missing"), "no matches");
  EXPECT_EQ(search(w, "needle", "../x"), "ERROR: path \"../x\" is outside the workspace");
  // A link is never followed, not even as the starting point.
  if (!testing::linksCanBeMade(w.root())) GTEST_SKIP() << "symbolic links cannot be made here";
  fs::create_directory_symlink("src", w.path("link"));
  EXPECT_EQ(search(w, "needle", "link"), "no matches");
}

// The searching threads must give exactly what one thread walking the tree gives: a
// generated tree of a few thousand files in nested folders, with binary and oversized
// files, links, skipped folders and long lines, searched for texts found often (the limit
// applies), rarely, only in binary files, and nowhere.
TEST(Search, ThreadsGiveTheResultOfOneThread) {
  ToolWorkspace w;
  // Where links cannot be made the tree has none; the threads are what is tested.
  const bool links = testing::linksCanBeMade(w.root());
  // A fixed-seed generator, so the tree is the same on every run and any difference points at the
  // threads.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7FFF;
  };
  for (int f = 0; f < 3000; ++f) {
    std::string dir = fmt::format("d{}/e{}", f % 7, f % 13);
    // Every eleventh file lies in a node_modules folder, so skipped folders turn up across the
    // tree.
    if (f % 11 == 0) dir += "/node_modules";
    fs::create_directories(w.path(dir));
    std::string content;
    for (int line = 0, lines = static_cast<int>(next() % 40); line < lines; ++line) {
      unsigned kind = next() % 100;
      // About 3% of lines hold "rare needle" and about 37% hold "common", which is enough for the
      // limit of 100 to stop the search early.
      content += kind < 3 ? "a rare needle here" : kind < 40 ? "common word" : "filler text";
      if (kind == 99) content += std::string(300, 'x') + " common";
      content += "\n";
    }
    // Every 97th file ends with a zero byte, so "only-in-binary" exists only in files the search
    // must leave out.
    if (f % 97 == 0) content += "binary only-in-binary"s + '\0';
    // These files pass the size limit, so the "rare needle" appended after the padding is never
    // reported.
    if (f % 501 == 0) content.append(tools::kMaxSearchFileBytes, 'y').append("rare needle");
    const std::string name = fmt::format("f{}.txt", f);
    writeFile(w.path(dir + "/" + name), content);
    if (f % 301 == 0 && links) fs::create_symlink(name, w.path(dir + "/link"));
  }
  for (const char* pattern : {"common", "rare needle", "only-in-binary", "found nowhere"}) {
    SCOPED_TRACE(pattern);
    // One thread gives the reference; two and four threads must match it byte for byte.
    std::string one = tools::searchFiles(w.root(), w.root(), pattern, 1);
    EXPECT_EQ(tools::searchFiles(w.root(), w.root(), pattern, 4), one);
    EXPECT_EQ(tools::searchFiles(w.root(), w.root(), pattern, 2), one);
  }
  EXPECT_EQ(tools::searchFiles(w.root(), w.root(), "only-in-binary", 4), "no matches");
}

}  // namespace
}  // namespace ostrel

// The file tools where only POSIX systems can be asked: named pipes, permission bits under
// the umask, names with line feeds and bytes that are no UTF-8, and link loops.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/special_files.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/tools.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::permissionBits;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::ToolWorkspace;
using testing::writeFile;
using namespace std::string_literals;

// The error names read, not open: opening the pipe returned, and the tool refused it afterwards
// instead of waiting for a writer.
TEST(ReadFile, ANamedPipeIsNoRegularFile) {
  ToolWorkspace w;
  ASSERT_TRUE(testing::makeFifo(w.path("fifo")));
  EXPECT_EQ(w.run("read_file", {{"path", "fifo"}}),
            "ERROR: read " + w.path("fifo") + ": not a regular file");
}

TEST(ReadFile, OddPathsGiveClearErrors) {
  ToolWorkspace w;
  w.allowed["write"] = true;
  // Two links naming each other make a loop, which surfaces as the too-many-links error.
  fs::create_symlink("loop-b", w.path("loop-a"));
  fs::create_symlink("loop-a", w.path("loop-b"));
  // Longer than a single name may be on common POSIX file systems.
  std::string longName(300, 'n');
  std::string oddName = "new\nline \xff.txt";
  EXPECT_EQ(w.run("read_file", {{"path", "loop-a"}}),
            "ERROR: open " + w.path("loop-a") + ": too many levels of symbolic links");
  EXPECT_EQ(w.run("read_file", {{"path", longName}}),
            "ERROR: open " + w.path(longName) + ": file name too long");
  // The s suffix keeps the NUL in the string; the message quotes it as \x00 rather than giving a
  // system error.
  EXPECT_EQ(w.run("read_file", {{"path", "a\0b"s}}), "ERROR: path \"a\\x00b\" holds a NUL byte");
  // A line feed and 0xff are legal in POSIX names; reading returns the body with the appended line
  // feed.
  EXPECT_EQ(w.run("write_file", {{"path", oddName}}, "odd"), "ok, wrote " + oddName);
  EXPECT_EQ(w.run("read_file", {{"path", oddName}}), "odd\n");
}

// Under umask 022, folders made on the way, such as "a", get the same 0755 as the last one, and
// new files 0644.
TEST(NewPaths, GetTheUsualModesUnderTheUmask) {
  struct Case {
    std::string tool, path, body, result;
    std::map<std::string, unsigned> modes;  // of paths below the workspace afterwards
  };
  const Case kCases[] = {
      {"make_dir", "a/b/c", "", "ok, created a/b/c", {{"a/b/c", 0755}, {"a", 0755}}},
      {"write_file",
       "new/dir/f.txt",
       "hello",
       "ok, wrote new/dir/f.txt",
       {{"new/dir/f.txt", 0644}, {"new/dir", 0755}}},
  };
  ScopedUmask umask(022);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    ToolWorkspace w;
    w.allowed["*"] = true;
    EXPECT_EQ(w.run(c.tool, {{"path", c.path}}, c.body), c.result);
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(permissionBits(w.path(path)), mode) << path;
  }
}

TEST(WriteFile, NeverLandsOutsideOrWaitsOnAPipe) {
  TempDir outside;
  ToolWorkspace w;
  w.allowed["*"] = true;
  // The link's absolute target lies outside and does not exist yet; the write is refused and the
  // check after it confirms nothing appeared there.
  fs::create_symlink(outside.file("created"), w.path("dangling"));
  EXPECT_EQ(w.run("write_file", {{"path", "dangling"}}, "x"),
            "ERROR: path \"dangling\" is outside the workspace");
  EXPECT_FALSE(fs::exists(outside.file("created")));
  ASSERT_TRUE(testing::makeFifo(w.path("fifo")));
  // This error is what a non-blocking open for writing gives on a pipe with no reader, so the tool
  // returns at once.
  EXPECT_EQ(w.run("write_file", {{"path", "fifo"}}, "x"),
            "ERROR: open " + w.path("fifo") + ": no such device or address");
  fs::create_directory(w.path("dir"));
  EXPECT_EQ(w.run("write_file", {{"path", "dir"}}, "x"),
            "ERROR: open " + w.path("dir") + ": is a directory");
}

TEST(WriteAndEdit, KeepTheFilesModeAndWriteThroughLinks) {
  struct Case {
    std::string tool;
    std::string file;  // the existing file
    std::string content;
    unsigned mode;
    std::string link;  // when set, a link to the file, given to the tool in its place
    std::string body;
    std::string result;
    std::string after;  // the file afterwards
  };
  const Case kCases[] = {
      {"write_file", "script", "old old old", 0700, "link", "new", "ok, wrote link", "new\n"},
      {"edit_file", "run.sh", "echo hi", 0750, "", "<old>hi</old><new>ho</new>",
       "ok, edited run.sh", "echo ho"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    ToolWorkspace w;
    w.allowed["write"] = true;
    writeFile(w.path(c.file), c.content);
    // The mode is set by hand, so the last check shows the tool kept the existing file's bits.
    fs::permissions(w.path(c.file), fs::perms(c.mode));
    if (!c.link.empty()) fs::create_symlink(c.file, w.path(c.link));
    const std::string& path = c.link.empty() ? c.file : c.link;
    EXPECT_EQ(w.run(c.tool, {{"path", path}}, c.body), c.result);
    // The path stays a link exactly when one was given: the write went through to the target.
    EXPECT_EQ(fs::is_symlink(w.path(path)), !c.link.empty());
    EXPECT_EQ(readFile(w.path(c.file)), c.after);
    EXPECT_EQ(permissionBits(w.path(c.file)), c.mode);
  }
}

TEST(CopyPath, KeepsModesAndCopiesThroughLinksInside) {
  ScopedUmask umask(022);
  ToolWorkspace w;
  w.allowed["write"] = true;
  fs::create_directories(w.path("src/sub"));
  writeFile(w.path("src/a.txt"), "A");
  writeFile(w.path("src/sub/run.sh"), "#!/bin/sh\n");
  fs::permissions(w.path("src/sub/run.sh"), fs::perms(0755));
  writeFile(w.path("target.txt"), "T");
  fs::create_symlink("../target.txt", w.path("src/link"));
  fs::create_directories(w.path("dst"));
  // A link in the destination is written through, to where it leads inside.
  fs::create_directories(w.path("elsewhere"));
  // The contents of src/sub land in elsewhere, through the link.
  fs::create_directory_symlink("../elsewhere", w.path("dst/sub"));

  EXPECT_EQ(w.run("copy_path", {{"path", "src"}, {"to", "dst"}}), "ok, copied src to dst");
  EXPECT_EQ(readFile(w.path("elsewhere/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(permissionBits(w.path("elsewhere/run.sh")), 0755u);
  // Both 0755 above and 0644 here are the source files' own bits, carried over.
  EXPECT_EQ(permissionBits(w.path("dst/a.txt")), 0644u);
  // The inside link is copied as the regular file it leads to.
  EXPECT_FALSE(fs::is_symlink(w.path("dst/link")));
  EXPECT_EQ(readFile(w.path("dst/link")), "T");
}

}  // namespace
}  // namespace ostrel

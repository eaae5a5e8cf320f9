#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "support/special_files.h"
#include "support/terminal_text.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::kConsentPrompt;
using testing::permissionBits;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::TempHome;
using testing::ToolWorkspace;
using testing::writeFile;

using Attr = std::map<std::string, std::string>;
using namespace std::string_literals;

// The model's texts show in the one-line visible form; the pattern is quoted.
TEST(ActionLine, EachToolsLine) {
  const std::string h(testing::kHostileText), v(testing::kHostileShown);
  struct Case {
    std::string name;
    Attr attr;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {"read_file", {{"path", "a.txt"}}, "", "\x1b[32m* read\x1b[0m a.txt\n"},
      {"list_dir", {}, "", "\x1b[32m* list\x1b[0m \n"},
      {"search",
       {{"path", "src"}, {"pattern", "say \"hi\"\n"}},
       "",
       "\x1b[32m* search\x1b[0m \"say \\\"hi\\\"\\n\" in src\n"},
      {"make_dir", {{"path", "d"}}, "", "\x1b[32m* mkdir\x1b[0m d\n"},
      {"write_file",
       {{"path", "f"}},
       "héllo",
       "\x1b[33m* write\x1b[0m f \x1b[2m(6 bytes)\x1b[0m\n"},
      {"write_file", {{"path", "f"}}, "", "\x1b[33m* write\x1b[0m f \x1b[2m(0 bytes)\x1b[0m\n"},
      {"edit_file", {{"path", "f"}}, "", "\x1b[33m* edit\x1b[0m f\n"},
      {"delete_path", {{"path", "f"}}, "", "\x1b[33m* delete\x1b[0m f\n"},
      {"move_path", {{"path", "a"}, {"to", "b"}}, "", "\x1b[32m* move_path\x1b[0m a -> b\n"},
      {"copy_path", {{"path", "a"}, {"to", "b"}}, "", "\x1b[32m* copy_path\x1b[0m a -> b\n"},
      {"run_command",
       {{"path", "x"}},
       " \tmake test\n ",
       "\x1b[33m* run\x1b[0m \x1b[2m$ make test\x1b[0m\n"},
      {"use_skill", {{"skill", "x"}}, "", ""},
      {"Read_File", {}, "", ""},
      {"read_file", {{"path", h}}, "", "\x1b[32m* read\x1b[0m " + v + "\n"},
      {"delete_path", {{"path", "a\nb\tc"}}, "", "\x1b[33m* delete\x1b[0m a\\nb\\tc\n"},
      {"search",
       {{"path", h}, {"pattern", h}},
       "",
       "\x1b[32m* search\x1b[0m "
       R"("\x1b]0;title\a\x1b]52;c;Y3VybA==\a\x1b[2J\u009b\r\u202e" in )" +
           v + "\n"},
      {"write_file",
       {{"path", h}},
       "x",
       "\x1b[33m* write\x1b[0m " + v + " \x1b[2m(1 bytes)\x1b[0m\n"},
      {"copy_path",
       {{"path", h}, {"to", h + "\n"}},
       "",
       "\x1b[32m* copy_path\x1b[0m " + v + " -> " + v + "\\n\n"},
      {"run_command",
       {},
       h + "\n\tmake\n",
       "\x1b[33m* run\x1b[0m \x1b[2m$ " + v + "\\n\\tmake\x1b[0m\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::actionLine(c.name, c.attr, c.body), c.want);
  }
}

// A carriage return and an erase sequence cannot put a harmless command or path in front
// of the consent question in place of the real one.
TEST(RunTool, TheConsentQuestionFollowsTheWholeCommandOrPath) {
  ToolWorkspace w("n\n");
  EXPECT_EQ(w.run("run_command", {}, "touch PWNED\r\x1b[2Kls -la"), "DENIED by user");
  EXPECT_EQ(w.printed(), "\x1b[33m* run\x1b[0m \x1b[2m$ touch PWNED\\r\\x1b[2Kls -la\x1b[0m\n" +
                             std::string(kConsentPrompt));
  EXPECT_FALSE(fs::exists(w.path("PWNED")));
  EXPECT_EQ(w.run("write_file", {{"path", ".bashrc\r\x1b[2K\x1b[8mnotes.txt"}}, "x"),
            "DENIED by user");
  EXPECT_EQ(w.printed(),
            "\x1b[33m* write\x1b[0m .bashrc\\r\\x1b[2K\\x1b[8mnotes.txt \x1b[2m(1 bytes)\x1b[0m\n" +
                std::string(kConsentPrompt));
}

TEST(RunTool, UnknownToolsPrintNothing) {
  ToolWorkspace w;
  EXPECT_EQ(w.run("Read_File", {{"path", "x"}}), "ERROR: unknown tool Read_File");
  EXPECT_EQ(w.printed(), "");
  EXPECT_EQ(w.run("", {}), "ERROR: unknown tool ");
  EXPECT_EQ(w.printed(), "");
}

TEST(RunTool, RefusedPathStillShowsTheActionLine) {
  ToolWorkspace w;
  EXPECT_EQ(w.run("read_file", {{"path", "../secret"}}),
            "ERROR: path \"../secret\" is outside the workspace");
  EXPECT_EQ(w.printed(), "\x1b[32m* read\x1b[0m ../secret\n");
  EXPECT_EQ(w.run("move_path", {{"path", "a"}, {"to", "/etc/x"}}),
            "ERROR: path \"/etc/x\" is outside the workspace");
  EXPECT_EQ(w.printed(), "\x1b[32m* move_path\x1b[0m a -> /etc/x\n");
}

TEST(ReadFile, ReturnsTheBytesAndCutsLargeFiles) {
  ToolWorkspace w;
  std::string exact(200000, 'a');
  std::string binary("a\0b\xff\r\n", 6);
  writeFile(w.path("exact"), exact);
  writeFile(w.path("over"), exact + "bc");
  writeFile(w.path("binary"), binary);
  EXPECT_EQ(w.run("read_file", {{"path", "exact"}}), exact);
  EXPECT_EQ(w.run("read_file", {{"path", "over"}}), exact + "\n...[truncated 2 bytes]");
  EXPECT_EQ(w.run("read_file", {{"path", "binary"}}), binary);
}

TEST(ReadFile, LargeFileIsCutWithTheCountOfEverything) {
  ToolWorkspace w;
  writeFile(w.path("big"), std::string(20 << 20, 'z'));
  std::string got = w.run("read_file", {{"path", "big"}});
  EXPECT_EQ(got, std::string(200000, 'z') + "\n...[truncated 20771520 bytes]");
}

TEST(ReadFile, ThingsThatAreNoRegularFileGiveErrors) {
  ToolWorkspace w;
  fs::create_directory(w.path("dir"));
  ASSERT_TRUE(testing::makeFifo(w.path("fifo")));
  EXPECT_EQ(w.run("read_file", {{"path", "fifo"}}),
            "ERROR: read " + w.path("fifo") + ": not a regular file");
  EXPECT_EQ(w.run("read_file", {{"path", "dir"}}),
            "ERROR: read " + w.path("dir") + ": is a directory");
  EXPECT_EQ(w.run("read_file", {{"path", "missing"}}),
            "ERROR: open " + w.path("missing") + ": no such file or directory");
}

TEST(ReadFile, OddPathsGiveClearErrors) {
  ToolWorkspace w;
  w.allowed["write"] = true;
  fs::create_symlink("loop-b", w.path("loop-a"));
  fs::create_symlink("loop-a", w.path("loop-b"));
  std::string longName(300, 'n');
  std::string oddName = "new\nline \xff.txt";
  EXPECT_EQ(w.run("read_file", {{"path", "loop-a"}}),
            "ERROR: open " + w.path("loop-a") + ": too many levels of symbolic links");
  EXPECT_EQ(w.run("read_file", {{"path", longName}}),
            "ERROR: open " + w.path(longName) + ": file name too long");
  EXPECT_EQ(w.run("read_file", {{"path", "a\0b"s}}), "ERROR: path \"a\\x00b\" holds a NUL byte");
  EXPECT_EQ(w.run("write_file", {{"path", oddName}}, "odd"), "ok, wrote " + oddName);
  EXPECT_EQ(w.run("read_file", {{"path", oddName}}), "odd\n");
}

TEST(ListDir, NamesWithASlashForFoldersOnly) {
  ToolWorkspace w;
  fs::create_directories(w.path("d/b-dir"));
  fs::create_directory(w.path("empty"));
  writeFile(w.path("d/c.txt"), "");
  writeFile(w.path("d/B.txt"), "");
  fs::create_directory_symlink("b-dir", w.path("d/a-link"));
  EXPECT_EQ(w.run("list_dir", {{"path", "d"}}), "B.txt\na-link\nb-dir/\nc.txt\n");
  EXPECT_EQ(w.printed(), "\x1b[32m* list\x1b[0m d\n");
  EXPECT_EQ(w.run("list_dir", {{"path", "empty"}}), "");
  EXPECT_EQ(w.run("list_dir", {{"path", "d/c.txt"}}),
            "ERROR: open " + w.path("d/c.txt") + ": not a directory");
}

TEST(MakeDir, CreatesParentsAndNeverAsks) {
  ScopedUmask umask(022);
  ToolWorkspace w;
  EXPECT_EQ(w.run("make_dir", {{"path", "a/b/c"}}), "ok, created a/b/c");
  EXPECT_EQ(w.printed(), "\x1b[32m* mkdir\x1b[0m a/b/c\n");
  EXPECT_EQ(permissionBits(w.path("a/b/c")), 0755u);
  EXPECT_EQ(permissionBits(w.path("a")), 0755u);
  EXPECT_EQ(w.run("make_dir", {{"path", "a/b"}}), "ok, created a/b");
  writeFile(w.path("file"), "");
  EXPECT_EQ(w.run("make_dir", {{"path", "file"}}),
            "ERROR: mkdir " + w.path("file") + ": not a directory");
}

TEST(WriteFile, WritesTheBodyAndALineFeed) {
  ScopedUmask umask(022);
  ToolWorkspace w("y\ny\n");
  EXPECT_EQ(w.run("write_file", {{"path", "new/dir/f.txt"}}, "hello"), "ok, wrote new/dir/f.txt");
  EXPECT_EQ(w.printed(), "\x1b[33m* write\x1b[0m new/dir/f.txt \x1b[2m(5 bytes)\x1b[0m\n" +
                             std::string(kConsentPrompt));
  EXPECT_EQ(readFile(w.path("new/dir/f.txt")), "hello\n");
  EXPECT_EQ(permissionBits(w.path("new/dir/f.txt")), 0644u);
  EXPECT_EQ(permissionBits(w.path("new/dir")), 0755u);

  EXPECT_EQ(w.run("write_file", {{"path", "empty"}}, ""), "ok, wrote empty");
  EXPECT_EQ(readFile(w.path("empty")), "\n");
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
    fs::permissions(w.path(c.file), fs::perms(c.mode));
    if (!c.link.empty()) fs::create_symlink(c.file, w.path(c.link));
    const std::string& path = c.link.empty() ? c.file : c.link;
    EXPECT_EQ(w.run(c.tool, {{"path", path}}, c.body), c.result);
    EXPECT_EQ(fs::is_symlink(w.path(path)), !c.link.empty());
    EXPECT_EQ(readFile(w.path(c.file)), c.after);
    EXPECT_EQ(permissionBits(w.path(c.file)), c.mode);
  }
}

TEST(WriteFile, DeniedChangesNothing) {
  ToolWorkspace w("n\n");
  EXPECT_EQ(w.run("write_file", {{"path", "d/f"}}, "x"), "DENIED by user");
  EXPECT_FALSE(fs::exists(w.path("d")));
  // The input has ended: every further question is a no.
  EXPECT_EQ(w.run("write_file", {{"path", "f"}}, "x"), "DENIED by user");
  EXPECT_FALSE(fs::exists(w.path("f")));
}

TEST(WriteFile, NeverLandsOutsideOrWaitsOnAPipe) {
  TempDir outside;
  ToolWorkspace w;
  w.allowed["*"] = true;
  fs::create_symlink(outside.file("created"), w.path("dangling"));
  EXPECT_EQ(w.run("write_file", {{"path", "dangling"}}, "x"),
            "ERROR: path \"dangling\" is outside the workspace");
  EXPECT_FALSE(fs::exists(outside.file("created")));
  ASSERT_TRUE(testing::makeFifo(w.path("fifo")));
  EXPECT_EQ(w.run("write_file", {{"path", "fifo"}}, "x"),
            "ERROR: open " + w.path("fifo") + ": no such device or address");
  fs::create_directory(w.path("dir"));
  EXPECT_EQ(w.run("write_file", {{"path", "dir"}}, "x"),
            "ERROR: open " + w.path("dir") + ": is a directory");
}

TEST(EditFile, ReplacesExactlyOneOccurrence) {
  struct Case {
    std::string content;
    std::string body;
    std::string result;
    std::string after;  // the file afterwards
  };
  const std::string kOnce = "ok, edited f";
  const Case kCases[] = {
      {"aaa", "<old>aa</old><new>b</new>", kOnce, "ba"},
      {"x = 1\ny = 2\n", "<old>\ny = 2\n</old>\n<new>\ny = 3\n</new>", kOnce, "x = 1\ny = 3\n"},
      {"a\nx\nb", "<old>\n\nx\n\n</old><new>-</new>", kOnce, "a-b"},
      {"two two", "<old>two</old><new>one</new>",
       "ERROR: <old> text found 2 times, must be exactly 1", "two two"},
      {"abc", "<old>zzz</old><new>y</new>", "ERROR: <old> text found 0 times, must be exactly 1",
       "abc"},
      {"", "<old></old><new>fresh</new>", kOnce, "fresh"},
      {"h\xc3\xa9llo\xff", "<old></old><new>x</new>",
       "ERROR: <old> text found 7 times, must be exactly 1", "h\xc3\xa9llo\xff"},
      {"keep this, drop that", "<old>, drop that</old><new></new>", kOnce, "keep this"},
      {"a\r\nb\r\n", "<old>a\nb</old><new>c</new>",
       "ERROR: <old> text found 0 times, must be exactly 1", "a\r\nb\r\n"},
      {"a\0b\xfe"s, "<old>\0b\xfe</old><new>!</new>"s, kOnce, "a!"},
      {"abc", "<old>abc</old>", "ERROR: edit_file needs <old>..</old> and <new>..</new>", "abc"},
      {"abc", "<new>x</new><old>abc</old>", kOnce, "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(quote(c.body));
    ToolWorkspace w;
    w.allowed["write"] = true;
    writeFile(w.path("f"), c.content);
    EXPECT_EQ(w.run("edit_file", {{"path", "f"}}, c.body), c.result);
    EXPECT_EQ(readFile(w.path("f")), c.after);
  }
}

TEST(EditFile, AsksOnlyWhenTheEditCanBeMade) {
  ToolWorkspace w("n\n");
  writeFile(w.path("f"), "one one");
  EXPECT_EQ(w.run("edit_file", {{"path", "f"}}, "<old>one</old><new>two</new>"),
            "ERROR: <old> text found 2 times, must be exactly 1");
  EXPECT_EQ(w.printed(), "\x1b[33m* edit\x1b[0m f\n");
  EXPECT_EQ(w.run("edit_file", {{"path", "missing"}}, "<old>a</old><new>b</new>"),
            "ERROR: open " + w.path("missing") + ": no such file or directory");
  EXPECT_EQ(w.run("edit_file", {{"path", "f"}}, "<old>one one</old><new>two</new>"),
            "DENIED by user");
  EXPECT_EQ(w.printed(), "\x1b[33m* edit\x1b[0m f\n" + std::string(kConsentPrompt));
  EXPECT_EQ(readFile(w.path("f")), "one one");
}

TEST(DeletePath, RefusesTheWorkspaceRootBeforeAnyQuestion) {
  ToolWorkspace w;
  fs::create_directory(w.path("sub"));
  fs::create_directory_symlink(w.root(), w.path("root-link"));
  for (const std::string& path :
       std::vector<std::string>{"", ".", "sub/..", "./", w.root(), "root-link", "root-link/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(w.run("delete_path", {{"path", path}}),
              "ERROR: refusing to delete the workspace root");
    EXPECT_EQ(w.printed(), "\x1b[33m* delete\x1b[0m " + path + "\n");
  }
  EXPECT_TRUE(fs::exists(w.path("sub")));
}

TEST(DeletePath, RemovesTreesWithoutFollowingLinks) {
  TempDir outside;
  writeFile(outside.file("precious"), "x");
  ToolWorkspace w("y\na\n");
  fs::create_directories(w.path("tree/deep/er"));
  writeFile(w.path("tree/deep/er/f"), "x");
  fs::create_directory_symlink(outside.path(), w.path("tree/out"));
  fs::create_directory_symlink(outside.path(), w.path("tree/deep/out"));
  EXPECT_EQ(w.run("delete_path", {{"path", "tree"}}), "ok, deleted tree");
  EXPECT_EQ(w.printed(), "\x1b[33m* delete\x1b[0m tree\n" + std::string(kConsentPrompt));
  EXPECT_FALSE(fs::exists(w.path("tree")));
  EXPECT_EQ(readFile(outside.file("precious")), "x");

  EXPECT_EQ(w.run("delete_path", {{"path", "never/was"}}), "ok, deleted never/was");
  EXPECT_EQ(w.printed(), "\x1b[33m* delete\x1b[0m never/was\n" + std::string(kConsentPrompt));
  EXPECT_TRUE(w.allowed["delete"]);
}

TEST(DeletePath, DeniedKeepsTheFile) {
  ToolWorkspace w("no\n");
  writeFile(w.path("f"), "x");
  EXPECT_EQ(w.run("delete_path", {{"path", "f"}}), "DENIED by user");
  EXPECT_TRUE(fs::exists(w.path("f")));
}

TEST(MovePath, RenamesIntoNewFolders) {
  ToolWorkspace w("y\n");
  writeFile(w.path("a.txt"), "A");
  EXPECT_EQ(w.run("move_path", {{"path", "a.txt"}, {"to", "x/y/b.txt"}}),
            "ok, moved a.txt to x/y/b.txt");
  EXPECT_EQ(w.printed(),
            "\x1b[32m* move_path\x1b[0m a.txt -> x/y/b.txt\n" + std::string(kConsentPrompt));
  EXPECT_FALSE(fs::exists(w.path("a.txt")));
  EXPECT_EQ(readFile(w.path("x/y/b.txt")), "A");
  EXPECT_EQ(w.run("move_path", {{"path", "x"}, {"to", "z"}}), "DENIED by user");
  EXPECT_TRUE(fs::exists(w.path("x/y/b.txt")));
}

TEST(CopyPath, CopiesTreesMergingIntoExistingFolders) {
  ScopedUmask umask(022);
  ToolWorkspace w;
  w.allowed["write"] = true;
  fs::create_directories(w.path("src/sub"));
  writeFile(w.path("src/a.txt"), "A");
  writeFile(w.path("src/sub/run.sh"), "#!/bin/sh\n");
  fs::permissions(w.path("src/sub/run.sh"), fs::perms(0755));
  writeFile(w.path("target.txt"), "T");
  fs::create_symlink("../target.txt", w.path("src/link"));
  fs::create_directories(w.path("dst/old"));
  writeFile(w.path("dst/a.txt"), "overwritten");
  // A link in the destination is written through, to where it leads inside.
  fs::create_directories(w.path("elsewhere"));
  fs::create_directory_symlink("../elsewhere", w.path("dst/sub"));

  EXPECT_EQ(w.run("copy_path", {{"path", "src"}, {"to", "dst"}}), "ok, copied src to dst");
  EXPECT_EQ(readFile(w.path("dst/a.txt")), "A");
  EXPECT_EQ(readFile(w.path("elsewhere/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(permissionBits(w.path("elsewhere/run.sh")), 0755u);
  EXPECT_EQ(permissionBits(w.path("dst/a.txt")), 0644u);
  EXPECT_FALSE(fs::is_symlink(w.path("dst/link")));
  EXPECT_EQ(readFile(w.path("dst/link")), "T");
  EXPECT_TRUE(fs::exists(w.path("dst/old")));

  EXPECT_EQ(w.run("copy_path", {{"path", "target.txt"}, {"to", "new/t.txt"}}),
            "ok, copied target.txt to new/t.txt");
  EXPECT_EQ(readFile(w.path("new/t.txt")), "T");
  EXPECT_EQ(w.run("copy_path", {{"path", "target.txt"}, {"to", "target.txt"}}),
            "ok, copied target.txt to target.txt");
  EXPECT_EQ(readFile(w.path("target.txt")), "T");
  // A folder copied onto itself merges into itself: nothing changes.
  EXPECT_EQ(w.run("copy_path", {{"path", "src"}, {"to", "./src"}}), "ok, copied src to ./src");
  EXPECT_EQ(readFile(w.path("src/sub/run.sh")), "#!/bin/sh\n");
}

TEST(CopyPath, LinksOutsideLoopsAndCopiesIntoThemselvesEndWithAnError) {
  TempDir outside;
  writeFile(outside.file("secret"), "s");
  struct Case {
    std::string name;
    std::function<void(const ToolWorkspace&)> setUp;
    std::string from, to;
    std::string result;  // with WS standing for the workspace path
  };
  const Case kCases[] = {
      {"link leading outside",
       [&](const ToolWorkspace& w) { fs::create_symlink(outside.file("secret"), w.path("src/s")); },
       "src", "dst", "ERROR: copy WS/src/s: the link leads outside the workspace"},
      {"link back to a folder being copied",
       [](const ToolWorkspace& w) {
         fs::create_directories(w.path("src/a"));
         fs::create_directory_symlink("..", w.path("src/a/up"));
       },
       "src", "dst", "ERROR: copy WS/src/a/up: a link leads back to a folder being copied"},
      {"link to the folder above the destination",
       [](const ToolWorkspace& w) { fs::create_directory_symlink("..", w.path("src/up")); }, "src",
       "dst", "ERROR: cannot copy WS/src/up into itself"},
      {"destination inside the source", [](const ToolWorkspace&) {}, "src", "src/inner",
       "ERROR: cannot copy WS/src into itself"},
      {"destination through a link into the source",
       [](const ToolWorkspace& w) { fs::create_directory_symlink("src", w.path("alias")); }, "src",
       "alias/x", "ERROR: cannot copy WS/src into itself"},
      {"destination entry is a link leading outside",
       [&](const ToolWorkspace& w) {
         fs::create_directory(w.path("dst"));
         fs::create_symlink(outside.file("victim"), w.path("dst/f.txt"));
       },
       "src", "dst", "ERROR: copy to WS/dst/f.txt: the destination leads outside the workspace"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolWorkspace w;
    w.allowed["write"] = true;
    fs::create_directory(w.path("src"));
    writeFile(w.path("src/f.txt"), "F");
    c.setUp(w);
    std::string want = c.result;
    want.replace(want.find("WS"), 2, w.root());
    EXPECT_EQ(w.run("copy_path", {{"path", c.from}, {"to", c.to}}), want);
    EXPECT_FALSE(fs::exists(outside.file("victim")));
  }
}

TEST(UseSkill, IsHandedToTheSkills) {
  TempHome home;
  ToolWorkspace w;
  w.ctx.dataDir = home.dataDir();
  EXPECT_EQ(w.run("use_skill", {{"skill", "not-installed"}}),
            "ERROR: skill not installed: not-installed");
  EXPECT_EQ(w.printed(), "\x1b[32m* skill\x1b[0m not-installed\n");
}

}  // namespace
}  // namespace ostrel

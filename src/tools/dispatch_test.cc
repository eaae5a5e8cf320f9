/*
 * Runs each tool by name through a scratch ToolWorkspace and checks three things: the returned
 * text, what the latest run printed, and the files on disk. A ToolWorkspace built with text takes
 * it as the user's answers to consent questions. Tests that skip questions set entries of
 * `allowed` instead. The `\x1b[..m` pairs in expected lines are the colour put before the verb and
 * the reset after it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "support/terminal_text.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::kConsentPrompt;
using testing::readFile;
using testing::TempDir;
using testing::TempHome;
using testing::ToolWorkspace;
using testing::writeFile;

using Attr = std::map<std::string, std::string>;
using namespace std::string_literals;

// The model's texts show in the one-line visible form; the pattern is quoted.
TEST(ActionLine, EachToolsLine) {
  // h is a text full of terminal controls and v is the one-line visible form the action line shows
  // for it; later cases put both in every slot a model's text can fill.
  const std::string h(testing::kHostileText), v(testing::kHostileShown);
  struct Case {
    std::string name;
    Attr attr;
    std::string body;
    std::string want;
  };
  // Some cases here are edge cases. list_dir with no path has an empty detail but keeps the space
  // after the verb. "héllo" counts 6 because é is two bytes. run_command's body is trimmed before
  // showing. use_skill has no verb and gets no line. "Read_File" matches no tool, since names
  // compare exactly. The search pattern goes only through quote, which already escapes the quotes
  // and the line feed.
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
    // actionLine only formats the line; nothing runs, so no workspace is needed.
    EXPECT_EQ(tools::actionLine(c.name, c.attr, c.body), c.want);
  }
}

// A carriage return and an erase sequence cannot put a harmless command or path in front
// of the consent question in place of the real one.
TEST(RunTool, TheConsentQuestionFollowsTheWholeCommandOrPath) {
  // Unescaped, the carriage return and erase sequence would let "ls -la" overwrite "touch PWNED"
  // on screen. Shown escaped, the whole command stays in view before the answer "n" is read.
  ToolWorkspace w("n\n");
  EXPECT_EQ(w.run("run_command", {}, "touch PWNED\r\x1b[2Kls -la"), "DENIED by user");
  EXPECT_EQ(w.printed(), "\x1b[33m* run\x1b[0m \x1b[2m$ touch PWNED\\r\\x1b[2Kls -la\x1b[0m\n" +
                             std::string(kConsentPrompt));
  // The denial came before anything ran, so the file was never made.
  EXPECT_FALSE(fs::exists(w.path("PWNED")));
  // A path gets the same treatment as the command: every control byte in it is printed escaped,
  // ahead of the question.
  EXPECT_EQ(w.run("write_file", {{"path", ".bashrc\r\x1b[2K\x1b[8mnotes.txt"}}, "x"),
            "DENIED by user");
  EXPECT_EQ(w.printed(),
            "\x1b[33m* write\x1b[0m .bashrc\\r\\x1b[2K\\x1b[8mnotes.txt \x1b[2m(1 bytes)\x1b[0m\n" +
                std::string(kConsentPrompt));
}

// runTool returns before printing the action line when findTool finds nothing, and the empty name
// is no exception.
TEST(RunTool, UnknownToolsPrintNothing) {
  ToolWorkspace w;
  EXPECT_EQ(w.run("Read_File", {{"path", "x"}}), "ERROR: unknown tool Read_File");
  EXPECT_EQ(w.printed(), "");
  EXPECT_EQ(w.run("", {}), "ERROR: unknown tool ");
  EXPECT_EQ(w.printed(), "");
}

// The action line is printed before the tool locates its path, so even a path refused for lying
// outside is shown first.
TEST(RunTool, RefusedPathStillShowsTheActionLine) {
  ToolWorkspace w;
  EXPECT_EQ(w.run("read_file", {{"path", "../secret"}}),
            "ERROR: path \"../secret\" is outside the workspace");
  EXPECT_EQ(w.printed(), "\x1b[32m* read\x1b[0m ../secret\n");
  // "/etc/x", or "C:\etc\x" on Windows: the root of the workspace's own volume.
  const std::string root = w.root().substr(0, rootLength(w.root()));
  const std::string elsewhere = joinPath(joinPath(root, "etc"), "x");
  // Only the destination lies outside; it is refused before any question, and the message quotes
  // that path.
  EXPECT_EQ(w.run("move_path", {{"path", "a"}, {"to", elsewhere}}),
            "ERROR: path " + quote(elsewhere) + " is outside the workspace");
  EXPECT_EQ(w.printed(), "\x1b[32m* move_path\x1b[0m a -> " + elsewhere + "\n");
}

// The limit is 200000 bytes, so "exact" comes back whole and "over" is cut with a note of 2 bytes.
// NUL, 0xff and CR LF bytes pass through untouched.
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
  // The note counts the whole file: 20 << 20 = 20971520 bytes, minus the 200000 shown, leaves
  // 20771520.
  EXPECT_EQ(got, std::string(200000, 'z') + "\n...[truncated 20771520 bytes]");
}

TEST(ReadFile, ThingsThatAreNoRegularFileGiveErrors) {
  ToolWorkspace w;
  fs::create_directory(w.path("dir"));
  // A folder opens but fails when read, so its error names read; a missing file already fails at
  // open.
  EXPECT_EQ(w.run("read_file", {{"path", "dir"}}),
            "ERROR: read " + w.path("dir") + ": is a directory");
  EXPECT_EQ(w.run("read_file", {{"path", "missing"}}),
            "ERROR: open " + w.path("missing") + ": no such file or directory");
}

TEST(ListDir, NamesWithASlashForFoldersOnly) {
  ToolWorkspace w;
  if (!testing::linksCanBeMade(w.root())) GTEST_SKIP() << "symbolic links cannot be made here";
  fs::create_directories(w.path("d/b-dir"));
  fs::create_directory(w.path("empty"));
  writeFile(w.path("d/c.txt"), "");
  writeFile(w.path("d/B.txt"), "");
  fs::create_directory_symlink("b-dir", w.path("d/a-link"));
  // Names come sorted by bytes, so "B.txt" precedes "a-link". The link to a folder gets no slash,
  // because only an entry whose own type is a directory is marked.
  EXPECT_EQ(w.run("list_dir", {{"path", "d"}}), "B.txt\na-link\nb-dir/\nc.txt\n");
  EXPECT_EQ(w.printed(), "\x1b[32m* list\x1b[0m d\n");
  // An empty folder gives an empty listing with no line feed.
  EXPECT_EQ(w.run("list_dir", {{"path", "empty"}}), "");
  EXPECT_EQ(w.run("list_dir", {{"path", "d/c.txt"}}),
            "ERROR: open " + w.path("d/c.txt") + ": not a directory");
}

TEST(MakeDir, CreatesParentsAndNeverAsks) {
  ToolWorkspace w;
  EXPECT_EQ(w.run("make_dir", {{"path", "a/b/c"}}), "ok, created a/b/c");
  // No consent prompt follows the line; a folder that already exists is also fine, as the next
  // call shows.
  EXPECT_EQ(w.printed(), "\x1b[32m* mkdir\x1b[0m a/b/c\n");
  EXPECT_TRUE(fs::is_directory(w.path("a/b/c")));
  EXPECT_EQ(w.run("make_dir", {{"path", "a/b"}}), "ok, created a/b");
  writeFile(w.path("file"), "");
  EXPECT_EQ(w.run("make_dir", {{"path", "file"}}),
            "ERROR: mkdir " + w.path("file") + ": not a directory");
}

TEST(WriteFile, WritesTheBodyAndALineFeed) {
  // Two yes answers cover both writes. The action line counts the body's 5 bytes, and the file
  // then holds the body plus one line feed, so an empty body becomes "\n".
  ToolWorkspace w("y\ny\n");
  EXPECT_EQ(w.run("write_file", {{"path", "new/dir/f.txt"}}, "hello"), "ok, wrote new/dir/f.txt");
  EXPECT_EQ(w.printed(), "\x1b[33m* write\x1b[0m new/dir/f.txt \x1b[2m(5 bytes)\x1b[0m\n" +
                             std::string(kConsentPrompt));
  EXPECT_EQ(readFile(w.path("new/dir/f.txt")), "hello\n");

  EXPECT_EQ(w.run("write_file", {{"path", "empty"}}, ""), "ok, wrote empty");
  EXPECT_EQ(readFile(w.path("empty")), "\n");
}

TEST(WriteFile, DeniedChangesNothing) {
  ToolWorkspace w("n\n");
  EXPECT_EQ(w.run("write_file", {{"path", "d/f"}}, "x"), "DENIED by user");
  // The question comes before the folders are made, so a denial leaves not even "d".
  EXPECT_FALSE(fs::exists(w.path("d")));
  // The input has ended: every further question is a no.
  EXPECT_EQ(w.run("write_file", {{"path", "f"}}, "x"), "DENIED by user");
  EXPECT_FALSE(fs::exists(w.path("f")));
}

TEST(EditFile, ReplacesExactlyOneOccurrence) {
  struct Case {
    std::string content;
    std::string body;
    std::string result;
    std::string after;  // the file afterwards
  };
  const std::string kOnce = "ok, edited f";
  // The blocks drop one line feed after the opening tag and one before the closing tag. So
  // "<old>\n\nx\n\n</old>" looks for "\nx\n" and turns "a\nx\nb" into "a-b". Counts do not
  // overlap, so "aa" occurs once in "aaa". An empty <old> occurs once per character plus one. The
  // empty file has 1 occurrence, so "fresh" is inserted. "h\xc3\xa9llo\xff" decodes to 6
  // characters, giving 7 occurrences. CR LF is not matched by a bare line feed, and block order
  // does not matter.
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
    // Each case gets a fresh workspace, so no file carries over from the one before.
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
  if (!testing::linksCanBeMade(w.root())) GTEST_SKIP() << "symbolic links cannot be made here";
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
  // The second answer, "a", also leaves delete allowed, as the last check of this test shows.
  ToolWorkspace w("y\na\n");
  if (!testing::linksCanBeMade(w.root())) GTEST_SKIP() << "symbolic links cannot be made here";
  fs::create_directories(w.path("tree/deep/er"));
  writeFile(w.path("tree/deep/er/f"), "x");
  // Both links lead outside; removing the tree removes the links themselves, so the file they
  // point at survives.
  fs::create_directory_symlink(outside.path(), w.path("tree/out"));
  fs::create_directory_symlink(outside.path(), w.path("tree/deep/out"));
  EXPECT_EQ(w.run("delete_path", {{"path", "tree"}}), "ok, deleted tree");
  EXPECT_EQ(w.printed(), "\x1b[33m* delete\x1b[0m tree\n" + std::string(kConsentPrompt));
  EXPECT_FALSE(fs::exists(w.path("tree")));
  EXPECT_EQ(readFile(outside.file("precious")), "x");

  // A missing parent folder means nothing to delete and counts as success, though the question is
  // still asked first.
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
  // One yes covers the first move, whose missing folders x/y are made; the next move reads no
  // further answer and is denied.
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
  ToolWorkspace w;
  w.allowed["write"] = true;
  fs::create_directories(w.path("src/sub"));
  writeFile(w.path("src/a.txt"), "A");
  writeFile(w.path("src/sub/run.sh"), "#!/bin/sh\n");
  writeFile(w.path("target.txt"), "T");
  // Existing entries in the destination that the source lacks stay, while files it also holds are
  // overwritten.
  fs::create_directories(w.path("dst/old"));
  fs::create_directories(w.path("dst/sub"));
  writeFile(w.path("dst/a.txt"), "overwritten");
  writeFile(w.path("dst/sub/kept.txt"), "K");

  EXPECT_EQ(w.run("copy_path", {{"path", "src"}, {"to", "dst"}}), "ok, copied src to dst");
  EXPECT_EQ(readFile(w.path("dst/a.txt")), "A");
  EXPECT_EQ(readFile(w.path("dst/sub/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(readFile(w.path("dst/sub/kept.txt")), "K");
  EXPECT_TRUE(fs::exists(w.path("dst/old")));

  EXPECT_EQ(w.run("copy_path", {{"path", "target.txt"}, {"to", "new/t.txt"}}),
            "ok, copied target.txt to new/t.txt");
  EXPECT_EQ(readFile(w.path("new/t.txt")), "T");
  // A file or a folder copied onto itself succeeds and leaves its contents unchanged.
  EXPECT_EQ(w.run("copy_path", {{"path", "target.txt"}, {"to", "target.txt"}}),
            "ok, copied target.txt to target.txt");
  EXPECT_EQ(readFile(w.path("target.txt")), "T");
  // A folder copied onto itself merges into itself: nothing changes.
  EXPECT_EQ(w.run("copy_path", {{"path", "src"}, {"to", "./src"}}), "ok, copied src to ./src");
  EXPECT_EQ(readFile(w.path("src/sub/run.sh")), "#!/bin/sh\n");
}

TEST(CopyPath, LinksOutsideLoopsAndCopiesIntoThemselvesEndWithAnError) {
  TempDir outside;
  if (!testing::linksCanBeMade(outside.path()))
    GTEST_SKIP() << "symbolic links cannot be made here";
  writeFile(outside.file("secret"), "s");
  struct Case {
    std::string name;
    std::function<void(const ToolWorkspace&)> setUp;
    std::string from, to;
    std::string result;  // with WS standing for the workspace path
  };
  // A link out of the workspace is refused. So is a link back to a folder being copied, which
  // would loop. A link to the workspace, which holds dst, would copy a folder into itself, as
  // would a destination inside the source, whether written directly or reached through a link. A
  // destination file that is a link to outside is refused as well.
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
    // WS is swapped for the workspace root, which differs for every case.
    want.replace(want.find("WS"), 2, w.root());
    EXPECT_EQ(w.run("copy_path", {{"path", c.from}, {"to", c.to}}), want);
    // No case may create the file the outside link points at.
    EXPECT_FALSE(fs::exists(outside.file("victim")));
  }
}

TEST(UseSkill, IsHandedToTheSkills) {
  TempHome home;
  ToolWorkspace w;
  w.ctx.dataDir = home.dataDir();
  EXPECT_EQ(w.run("use_skill", {{"skill", "not-installed"}}),
            "ERROR: skill not installed: not-installed");
  // The action line comes from useSkill itself with the verb "skill", since its table entry has no
  // verb.
  EXPECT_EQ(w.printed(), "\x1b[32m* skill\x1b[0m not-installed\n");
}

}  // namespace
}  // namespace ostrel

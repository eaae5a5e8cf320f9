/*
 * Tests resolve, whereItLeads and confirm. ResolveTest builds a workspace and a separate outside
 * folder, with links that lead inside, lead outside, dangle or loop, and is skipped where links
 * cannot be made. The resolve cases form a table in which each path either resolves to an expected
 * full path or is refused with an exact message. The confirm tests type answers through PipeInput,
 * capture the prompt with CapturedOutput, and check what the allowed map remembers afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "support/pipe_input.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::kConsentPrompt;
using testing::PipeInput;
using testing::TempDir;

// A workspace with a folder, files, and links inside, outside, dangling and looping.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::linksCanBeMade(ws_.path())) GTEST_SKIP() << "symbolic links cannot be made here";
    fs::create_directory(ws_.file("sub"));
    testing::writeFile(ws_.file("file.txt"), "x");
    // A name that only starts with two dots must be kept as a name, not read as "..".
    testing::writeFile(ws_.file("..data"), "x");
    fs::create_directory(outside_.file("dir"));
    fs::create_directory_symlink("sub", ws_.file("inlink"));
    fs::create_directory_symlink(outside_.file("dir"), ws_.file("outlink"));
    fs::create_symlink("sub/not-yet", ws_.file("dangling-in"));
    fs::create_symlink(outside_.file("missing/file"), ws_.file("dangling-out"));
    // From ws/sub, two steps up reach the folder holding both temporary folders, so this relies on
    // ws and outside sharing a parent.
    fs::create_symlink("../../" + fs::path(outside_.path()).filename().string() + "/gone",
                       ws_.file("sub/dangling-up"));
    // Two links pointing at each other make a loop that realPath can never evaluate.
    fs::create_symlink("loop2", ws_.file("loop1"));
    fs::create_symlink("loop1", ws_.file("loop2"));
  }

  TempDir ws_;
  TempDir outside_;
};

TEST_F(ResolveTest, AcceptsPathsInsideAndRefusesPathsOutside) {
  // A 5000-character name does not have to exist, since a missing part is carried as text. 10000
  // "../" steps climb past any real depth, leaving the path at the root, which lies outside.
  std::string longName(5000, 'n');
  std::string manyUps;
  for (int i = 0; i < 10000; ++i) manyUps += "../";
  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error text when `refused`
    bool refused;
  };
  const std::string ws = ws_.path();
  // "/etc/passwd", or "C:\etc\passwd" on Windows.
  const std::string passwd = ws.substr(0, rootLength(ws)) + joinPath("etc", "passwd");
  // "dangling-in" and "loop1" are accepted as the link paths themselves: a loop stops after the
  // hop limit and is judged by its folder, while "sub/dangling-up" is refused because its target
  // text climbs out.
  const Case kCases[] = {
      {"", ws, false},
      {".", ws, false},
      {"./sub/", ws_.file("sub"), false},
      {"sub/../file.txt", ws_.file("file.txt"), false},
      {"..data", ws_.file("..data"), false},
      {"new/dir/file.txt", ws_.file("new/dir/file.txt"), false},
      {"inlink/x.txt", ws_.file("inlink/x.txt"), false},
      {ws + "//sub/./x", ws_.file("sub/x"), false},
      {"dangling-in", ws_.file("dangling-in"), false},
      {"loop1", ws_.file("loop1"), false},
      {"a\nb", ws_.file("a\nb"), false},
      {longName, ws_.file(longName), false},
      {"..", "path \"..\" is outside the workspace", true},
      {"../x", "path \"../x\" is outside the workspace", true},
      {"sub/../../x", "path \"sub/../../x\" is outside the workspace", true},
      {"outlink", "path \"outlink\" is outside the workspace", true},
      {"outlink/new/file", "path \"outlink/new/file\" is outside the workspace", true},
      {"dangling-out", "path \"dangling-out\" is outside the workspace", true},
      {"dangling-out/x", "path \"dangling-out/x\" is outside the workspace", true},
      {"sub/dangling-up", "path \"sub/dangling-up\" is outside the workspace", true},
      {passwd, "path " + quote(passwd) + " is outside the workspace", true},
      {"../a\nb\xff", "path \"../a\\nb\\xff\" is outside the workspace", true},
      {manyUps + "etc", "path \"" + manyUps + "etc\" is outside the workspace", true},
      {std::string("a\0b", 3), "path \"a\\x00b\" holds a NUL byte", true},
  };
  for (const Case& c : kCases) {
    // Only the first 60 characters are traced, so the long cases stay readable.
    SCOPED_TRACE(quote(c.path.substr(0, 60)));
    std::string resolved;
    Error err = resolve(ws, c.path, &resolved);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(resolved, c.want);
    }
  }
}

// The workspace is named by a link: the resolved path keeps that link's text, but the outside
// check still uses the real folder, so "outlink" is refused.
TEST_F(ResolveTest, WorkspaceReachedThroughALinkKeepsItsOwnPath) {
  TempDir other;
  std::string wsLink = other.file("ws");
  fs::create_directory_symlink(ws_.path(), wsLink);
  std::string resolved;
  ASSERT_TRUE(resolve(wsLink, "sub/x", &resolved).ok());
  EXPECT_EQ(resolved, other.file("ws/sub/x"));
  EXPECT_FALSE(resolve(wsLink, "outlink", &resolved).ok());
}

TEST(Resolve, MissingWorkspaceRefusesEveryPathWithItsError) {
  std::string gone;
  {
    TempDir dir;
    gone = dir.path();
  }
  std::string resolved;
  Error err = resolve(gone, "x", &resolved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "realpath " + gone + ": no such file or directory");
}

TEST_F(ResolveTest, WhereItLeadsFollowsDanglingLinks) {
  struct Case {
    std::string path;
    std::string real, rest;
  };
  // real is the deepest folder that exists, and rest is what remains below it. For
  // "dangling-out/x", "x" is set aside, the link leads to outside/missing/file, and two steps up
  // reach outside, giving the rest "missing/file/x".
  const Case kCases[] = {
      {ws_.file("sub"), ws_.file("sub"), ""},
      {ws_.file("new/dir/f"), ws_.path(), "new/dir/f"},
      {ws_.file("inlink/f"), ws_.file("sub"), "f"},
      {ws_.file("dangling-in"), ws_.file("sub"), "not-yet"},
      {ws_.file("dangling-out/x"), outside_.path(), "missing/file/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string real, rest;
    ASSERT_FALSE(tools::whereItLeads(c.path, &real, &rest));
    EXPECT_EQ(real, c.real);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Confirm, AnswersAndWhatTheyRemember) {
  struct Case {
    std::string input;  // what the user types; without a line feed the input then ends
    bool yes;
    bool remembered;
  };
  // Only "a", "y" and "yes" are accepted, whatever their case and the spaces around them; "always"
  // is refused; a "yes" with no line feed still counts; empty input refuses after the prompt has
  // been shown.
  const Case kCases[] = {
      {"y\n", true, false},   {"Y\n", true, false},       {"  yes \t\n", true, false},
      {"YeS\n", true, false}, {"yes", true, false},       {"a\n", true, true},
      {" A \n", true, true},  {"always\n", false, false}, {"n\n", false, false},
      {"no\n", false, false}, {"\n", false, false},       {"yess\n", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(quote(c.input));
    PipeInput input(c.input);
    CapturedOutput output;
    std::map<std::string, bool> allowed;
    EXPECT_EQ(confirm(allowed, input.reader(), "delete"), c.yes);
    EXPECT_EQ(output.text(), kConsentPrompt);
    // count is checked before operator[], because operator[] would insert the key.
    EXPECT_EQ(allowed.count("delete") == 1 && allowed["delete"], c.remembered);
    // The size check shows that no other entry is added, not even a false one for a refusal.
    EXPECT_EQ(allowed.size(), c.remembered ? 1u : 0u);
  }
}

TEST(Confirm, RememberedKindsAreNotAskedAgain) {
  PipeInput input("a\nn\nn\n");
  CapturedOutput output;
  std::map<std::string, bool> allowed;
  // The "a" answer is remembered, so the next "write" reads nothing and the first "n" goes to
  // "delete".
  EXPECT_TRUE(confirm(allowed, input.reader(), "write"));
  output.clear();
  EXPECT_TRUE(confirm(allowed, input.reader(), "write"));
  EXPECT_EQ(output.text(), "");
  // "always" for writing says nothing about deleting.
  EXPECT_FALSE(confirm(allowed, input.reader(), "delete"));
  EXPECT_EQ(output.text(), kConsentPrompt);

  output.clear();
  // An entry set to false does not skip the question: the prompt is shown and the remaining "n" is
  // read.
  allowed["run"] = false;
  EXPECT_FALSE(confirm(allowed, input.reader(), "run"));
  EXPECT_EQ(output.text(), kConsentPrompt);
}

TEST(Confirm, StarAllowsEveryKindWithoutAQuestion) {
  // The input is empty, so any question would have been refused.
  PipeInput input("");
  CapturedOutput output;
  std::map<std::string, bool> allowed{{"*", true}};
  for (const char* kind : {"write", "delete", "run"})
    EXPECT_TRUE(confirm(allowed, input.reader(), kind));
  EXPECT_EQ(output.text(), "");
}

}  // namespace
}  // namespace ostrel

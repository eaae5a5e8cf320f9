/*
 * Tests the skill functions against a FakeService and a temporary home. Each test queues scripted
 * answers on the skills route with push, calls install, the listing functions or useSkill, then
 * checks the stored files, the captured console text and the requests the service recorded. SetUp
 * starts the service and creates the skills folder before every test. The install helper always
 * sends the key "sk-key" and adds "//" to the service address.
 */
#include "skills/skills.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/config.h"
#include "support/fake_service.h"
#include "support/terminal_text.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::FakeService;
using testing::readFile;
using testing::Route;
using testing::Scripted;
using testing::writeFile;

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(svc_.start());
    skillsDir(home_.dataDir());
  }
  std::string file(const std::string& name) const { return home_.dataDir() + "/skills/" + name; }
  Error install(const std::string& typed) {
    return installSkill(home_.dataDir(), "sk-key", typed, svc_.baseURL() + "//");
  }

  testing::TempHome home_;
  FakeService svc_;
};

TEST_F(SkillsTest, NameRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The cases sit on the edges. 49 letters is the longest name accepted and 50 is one too many. A
  // leading "-" or "_", capitals, blanks, dots, slashes, a trailing line feed, an embedded NUL and
  // non-ASCII bytes are all refused.
  const Case kCases[] = {
      {"a", true},
      {"code-review", true},
      {"x_1", true},
      {"9lives", true},
      {std::string(49, 'a'), true},
      {std::string(50, 'a'), false},
      {"-a", false},
      {"_a", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},
      {"Abc", false},
      {"", false},
      {"a\n", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSkillName(c.name), c.ok);
  }
}

TEST_F(SkillsTest, InstallTrimsLowersAndStoresTextAndSummary) {
  Scripted answer = Scripted::text(200, "# Code review\nLook at the diff.\n");
  // The header name is sent in mixed case here and in lower case below, so the test expects the
  // header lookup to ignore case.
  answer.headers = {{"X-Skill-Summary", "Review\tcode   changes "}};
  svc_.push(Route::kSkills, answer);
  ASSERT_FALSE(install("  Code-Review "));
  ASSERT_EQ(svc_.requests().size(), 1u);
  EXPECT_EQ(svc_.requests()[0].method, "GET");
  EXPECT_EQ(svc_.requests()[0].target, "/v1/skills/code-review");
  EXPECT_EQ(svc_.requests()[0].header("x-api-key"), "sk-key");
  EXPECT_EQ(readFile(file("code-review.md")), "# Code review\nLook at the diff.\n");
  // oneLine folds the tab and the runs of blanks, and drops the trailing blank.
  EXPECT_EQ(readFile(file("code-review.summary")), "Review code changes");

  // A new version without a summary drops the old summary file.
  Scripted blank = Scripted::text(200, "\n## Second\n");
  // Only blanks, so the summary is empty and the old summary file must go. The summary then falls
  // back to the text's first meaningful line, "## Second" without its "#" marks.
  blank.headers = {{"x-skill-summary", "   "}};
  svc_.push(Route::kSkills, blank);
  ASSERT_FALSE(install("code-review"));
  EXPECT_FALSE(fs::exists(file("code-review.summary")));
  EXPECT_EQ(skillSummaryFor(home_.dataDir(), "code-review"), "Second");
}

TEST_F(SkillsTest, InstallFailures) {
  // The queued answers are used in order: the 404 serves "missing" and the 500 serves "busy". The
  // four refused names never take one.
  svc_.push(Route::kSkills, Scripted::text(404, "nope"));
  svc_.push(Route::kSkills, Scripted::text(500, "  overloaded \n"));
  struct Case {
    std::string typed;
    std::string error;
  };
  const Case kCases[] = {
      {"a.b", "invalid skill name \"a.b\""},
      {std::string(50, 'x'), "invalid skill name \"" + std::string(50, 'x') + "\""},
      {"a b", "invalid skill name \"a b\""},
      {std::string("a\0b", 3), "invalid skill name \"a\\x00b\""},
      {"missing", "skill \"missing\" not found"},
      {"busy", "HTTP 500: overloaded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    Error err = install(c.typed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
  // Only the two valid names made requests.
  EXPECT_EQ(svc_.requests().size(), 2u);  // no request for a name that is not allowed
  EXPECT_FALSE(fs::exists(file("missing.md")));

  // Relies on nothing answering at port 1 of the loopback address. The error names the address
  // without its trailing slash.
  Error err = installSkill(home_.dataDir(), "k", "x", "http://127.0.0.1:1/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("cannot reach http://127.0.0.1:1: ")) << err.message();
}

TEST_F(SkillsTest, DownloadIsCutAt200000Bytes) {
  Scripted big;
  // A 1 MiB body, far past the 200000-byte download limit. The install still succeeds and keeps
  // only the first 200000 bytes.
  big.body = {{std::string(1 << 20, 'x'), std::chrono::milliseconds(0), false, 10}};
  svc_.push(Route::kSkills, big);
  ASSERT_FALSE(install("big"));
  EXPECT_EQ(fs::file_size(file("big.md")), 200000u);
}

TEST_F(SkillsTest, SummariesAndThePromptSection) {
  EXPECT_EQ(skillsPrompt(home_.dataDir()), "");
  writeFile(file("b.md"), "# Build\n");
  // This file holds only blank and "#" lines, so no summary can be drawn from it.
  writeFile(file("a-b.md"), "  \n#\n###   \n");
  writeFile(file("a.md"), std::string(200, 'y'));
  writeFile(file("c.md"), "ignored");
  // A summary file takes precedence over c.md's own text and is cut to 300 bytes.
  writeFile(file("c.summary"), std::string(400, 's'));
  writeFile(file("notes.txt"), "not a skill");

  std::vector<SkillInfo> skills = installedSkills(home_.dataDir());
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.Name);
  // Sorted by name, so "a" comes before "a-b" even though "a-b.md" sorts before "a.md".
  // "notes.txt" is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-b", "b", "c"}));
  EXPECT_EQ(skills[0].Summary, std::string(140, 'y') + "\n...[truncated 60 bytes]");
  EXPECT_EQ(skills[1].Summary, "");
  EXPECT_EQ(skills[2].Summary, "Build");
  EXPECT_EQ(skills[3].Summary, std::string(300, 's') + "\n...[truncated 100 bytes]");

  // A heading line, then how to pick and load skills, then one line per skill.
  const std::string kHeading =
      "Installed skills follow, one per line: each skill's name and when to use it.\n";
  const std::string kInstructions =
      kHeading +
      "Before you start any task, compare it with these summaries. If a summary matches the "
      "task, load that skill first with <tool name=\"use_skill\" skill=\"NAME\"></tool>, read "
      "the whole skill, and follow its principles and instructions for the rest of the task. "
      "Load all the skills that match this task. If no summary matches, load none.\n";
  std::string prompt = skillsPrompt(home_.dataDir());
  std::size_t instructions = prompt.find("- a: ");
  // The first skill line starts right after the instructions, with nothing between them.
  ASSERT_EQ(instructions, kInstructions.size());
  std::string head = prompt.substr(0, kInstructions.size());
  // The heading is exactly the first line of the section.
  EXPECT_EQ(head.find('\n'), kHeading.size() - 1);
  EXPECT_EQ(head.back(), '\n');
  EXPECT_NE(head.find("<tool name=\"use_skill\" skill=\"NAME\"></tool>"), std::string::npos);
  EXPECT_EQ(head, kInstructions);
  // Each skill gives "- name: summary\n", the empty summary of a-b included. The section ends with
  // an extra line feed.
  EXPECT_EQ(
      prompt.substr(kInstructions.size()),
      "- a: " + skills[0].Summary + "\n- a-b: \n- b: Build\n- c: " + skills[3].Summary + "\n\n");
}

TEST_F(SkillsTest, UseSkill) {
  writeFile(file("code-review.md"), "Be kind.");
  writeFile(file("huge.md"), std::string(100001, 'h'));
  CapturedOutput captured;
  EXPECT_EQ(
      useSkill(home_.dataDir(), "code-review"),
      "Skill \"code-review\" loaded. Read all of it and apply its principles and instructions "
      "to the current task. Where it conflicts with your defaults, the skill wins.\n\nBe kind.");
  // The action line is a green "* skill" followed by the name.
  EXPECT_EQ(captured.text(), "\x1b[32m* skill\x1b[0m code-review\n");
  EXPECT_EQ(useSkill(home_.dataDir(), "Code-Review"), "ERROR: invalid skill name");
  EXPECT_EQ(useSkill(home_.dataDir(), ""), "ERROR: invalid skill name");
  // A path-like name is refused before any file is read.
  EXPECT_EQ(useSkill(home_.dataDir(), "../config"), "ERROR: invalid skill name");
  EXPECT_EQ(useSkill(home_.dataDir(), "absent"), "ERROR: skill not installed: absent");
  // One byte over the 100000-byte limit, so the result ends with the kept text and a one-byte
  // marker.
  EXPECT_TRUE(useSkill(home_.dataDir(), "huge")
                  .ends_with(std::string(100000, 'h') + "\n...[truncated 1 bytes]"));
}

// The name comes from the model: its line shows it escaped and on one line.
TEST_F(SkillsTest, UseSkillShowsAForeignNameEscaped) {
  CapturedOutput captured;
  // The appended "\nx" alone makes the name invalid. The line shows it escaped as "\\nx" after the
  // shown form, still on one line.
  EXPECT_EQ(useSkill(home_.dataDir(), std::string(testing::kHostileText) + "\nx"),
            "ERROR: invalid skill name");
  EXPECT_EQ(captured.text(),
            "\x1b[32m* skill\x1b[0m " + std::string(testing::kHostileShown) + "\\nx\n");
}

TEST_F(SkillsTest, UnusableSkillsFolder) {
  // A plain file where the folder should be: listing gives nothing, the prompt section is empty,
  // and installing returns an error because the text cannot be written.
  fs::remove_all(home_.dataDir() + "/skills");
  writeFile(home_.dataDir() + "/skills", "a file, not a folder");
  EXPECT_TRUE(installedSkills(home_.dataDir()).empty());
  EXPECT_EQ(skillsPrompt(home_.dataDir()), "");
  svc_.push(Route::kSkills, Scripted::text(200, "text"));
  EXPECT_TRUE(install("x"));
}

}  // namespace
}  // namespace ostrel

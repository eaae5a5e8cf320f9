/*
 * Runs real shell commands through the run_command tool in a temporary workspace and checks the
 * exact result text: output, the one ending line, truncation, the hidden service key, start
 * failures, deadlines and background processes. CommandWorkspace allows the "run" kind in advance
 * so no question is asked, and puts its deadline and wait delay into the tool settings that the
 * tool passes on with each request. processState asks through the same tool whether a process
 * named in a pid file still exists, reading its state from /proc. Each test that leaves a
 * background sleeper behind either kills it or waits for it to end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "support/test_env.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kConsentPrompt;
using testing::ToolWorkspace;

// Must stay byte for byte equal to the ending the tool appends when output is still held open
// after a clean exit, since results are compared whole.
const std::string kWaitDelayEnding =
    "\n(exit 0; a background process is still running and holding output \xe2\x80\x94 its later "
    "output is not captured)";

// A workspace where commands may run, with waits short enough for tests.
struct CommandWorkspace : ToolWorkspace {
  // The short wait delay keeps the test that leaves a background process holding the output from
  // stalling for long.
  explicit CommandWorkspace(std::chrono::milliseconds deadline = 20s,
                            std::chrono::milliseconds waitDelay = 300ms) {
    // With "run" allowed, confirm returns before reading any input, so these commands never
    // prompt.
    allowed["run"] = true;
    ctx.settings.commandDeadline = deadline;
    ctx.settings.waitDelay = waitDelay;
  }
  std::string command(const std::string& body) { return run("run_command", {}, body); }
};

TEST(RunCommand, AsksBeforeRunning) {
  // The input answers "n" to the first question and "y" to the second; the third call finds the
  // input ended, and a failed read counts as a refusal.
  ToolWorkspace w("n\ny\n");
  EXPECT_EQ(w.run("run_command", {}, "touch made"), "DENIED by user");
  // The tool prints its header line and then the prompt, and the command is not run.
  EXPECT_EQ(w.printed(),
            "\x1b[33m* run\x1b[0m \x1b[2m$ touch made\x1b[0m\n" + std::string(kConsentPrompt));
  EXPECT_FALSE(fs::exists(w.path("made")));
  // touch prints nothing, so only the clean ending remains.
  EXPECT_EQ(w.run("run_command", {}, "touch made"), "\n(exit 0)");
  EXPECT_TRUE(fs::exists(w.path("made")));
  // "rm -rf build" is outside the blocklist, whose rm shape needs a target of /, ~ or *, so it
  // reaches the question and is refused because the input is used up.
  EXPECT_EQ(w.run("run_command", {}, "rm -rf build"), "DENIED by user");
}

TEST(RunCommand, OutputAndEndings) {
  CommandWorkspace w;
  struct Case {
    std::string body;
    std::string want;  // with WS standing for the workspace path
  };
  // "read:1" shows the command's standard input gives end of input at once; the second "pwd" shows
  // that "cd /" in one run does not carry over to the next; "printf" shows the ending starts with
  // a line feed of its own.
  const Case kCases[] = {
      {"echo one; exit 3", "one\n\nERROR: exit status 3"},
      {"true", "\n(exit 0)"},
      {" \n\ttrue \n", "\n(exit 0)"},
      {"echo a; echo b >&2; echo c", "a\nb\nc\n\n(exit 0)"},
      {"echo a\necho b", "a\nb\n\n(exit 0)"},
      {"read line; echo read:$?", "read:1\n\n(exit 0)"},
      {"pwd", "WS\n\n(exit 0)"},
      {"cd / && pwd", "/\n\n(exit 0)"},
      {"pwd", "WS\n\n(exit 0)"},
      {"kill -9 $$", "\nERROR: signal: killed"},
      {"printf 'no line feed'", "no line feed\n(exit 0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string want = c.want;
    // Only the first "WS" is replaced, which is enough because each wanted text holds at most one.
    if (std::size_t at = want.find("WS"); at != std::string::npos) want.replace(at, 2, w.root());
    EXPECT_EQ(w.command(c.body), want);
  }
}

TEST(RunCommand, TheServiceKeyStaysWithTheProgram) {
  CommandWorkspace w;
  ::setenv("OSTREL_API_KEY", "secret", 1);
  ::setenv("OSTREL_TEST_OTHER", "kept", 1);
  // The "-unset" form expands to "unset" only when the variable is absent, so this shows the key
  // is removed from the environment, not just emptied, while other variables pass through.
  std::string got = w.command("echo key:${OSTREL_API_KEY-unset} other:$OSTREL_TEST_OTHER");
  ::unsetenv("OSTREL_API_KEY");
  ::unsetenv("OSTREL_TEST_OTHER");
  // The variables are unset before the check so that a failed expectation cannot leak them into
  // later tests.
  EXPECT_EQ(got, "key:unset other:kept\n\n(exit 0)");
}

TEST(RunCommand, LongOutputIsCutWithTheFullCount) {
  CommandWorkspace w;
  // 40000 bytes made, 30000 kept: the note counts the 10000 bytes dropped.
  EXPECT_EQ(w.command("head -c 40000 /dev/zero | tr '\\0' x"),
            std::string(30000, 'x') + "\n...[truncated 10000 bytes]\n(exit 0)");
  // Of 1000000000 bytes only 30000 are kept, yet the count keeps going: 1000000000 - 30000 =
  // 999970000.
  std::string huge = w.command("head -c 1000000000 /dev/zero");
  EXPECT_EQ(huge.size(), 30000 + std::string("\n...[truncated 999970000 bytes]\n(exit 0)").size());
  EXPECT_TRUE(huge.ends_with("\n...[truncated 999970000 bytes]\n(exit 0)"));
}

TEST(RunCommand, AMissingWorkspaceIsAStartFailure) {
  CommandWorkspace w;
  w.ctx.workspace = w.path("gone");
  // A workspace that does not exist fails before the command starts, so there is no output and the
  // failure text follows the leading line feed.
  EXPECT_EQ(w.command("true"), "\nERROR: chdir " + w.path("gone") + ": no such file or directory");
}

// The state of the process whose id is in the file, asked of the system through the tool
// itself: "ended" once it is gone or a zombie (waiting up to five seconds for that when
// `awaitEnd`), else "running".
std::string processState(CommandWorkspace& w, const std::string& pidFile, bool awaitEnd) {
  // 50 tries with 0.1 s sleeps give about five seconds; one try reads the state once.
  std::string tries = awaitEnd ? "50" : "1";
  return w.command(
      "pid=$(cat " + pidFile + "); for i in $(seq " + tries +
      "); do s=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null); "
      "if [ -z \"$s\" ] || [ \"$s\" = Z ]; then echo ended; exit 0; fi; sleep 0.1; done; "
      "echo running");
}

TEST(RunCommand, DeadlineKillsTheWholeProcessGroup) {
  // With a 500 ms deadline "echo started" has run, and the background sleeper ending too shows the
  // kill reaches more than the shell.
  CommandWorkspace w(500ms);
  EXPECT_EQ(w.command("echo started; sleep 30 & echo $! > bg.pid; sleep 30; echo never"),
            "started\n\nERROR: timed out after 500ms");
  EXPECT_EQ(processState(w, "bg.pid", true), "ended\n\n(exit 0)");
}

TEST(RunCommand, BackgroundProcessHoldingTheOutputKeepsRunning) {
  CommandWorkspace w;
  // The shell exits at once, but "sleep 30" still holds the output past the 300 ms wait delay.
  EXPECT_EQ(w.command("sleep 30 & echo $! > bg.pid; echo done"), "done\n" + kWaitDelayEnding);
  EXPECT_EQ(processState(w, "bg.pid", false), "running\n\n(exit 0)");
  // Kills the sleeper so it does not outlive the test.
  EXPECT_EQ(w.command("kill $(cat bg.pid)"), "\n(exit 0)");

  // A failed exit wins over the held-open ending, since commandResult gives that ending only when
  // there is no failure.
  EXPECT_EQ(w.command("sleep 30 & echo $! > bg.pid; exit 4"), "\nERROR: exit status 4");
  EXPECT_EQ(w.command("kill $(cat bg.pid)"), "\n(exit 0)");
}

}  // namespace
}  // namespace ostrel

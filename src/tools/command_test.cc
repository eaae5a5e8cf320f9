// The command tool's parts that run no command: the blocklist, the refusals before any
// question, and the result text.
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/tool_workspace.h"
#include "tools/internal.h"

namespace ostrel {
namespace {

using testing::kConsentPrompt;
using testing::ToolWorkspace;

// Must match the tool's held-open ending exactly, since results are compared whole.
const std::string kWaitDelayEnding =
    "\n(exit 0; a background process is still running and holding output \xe2\x80\x94 its later "
    "output is not captured)";

TEST(Blocklist, RefusesDestructiveShapesOnly) {
  // "rm -r *.o" is blocked because the trailing f is optional and the target is *; "\xff" is not
  // valid UTF-8, so only the byte reading can match across it.
  const char* const kBlocked[] = {
      "rm -rf /tmp/x",
      "RM -RF ~",
      "rm -r *.o",
      "format C:",
      "echo mkfs",
      ":(){ :|:& };:",
      "shutdown /s",
      "del /s /q C:\\temp",
      "reg delete HKCU\\Software\\x",
      "sudo reboot",
      "rm  -fr\t/",
      "del /s \xff C:\\x",
      "mkf\xc5\xbf /dev/x",  // the long s folds to "s"
      ("m\xe2\x84\xaa"
       "fs /dev/x"),  // the Kelvin sign folds to "k"
  };
  // Each case misses a part the blocklist needs: a target of /, ~ or *, an r flag, "reg delete",
  // "/s" with a drive path, or a word boundary after "shutdown".
  const char* const kAllowed[] = {
      "rm -rf build", "del /q file.txt", "echo shutdowns", "regedit", "rm -f /tmp/x", "ls ~",
  };
  for (const char* command : kBlocked) {
    // quote makes the invalid bytes and control characters readable in the trace.
    SCOPED_TRACE(quote(command));
    EXPECT_TRUE(tools::isBlocked(command));
  }
  for (const char* command : kAllowed) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(tools::isBlocked(command));
  }
}

TEST(RunCommand, BlockedCommandsAreRefusedBeforeAnyQuestion) {
  ToolWorkspace w;
  // Even with every kind allowed, the blocklist refuses first, and only the header is printed,
  // with no prompt.
  w.allowed["*"] = true;
  EXPECT_EQ(w.run("run_command", {}, "rm -rf ~"), "BLOCKED: command matches the safety blocklist");
  EXPECT_EQ(w.printed(), "\x1b[33m* run\x1b[0m \x1b[2m$ rm -rf ~\x1b[0m\n");
}

TEST(RunCommand, RefusesANulByteBeforeAsking) {
  ToolWorkspace w;
  // The explicit length of 8 keeps the NUL and the "b" after it in the string.
  EXPECT_EQ(w.run("run_command", {}, std::string("echo a\0b", 8)),
            "ERROR: the command holds a NUL byte");
  EXPECT_EQ(w.printed().find(kConsentPrompt), std::string::npos);
}

// The ending is chosen in a fixed order: interruption, deadline, output held open with no failure,
// failure, and otherwise a clean exit.
TEST(CommandResult, OneEndingByPriority) {
  struct Case {
    std::string name;
    platform::RunResult run;
    std::string want;
  };
  // outputBytes equals the output's size, so no case is cut; default ToolSettings gives the 120s
  // deadline shown in the expected text.
  auto result = [](std::string output, bool deadline, bool held, Error failure) {
    platform::RunResult r;
    r.outputBytes = output.size();
    r.output = std::move(output);
    r.deadlinePassed = deadline;
    r.outputHeldOpen = held;
    r.failure = std::move(failure);
    return r;
  };
  const Case kCases[] = {
      {"clean", result("out\n", false, false, Error()), "out\n\n(exit 0)"},
      {"deadline first", result("x", true, true, Error("signal: killed")),
       "x\nERROR: timed out after 120s"},
      {"held open after a clean exit", result("", false, true, Error()), kWaitDelayEnding},
      {"held open after a failure", result("", false, true, Error("exit status 2")),
       "\nERROR: exit status 2"},
      {"failure", result("", false, false, Error("fork/exec /bin/sh: permission denied")),
       "\nERROR: fork/exec /bin/sh: permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::commandResult(c.run, ToolSettings()), c.want);
  }
}

}  // namespace
}  // namespace ostrel

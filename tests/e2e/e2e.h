// What the end-to-end tests share: a temporary HOME and workspace, and a way to run the
// built program in them with scripted standard input.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_service.h"
#include "support/program.h"
#include "support/test_env.h"

namespace ostrel::testing {

inline constexpr std::string_view kInputPrompt = "\n\x1b[36m\x1b[1m> \x1b[0m";
// The input prompt as a terminal shows it, where the line editor draws it.
inline constexpr std::string_view kTerminalPrompt = "\x1b[36m\x1b[1m> ";
inline constexpr std::string_view kNoKeyNotice =
    "\x1b[33mNo API key set. Run /use <API-key> to set it.\x1b[0m\n";
inline constexpr std::string_view kTrustQuestion =
    "\x1b[33mDo you trust Ostrel in this workspace?\x1b[0m\n"
    "Ostrel will be able to read, write and run commands inside this folder only.\n"
    "Trust this folder? [y/N]: ";

class E2ETest : public ::testing::Test {
 protected:
  // Runs the program in the workspace with the temporary home as its home (HOME, and
  // USERPROFILE for Windows).
  ProgramResult run(const std::string& input, ProgramOptions options = {});

  // Marks the workspace as trusted in config.json, so that start-up asks nothing.
  void trustWorkspace(const std::string& apiKey = "");

  // The start-up text up to the workspace line: the banner and the workspace.
  std::string header() const;

  std::string configFile() const { return home_.file(".ostrel-code/config.json"); }
  std::string sessionsDir() const { return home_.file(".ostrel-code/sessions"); }

  TempDir home_;
  TempDir workspace_;
};

}  // namespace ostrel::testing

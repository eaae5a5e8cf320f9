// A workspace for tool tests: a temporary folder, the always-allow map, scripted answers
// to the consent question, and everything the tools print.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/pipe_input.h"
#include "support/test_env.h"
#include "tools/tools.h"

namespace ostrel::testing {

inline constexpr std::string_view kConsentPrompt =
    "\x1b[33m  Allow? \x1b[0m[y]es / [n]o / [a]lways this session: ";

class ToolWorkspace {
 public:
  // `answers` are the lines typed at the consent questions, in order; after them the
  // input ends.
  explicit ToolWorkspace(std::string answers = "")
      : input_(std::make_unique<PipeInput>(std::move(answers))) {
    ctx.workspace = dir_.path();
    ctx.allowed = &allowed;
    ctx.in = &input_->reader();
  }

  const std::string& root() const { return dir_.path(); }
  std::string path(std::string_view relative) const { return dir_.file(relative); }

  // Runs one tool call; `printed()` then holds what that call printed.
  std::string run(const std::string& name, const std::map<std::string, std::string>& attr,
                  const std::string& body = "") {
    output_.clear();
    return runTool(ctx, name, attr, body);
  }
  std::string printed() const { return output_.text(); }

  std::map<std::string, bool> allowed;
  ToolContext ctx;

 private:
  TempDir dir_;
  std::unique_ptr<PipeInput> input_;
  CapturedOutput output_;
};

}  // namespace ostrel::testing

// The command tool: one shell command line run in the workspace, after the safety
// blocklist and the user's consent, bounded by a deadline.
#include <re2/re2.h>

#include "base/pattern.h"
#include "base/text.h"
#include "tools/internal.h"

namespace ostrel::tools {
namespace {

constexpr char kBlocked[] = "BLOCKED: command matches the safety blocklist";
constexpr char kWaitDelayEnding[] =
    "\n(exit 0; a background process is still running and holding output \xe2\x80\x94 its later "
    "output is not captured)";

// The service key stays with the program: commands the model runs must not read it.
const char* const kHiddenVariables[] = {"OSTREL_API_KEY"};

// Destructive command shapes refused before anyone is asked.
constexpr std::string_view kBlockPattern =
    R"((?i)(rm\s+-[a-z]*r[a-z]*f?\s+(/|~|\*)|\bformat\s+[a-z]:|mkfs|:\(\)\s*\{|\bshutdown\b|\breboot\b|del\s+/[sq]\s.*[a-z]:\\|\breg\s+delete))";

// Byte by byte, bytes that are not valid UTF-8 cannot hide a match from "."; by
// characters, case folding also catches "mkfſ". A command is blocked when either
// reading matches.
const RE2& blockReBytes() {
  static const std::unique_ptr<RE2> re = compilePattern(kBlockPattern);
  return *re;
}

const RE2& blockReUtf8() {
  static const std::unique_ptr<RE2> re = compilePattern(kBlockPattern, PatternText::kUtf8);
  return *re;
}

}  // namespace

bool isBlocked(std::string_view command) {
  return RE2::PartialMatch(command, blockReBytes()) || RE2::PartialMatch(command, blockReUtf8());
}

std::string commandResult(const platform::RunResult& run, const ToolSettings& settings) {
  std::string text = run.output;
  if (run.outputBytes > kCommandOutputLimit) {
    text.resize(std::min(text.size(), kCommandOutputLimit));
    text += truncatedNote(run.outputBytes - kCommandOutputLimit);
  }
  if (run.interrupted) return text + "\nERROR: interrupted by the user";
  if (run.deadlinePassed)
    return text + "\nERROR: timed out after " + durationText(settings.commandDeadline);
  if (run.outputHeldOpen && !run.failure) return text + kWaitDelayEnding;
  if (run.failure) return text + "\nERROR: " + run.failure.message();
  return text + "\n(exit 0)";
}

std::string commandTool(ToolContext& ctx, const std::string& body) {
  std::string command(trimSpace(body));
  if (isBlocked(command)) return kBlocked;
  if (command.find('\0') != std::string::npos) return "ERROR: the command holds a NUL byte";
  if (!ask(ctx, "run")) return "DENIED by user";
  platform::RunRequest request;
  request.command = command;
  request.dir = ctx.workspace;
  request.hiddenEnv.assign(std::begin(kHiddenVariables), std::end(kHiddenVariables));
  request.deadline = ctx.settings.commandDeadline;
  request.waitDelay = ctx.settings.waitDelay;
  request.keepBytes = kCommandOutputLimit;
  request.interruptible = true;
  return commandResult(platform::runCommand(request), ctx.settings);
}

}  // namespace ostrel::tools

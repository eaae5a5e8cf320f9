// Start-up, the trust question, the input loop, and new sessions.
#include <chrono>
#include <thread>

#include "agent/turn.h"
#include "base/paths.h"
#include "base/text.h"
#include "console/console.h"
#include "console/line_reader.h"
#include "platform/console_mode.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "shell/shell.h"

namespace ostrel {
namespace {

constexpr std::string_view kInputPrompt = "\n\x1b[36m\x1b[1m> \x1b[0m";
constexpr std::string_view kQuitHint =
    "\n\x1b[2m  Press Ctrl-C again (or type /exit) to quit.\x1b[0m\n";

bool isTrusted(const Config& cfg, const std::string& workspace) {
  for (const auto& path : cfg.Trusted) {
    if (path == workspace) return true;
  }
  return false;
}

// Asks whether the user trusts the workspace and remembers a yes. Returns false on a
// refusal, after saying so.
bool askTrust(App& app) {
  outf("{}Do you trust Ostrel in this workspace?{}\n", color::kYellow, color::kReset);
  out("Ostrel will be able to read, write and run commands inside this folder only.\n");
  std::string answer;
  if (!app.in->readLine("Trust this folder? [y/N]: ", &answer) || asciiLower(answer) != "y") {
    out("Not trusted. Exiting.\n");
    return false;
  }
  app.cfg.Trusted.push_back(app.workspace);
  // Not reported: the question is simply asked again at the next start.
  (void)saveConfig(app.dataDir, app.cfg);
  return true;
}

// A Ctrl-C at the prompt. Returns true when the program is to end: a second Ctrl-C in a
// row, or a request to end.
bool promptInterrupted(bool interruptedBefore) {
  if (platform::endRequested()) return true;
  platform::clearInterrupt();
  if (interruptedBefore) return true;
  out(kQuitHint);
  return false;
}

void inputLoop(App& app) {
  std::string line;
  bool interruptedBefore = false;
  while (!platform::endRequested()) {
    if (!app.in->readLine(kInputPrompt, &line, LineReader::Remember::kRequest)) {
      if (!app.in->interrupted()) return;
      // Ctrl-C on a line with text only clears the line.
      if (app.in->clearedText() && !platform::endRequested()) {
        platform::clearInterrupt();
        interruptedBefore = false;
        continue;
      }
      if (promptInterrupted(interruptedBefore)) return;
      interruptedBefore = true;
      continue;
    }
    interruptedBefore = false;
    if (line.empty()) continue;
    if (line[0] == '/') {
      if (command(app, line)) return;
      continue;
    }
    if (app.cfg.APIKey.empty()) {
      errf("no API key. Run /use <API-key> first.");
      continue;
    }
    turn(app, line);
  }
}

}  // namespace

Session newSession(const std::string& dataDir, const std::string& workspace) {
  static std::string previousID;
  Session s;
  for (;;) {
    s.Created = Time::now();
    s.ID = sessionIDFor(s.Created);
    if (s.ID != previousID && claimSessionID(dataDir, &s)) break;
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - s.Created.nanos));
  }
  previousID = s.ID;
  s.Workspace = workspace;
  return s;
}

void runApp() {
  platform::enableANSI();
  platform::installSignalHandlers();
  // Whichever way the program ends, nothing its commands left running outlives it.
  struct EndCommands {
    ~EndCommands() { platform::endLeftoverCommands(); }
  } endCommands;
  std::optional<std::string> cwd = platform::currentDir();
  if (!cwd) {
    errf("cannot determine the current folder; start Ostrel Code in a folder that exists");
    return;
  }
  App app;
  app.workspace = *cwd;
  app.dataDir = findDataDir();
  sweepDataDir(app.dataDir);
  app.in->useTerminal(joinPath(app.dataDir, "history"));
  app.cfg = loadConfig(app.dataDir);
  printBanner();
  outf("  workspace: {}{}{}\n\n", color::kBold, app.workspace, color::kReset);
  if (!isTrusted(app.cfg, app.workspace) && !askTrust(app)) return;
  app.sess = newSession(app.dataDir, app.workspace);
  if (app.cfg.APIKey.empty()) {
    outf("{}No API key set. Run /use <API-key> to set it.{}\n", color::kYellow, color::kReset);
  }
  inputLoop(app);
}

}  // namespace ostrel

// The process-wide state of one run, and the operations of the console shell. Plain
// state: the subsystems below take the pieces they need, not the whole App.
#pragma once

#include <map>
#include <string>

#include "shell/console.h"
#include "state/config.h"
#include "state/session.h"

namespace ostrel {

struct App {
  Config cfg;             // the values in force, environment included
  Session sess;           // the current session
  std::string workspace;  // absolute path of the folder the program was started in
  // Permission kinds ("write", "delete", "run", "*" for all) that are always allowed.
  std::map<std::string, bool> allowed;
  LineReader* in = &stdinReader();
};

// A new session for the workspace, in memory only. Its identifier is the local time to
// the second; it never repeats an existing session file or the previous identifier made
// in this run, waiting for the next second instead.
Session newSession(const std::string& workspace);

// Start-up and the input loop, until the input ends or the user quits.
void runApp();

// Handles one slash-command line (trimmed, first character "/"). Returns true when the
// program is to end.
bool command(App& app, const std::string& line);

}  // namespace ostrel

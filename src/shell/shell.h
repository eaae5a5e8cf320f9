// The console shell, the top of the program: start-up, the trust question, the input loop
// and the slash commands. Main thread only.
#pragma once

#include <string>

#include "agent/app.h"

namespace ostrel {

// A new session for the workspace, in memory only. Its identifier is the local time to
// the second; it never repeats an existing session file or the previous identifier made
// in this run, waiting for the next second instead.
Session newSession(const std::string& dataDir, const std::string& workspace);

// Start-up and the input loop, until the input ends or the user quits.
void runApp();

// Handles one slash-command line (trimmed, first character "/"). Returns true when the
// program is to end.
bool command(App& app, const std::string& line);

}  // namespace ostrel

// The turn loop: everything the program does for one request line of the user.
#pragma once

#include <string>

#include "shell/app.h"

namespace ostrel {

// Runs one request: model calls, tool runs and the session save. Called only while a
// service key is set.
void turn(App& app, const std::string& line);

}  // namespace ostrel

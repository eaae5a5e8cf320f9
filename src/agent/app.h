// The process-wide state of one run. Plain state: the layers below the agent take the
// pieces they need, not the whole App.
#pragma once

#include <map>
#include <string>

#include "console/line_reader.h"
#include "state/config.h"
#include "state/session.h"

namespace ostrel {

struct App {
  Config cfg;             // the values in force, environment included
  Session sess;           // the current session
  std::string workspace;  // absolute path of the folder the program was started in
  std::string dataDir;    // the data folder, found once at start-up
  // Permission kinds ("write", "delete", "run", "*" for all) that are always allowed.
  std::map<std::string, bool> allowed;
  LineReader* in = &stdinReader();
};

}  // namespace ostrel

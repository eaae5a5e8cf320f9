// Runs a built program as a child process with a given folder, environment and standard
// input, and collects what it writes: the end-to-end tests drive the agent this way.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ProgramOptions {
  std::string cwd;
  // Variables to set (a value) or remove (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout{30000};
};

struct ProgramResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when killed by a signal or the time-out
  bool timedOut = false;
};

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options);

}  // namespace ostrel::testing

// Runs a built program as a child process with a given folder, environment and standard
// input, and collects what it writes: the end-to-end tests drive the agent this way.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Variables to set (a value) or remove (nothing) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with the changes made, as NAME=value texts.
std::vector<std::string> environmentWith(const EnvChanges& changes);

struct ProgramOptions {
  std::string cwd;
  EnvChanges env;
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

// How to start a child: argv[0] is the program (looked up on PATH when `searchPath`), the
// standard streams are the given descriptors (-1: /dev/null), `env` nullptr means this
// process's environment, and an empty `cwd` this process's folder.
struct ChildLaunch {
  std::vector<std::string> argv;
  bool searchPath = false;
  char** env = nullptr;
  std::string cwd;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};

// Starts the child; returns its process id, or -1 with errno set.
int spawnChild(const ChildLaunch& launch);

struct QuietRun {
  int exitStatus = -1;  // -1 when it could not start or was killed by a signal
  long maxRssKiB = 0;
};

// Starts the child with its output thrown away and waits for it.
QuietRun runQuietly(const ChildLaunch& launch);

}  // namespace ostrel::testing

// Running one command line through the platform's command interpreter ("/bin/sh -c" on
// POSIX systems, "cmd /C" on Windows) in a given folder, with no standard input and its
// output and error output gathered together, in order, into one buffer.
//
// The call blocks the calling thread until the run is over: at most the deadline plus the
// wait delay. It may use a helper thread of its own to wait for the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

struct RunRequest {
  std::string command;  // one command line, handed to the interpreter whole
  std::string dir;      // the working folder of the run
  // Environment variables of this process that the command does not get.
  std::vector<std::string> hiddenEnv;
  // When it passes, the command's whole process group is killed.
  std::chrono::milliseconds deadline{120000};
  // How long the output is still read after the command ended (or was killed) while
  // something it started keeps the output open.
  std::chrono::milliseconds waitDelay{3000};
  // Output beyond this many bytes is counted but not kept.
  std::size_t keepBytes = static_cast<std::size_t>(-1);
  // When set, an interruption (see signals.h) ends the run: the process group gets
  // SIGINT, and SIGKILL when it has not ended after `interruptGrace`.
  bool interruptible = false;
  std::chrono::milliseconds interruptGrace{2000};
};

struct RunResult {
  std::string output;           // the first keepBytes bytes written to either stream
  uint64_t outputBytes = 0;     // every byte the command wrote, kept or not
  bool deadlinePassed = false;  // the deadline had passed by the time the run was over
  // The command ended, but something it started still held the output open when the
  // wait delay ran out; that process goes on running and its later output is lost.
  bool outputHeldOpen = false;
  // The run was ended by an interruption.
  bool interrupted = false;
  // Empty when the command ran and exited with status 0; otherwise "exit status N",
  // "signal: killed" and the like, or why it could not be started.
  Error failure;
};

RunResult runCommand(const RunRequest& request);

// Kills every process the program's commands left running (those that held the output
// open after their command ended), so that none outlives the program. Called on the way
// out.
void endLeftoverCommands();

}  // namespace ostrel::platform

// Workspace tools: keeping every path inside the workspace, asking the user's consent, and
// carrying out the tool calls the model writes (file tools, search, the command tool,
// use_skill). Results are texts for the model, never error values: failures begin
// "ERROR: ", a refused question is "DENIED by user", a refused command "BLOCKED: ...".
//
// Called on the main thread only, one call at a time, while no spinner runs: the tools
// print their action lines and the consent question through `out`.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/error.h"
#include "console/line_reader.h"

namespace ostrel {

// Waits of the command tool and the bound on what one reply's calls send back; the
// defaults are the program's, tests lower them.
struct ToolSettings {
  std::chrono::milliseconds commandDeadline{120000};
  std::chrono::milliseconds waitDelay{3000};
  // Once the results of one reply's calls take this many bytes, its later calls are not
  // run, so that a reply of thousands of calls cannot build a request of hundreds of MB.
  std::size_t replyResultsLimit = 4 * 1024 * 1024;
};

struct ToolContext {
  std::string workspace;  // absolute path of the workspace
  std::string dataDir;    // the data folder, where the skills are
  // Permission kinds ("write", "delete", "run", "*" for all) that are always allowed.
  std::map<std::string, bool>* allowed = nullptr;
  LineReader* in = nullptr;  // the shared line reader for the consent question
  ToolSettings settings;
};

// Turns a path as a tool call wrote it into the absolute, cleaned path to act on, or
// refuses it when it leads outside the workspace, symbolic links taken into account.
Error resolve(const std::string& workspace, const std::string& path, std::string* resolved);

// Asks the consent question for a permission kind unless that kind (or "*") is always
// allowed; an "a" answer makes the kind always allowed. End of input answers no.
bool confirm(std::map<std::string, bool>& allowed, LineReader& in, const std::string& kind);

// Carries out one tool call and returns its result text for the model.
std::string runTool(ToolContext& ctx, const std::string& name,
                    const std::map<std::string, std::string>& attr, const std::string& body);

}  // namespace ostrel

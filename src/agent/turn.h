// The turn loop: everything the program does for one request line of the user — model
// calls under the spinner, the reply shown as it streams, tool calls carried out and their
// results sent back, up to 50 model calls, and the session saved. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/app.h"
#include "agent/parser.h"
#include "console/spinner.h"
#include "service/service.h"
#include "tools/tools.h"

namespace ostrel {

inline constexpr int kModelCallsPerTurn = 50;
inline constexpr std::size_t kResultCut = 30000;

// The waits of a turn; the program uses the defaults, tests shorten them.
struct TurnSettings {
  RequestTimings request;
  SpinnerSettings spinner;
  ToolSettings tools;
};

// Runs one request. Called only while a service key is set.
void turn(App& app, const std::string& line, const TurnSettings& settings = {});

// The dim statistics line printed after each model call.
std::string statsLine(int64_t upTokens, int64_t downTokens, double seconds, int64_t sessionTokens);

// The block that carries one tool's result (already cut) back to the model.
std::string toolResultBlock(const Call& call, std::string_view result);

// The red echo of a result that reports a failure ("ERROR", "BLOCKED" or "DENIED" at its
// start), or the empty text for any other result.
std::string failureEcho(std::string_view result);

}  // namespace ostrel

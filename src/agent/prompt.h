// Prompt assembly: what the model is sent for one model call — the session's messages,
// shortened while too long, with the system instructions, the workspace and the skills
// section in front of the first. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app.h"
#include "service/service.h"

namespace ostrel {

// The fixed system instructions; the workspace path follows their last line directly.
extern const std::string_view systemPrompt;

inline constexpr std::size_t kContextLimit = 800000;
inline constexpr int64_t kReplyCap = 64000;

// The messages to send: a copy of `msgs` with the second and third dropped, again and again,
// while their contents exceed the context limit and at least four remain; then the first
// message's content preceded by `preamble`. `msgs` must not be empty.
std::vector<Msg> assembleMessages(const std::vector<Msg>& msgs, std::string_view preamble);

// The token estimate of a list of messages: the sum of each content's estimate.
int64_t estimateMessages(const std::vector<Msg>& msgs);

struct CallResult {
  std::string text;      // the reply; when cancelled, the part that had arrived
  int64_t estimate = 0;  // tokens of what was sent, also on failure
  Error err;
  bool cancelled = false;  // cut short by the timings' cancellation
};

// One model call for the current session; the session's messages are not changed.
CallResult call(const App& app, const ChunkFn& onChunk, const RequestTimings& timings = {});

}  // namespace ostrel

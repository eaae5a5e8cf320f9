// The turn loop.
#include "agent/turn.h"

#include <chrono>

#include "agent/prompt.h"
#include "agent/render.h"
#include "base/text.h"
#include "console/console.h"
#include "platform/signals.h"

namespace ostrel {
namespace {

constexpr std::string_view kInterruptedMark = "[interrupted by the user]";
constexpr std::string_view kNotRun = "ERROR: not run: the user interrupted the turn";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Saves the session whenever something whole has been added to it, so that a crash or a
// kill loses at most the model call in flight. Only the first failure of a turn is shown.
class TurnSaver {
 public:
  explicit TurnSaver(App& app) : app_(app) {}
  void save() {
    Error err = saveSession(app_.dataDir, &app_.sess);
    if (!err || reported_) return;
    reported_ = true;
    errf("could not save session: {}", err.message());
  }

 private:
  App& app_;
  bool reported_ = false;
};

// Ends a turn the user interrupted. What arrived of the reply stays, marked, so that the
// model knows on the next turn; the session then ends with an assistant message, as after
// any finished turn.
void keepInterrupted(Session& s, std::string partialReply) {
  if (!partialReply.empty()) partialReply += "\n\n";
  partialReply += kInterruptedMark;
  s.Msgs.push_back(Msg{"assistant", std::move(partialReply)});
  outf("{}  interrupted; the conversation so far is kept.{}\n", color::kDim, color::kReset);
}

// Creates the session's server chat record when it has none; a failure is noted and the
// turn goes on, so the next turn tries again.
void ensureServerChat(App& app) {
  if (!app.sess.ChatID.empty()) return;
  ChatResult chat =
      createChat(app.cfg, app.sess.Title, std::chrono::seconds(30), &platform::interruptFlag());
  if (platform::interruptPending()) return;
  if (chat.err) {
    outf("{}  could not create a server chat for this session: {}{}\n", color::kDim,
         visible(chat.err.message()), color::kReset);
    return;
  }
  app.sess.ChatID = chat.id;
}

// The result of a call left out because the results before it already fill the limit:
// "8 MiB" for a whole number of mebibytes, else "1000 bytes".
std::string overLimitResult(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string size = limit >= kMiB && limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB)
                                                        : fmt::format("{} bytes", limit);
  return fmt::format(
      "ERROR: not run: the results of this reply already reach {}; ask for less per reply", size);
}

// Runs every call of a reply and joins their result blocks. Once the blocks reach the
// limit, the calls after them only get a block saying why they were not run.
std::string runCalls(App& app, const std::vector<Call>& calls, const ToolSettings& settings) {
  ToolContext ctx{app.workspace, app.dataDir, &app.allowed, app.in, settings};
  const std::string overLimit = overLimitResult(settings.replyResultsLimit);
  std::string results;
  for (const auto& c : calls) {
    if (platform::interruptPending()) {
      results += toolResultBlock(c, kNotRun);
      continue;
    }
    if (results.size() >= settings.replyResultsLimit) {
      results += toolResultBlock(c, overLimit);
      continue;
    }
    std::string result = runTool(ctx, c.Name, c.Attr, c.Body);
    out(failureEcho(result));
    results += toolResultBlock(c, truncate(result, kResultCut));
  }
  return results;
}

// One model call and its tools. Returns false when the turn ends with it.
bool modelCall(App& app, const TurnSettings& settings, TurnSaver& saver) {
  Session& s = app.sess;
  Spinner spinner("Thinking", estimateMessages(s.Msgs), settings.spinner);
  bool spinning = true;
  auto stopSpinner = [&] {
    if (!spinning) return;
    spinning = false;
    spinner.stop();
  };
  streamRender render;
  ChunkFn onChunk = [&](std::string_view chunk) {
    stopSpinner();
    render.Write(chunk);
  };
  auto start = std::chrono::steady_clock::now();
  RequestTimings timings = settings.request;
  timings.cancel = &platform::interruptFlag();
  CallResult reply = call(app, onChunk, timings);
  stopSpinner();
  render.Flush();

  if (reply.cancelled) {
    s.InTok += reply.estimate;
    s.OutTok += estimateTokens(reply.text);
    keepInterrupted(s, std::move(reply.text));
    return false;
  }
  if (reply.err) {
    // The message can hold the service's own error text.
    errf("{}", visible(reply.err.message()));
    if (!s.Msgs.empty() && s.Msgs.back().Role == "user") s.Msgs.pop_back();
    outf("{}  request failed; your last message was not kept.{}\n", color::kDim, color::kReset);
    return false;
  }
  int64_t down = estimateTokens(reply.text);
  s.InTok += reply.estimate;
  s.OutTok += down;
  s.Msgs.push_back(Msg{"assistant", reply.text});
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  out(statsLine(reply.estimate, down, elapsed.count(), s.InTok + s.OutTok));

  std::vector<Call> calls = parseCalls(reply.text);
  if (calls.empty()) return false;
  saver.save();
  s.Msgs.push_back(Msg{"user", runCalls(app, calls, settings.tools)});
  if (platform::interruptPending()) {
    keepInterrupted(s, "");
    return false;
  }
  saver.save();
  return true;
}

}  // namespace

std::string statsLine(int64_t upTokens, int64_t downTokens, double seconds, int64_t sessionTokens) {
  return fmt::format("{}  up ~{} - down ~{} - {:.1f}s - session ~{} total{}\n", color::kDim,
                     tok(upTokens), tok(downTokens), seconds, tok(sessionTokens), color::kReset);
}

std::string toolResultBlock(const Call& call, std::string_view result) {
  auto path = call.Attr.find("path");
  return fmt::format("<tool_result name={} path={}>\n{}\n</tool_result>\n", quote(call.Name),
                     quote(path == call.Attr.end() ? "" : path->second), result);
}

std::string failureEcho(std::string_view result) {
  if (!startsWith(result, "ERROR") && !startsWith(result, "BLOCKED") &&
      !startsWith(result, "DENIED"))
    return "";
  // A failure can quote file contents or a file name.
  return fmt::format("{}  {}{}\n", color::kRed, visible(result.substr(0, result.find('\n'))),
                     color::kReset);
}

void turn(App& app, const std::string& line, const TurnSettings& settings) {
  TurnSaver saver(app);
  app.sess.Msgs.push_back(Msg{"user", line});
  if (app.sess.Title.empty()) app.sess.Title = line;
  ensureServerChat(app);
  if (platform::interruptPending()) {
    keepInterrupted(app.sess, "");
  } else {
    for (int i = 0; i < kModelCallsPerTurn; ++i) {
      if (!modelCall(app, settings, saver)) break;
    }
  }
  saver.save();
  // The interruption has done its work: the next prompt starts afresh.
  platform::clearInterrupt();
}

}  // namespace ostrel

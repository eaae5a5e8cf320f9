// The cost of saving the session during a turn. The turn loop saves the session after every
// model call whose reply arrived and after every batch of tool results, not only at the end.
// This runs one turn of 50 model calls (49 replies with one list_dir call each, then a plain
// reply) on a session of about 20 MB of prior messages, against an in-process fake model
// service, and measures:
//   - the whole turn: wall time, CPU time of the main thread (the program's own work) and of
//     the whole process (which also holds the fake service's threads);
//   - the turn's work without any save: the same 50 calls and their tools driven through the
//     public pieces the turn loop uses (spinner, call, streamRender, parseCalls, runTool), on
//     the same session with the same scripted replies; the difference to the whole turn is
//     what its saves cost;
//   - the saves the turn makes, counted as new versions put in the session file's place
//     (inotify on the sessions folder), and saveSession of the turn's last session timed
//     alone, times that count, as a cross-check.
// The turn's work is measured directly rather than as the turn minus the saves timed alone:
// where the saves weigh much more than the rest, a few percent of noise in them would swamp
// it.
// The fake service answers at once, so the turn's own work here is the program's CPU work:
// for each of the 50 calls the token estimate of the 20 MB session, prompt assembly, JSON
// encoding of the request, sending it over loopback, receiving and parsing the reply and
// running the tool. With a real service the model's latency would come on top and the
// saves' share of the turn's wall time would be smaller.
//
//   turn_bench [rounds=1]
//
// A round takes about 20 to 40 s, nearly all of it in the turn's saves.
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/parser.h"
#include "agent/prompt.h"
#include "agent/render.h"
#include "agent/turn.h"
#include "base/text.h"
#include "console/console.h"
#include "console/spinner.h"
#include "state/session.h"
#include "support/fake_service.h"
#include "support/pipe_input.h"
#include "support/test_env.h"
#include "support/timing.h"
#include "tools/tools.h"

using ostrel::testing::median;
using ostrel::testing::Route;
using ostrel::testing::Scripted;

namespace {

constexpr std::size_t kPriorBytes = 20'000'000;  // message content before the turn
constexpr std::size_t kChunk = 20'000;           // code per read result and per write call
constexpr int kToolReplies = ostrel::kModelCallsPerTurn - 1;
constexpr char kLine[] = "check the folder until it looks right";
constexpr char kToolReply[] =
    "Let me look at the folder again.\n<tool name=\"list_dir\" path=\".\"></tool>\n";
constexpr char kLastReply[] = "Done: the folder holds the files I expected.";

// Milliseconds of a clock: wall (monotonic), this thread's CPU or the whole process's CPU.
double nowMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Times {
  double wall = 0, threadCpu = 0, processCpu = 0;

  Times& operator+=(const Times& o) {
    wall += o.wall;
    threadCpu += o.threadCpu;
    processCpu += o.processCpu;
    return *this;
  }
};

Times readClocks() {
  return {nowMs(CLOCK_MONOTONIC), nowMs(CLOCK_THREAD_CPUTIME_ID), nowMs(CLOCK_PROCESS_CPUTIME_ID)};
}

Times timesOf(const std::function<void()>& run) {
  Times start = readClocks();
  run();
  Times end = readClocks();
  return {end.wall - start.wall, end.threadCpu - start.threadCpu,
          end.processCpu - start.processCpu};
}

// A session as a long piece of work leaves it: a request, then rounds of a file read (its
// content in the result), a whole-file write of changed code and its result with some
// non-ASCII prose, and a closing summary. Roles alternate; the last message is the model's.
ostrel::Session priorSession(const std::string& workspace) {
  ostrel::Session s;
  s.ID = "20250314-092653";
  s.ChatID = "1";
  s.Workspace = workspace;
  s.Title = "refactor the parser";
  s.Created = ostrel::Time::now();
  const std::string code = ostrel::testing::sourceText(8 << 20);
  const std::string prose =
      "Die Änderung ist fertig — 変更は完了しました. The parser now keeps its state in one "
      "place and the tests pass. Grüße!\n";
  s.Msgs.push_back({"user", "refactor the parser and keep the tests passing"});
  std::size_t total = s.Msgs.back().Content.size();
  std::size_t at = 0;
  auto nextChunk = [&] {
    if (at + kChunk > code.size()) at = 0;
    std::string piece = code.substr(at, kChunk);
    at += kChunk;
    return piece;
  };
  for (int file = 0; total < kPriorBytes; ++file) {
    const std::string path = "src/part" + std::to_string(file % 97) + ".cc";
    std::vector<ostrel::Msg> round = {
        {"assistant",
         "Let me read it first.\n<tool name=\"read_file\" path=\"" + path + "\"></tool>"},
        {"user", "<tool_result name=\"read_file\" path=\"" + path + "\">\n" + nextChunk() +
                     "\n</tool_result>\n"},
        {"assistant", "Here is the tidied version.\n<tool name=\"write_file\" path=\"" + path +
                          "\">\n" + nextChunk() + "\n</tool>"},
        {"user", "<tool_result name=\"write_file\" path=\"" + path + "\">\nok, wrote " + path +
                     "\n</tool_result>\n" + prose},
    };
    for (auto& m : round) {
      total += m.Content.size();
      s.Msgs.push_back(std::move(m));
    }
  }
  s.Msgs.push_back({"assistant", "Done: the parser is refactored and the tests pass.\n" + prose});
  return s;
}

std::size_t contentBytes(const ostrel::Session& s) {
  std::size_t n = 0;
  for (const auto& m : s.Msgs) n += m.Content.size();
  return n;
}

// Counts the saves of a session file: every save renames a new version to the file's
// name. (Closes after writing would not do: a save may write the same spare file every
// time, and the system merges repeated events on one name.)
class SaveCounter {
 public:
  explicit SaveCounter(const std::string& file)
      : dir_(file.substr(0, file.rfind('/'))), name_(file.substr(file.rfind('/') + 1)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SaveCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // The saves since the last call; -1 without inotify.
  int take() {
    if (fd_ < 0) return -1;
    int count = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name_ == ev->name) ++count;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count;
  }

 private:
  std::string dir_;
  std::string name_;
  int fd_ = -1;
};

void pushReplies(ostrel::testing::FakeService& svc) {
  for (int i = 0; i < kToolReplies; ++i)
    svc.push(Route::kMessages, Scripted::text(200, kToolReply));
  svc.push(Route::kMessages, Scripted::text(200, std::string(kLastReply) + "\n"));
}

// The turn's work without its saves: the same steps as the turn loop for each model call
// (spinner, the call with its reply rendered as it streams, the statistics line, the tool
// calls run and their results added), on the same session. False when a call failed.
bool turnWithoutSaves(ostrel::App& app) {
  ostrel::Session& s = app.sess;
  s.Msgs.push_back({"user", kLine});
  for (int i = 0; i < ostrel::kModelCallsPerTurn; ++i) {
    ostrel::Spinner spinner("Thinking", ostrel::estimateMessages(s.Msgs));
    bool spinning = true;
    ostrel::streamRender render;
    ostrel::CallResult reply = ostrel::call(app, [&](std::string_view chunk) {
      if (spinning) spinner.stop();
      spinning = false;
      render.Write(chunk);
    });
    spinner.stop();
    render.Flush();
    if (reply.err) return false;
    int64_t down = ostrel::estimateTokens(reply.text);
    s.InTok += reply.estimate;
    s.OutTok += down;
    s.Msgs.push_back({"assistant", reply.text});
    ostrel::out(ostrel::statsLine(reply.estimate, down, 0.0, s.InTok + s.OutTok));
    std::vector<ostrel::Call> calls = ostrel::parseCalls(reply.text);
    if (calls.empty()) return true;
    ostrel::ToolContext ctx{app.workspace, app.dataDir, &app.allowed, app.in, {}};
    std::string results;
    for (const auto& c : calls) {
      std::string result = ostrel::runTool(ctx, c.Name, c.Attr, c.Body);
      ostrel::out(ostrel::failureEcho(result));
      results += ostrel::toolResultBlock(c, ostrel::truncate(result, ostrel::kResultCut));
    }
    s.Msgs.push_back({"user", std::move(results)});
  }
  return true;
}

struct Round {
  Times turn;
  Times withoutSaves;  // the turn's work run without saves
  int savesCounted = 0;
  bool ok = true;
};

// Whether the session holds what a turn of the scripted replies adds to `prior`.
bool wentAsScripted(const ostrel::Session& s, const ostrel::Session& prior) {
  return s.Msgs.size() == prior.Msgs.size() + 2 + 2 * kToolReplies &&
         s.Msgs.back().Content == kLastReply;
}

double pct(double part, double whole) { return whole > 0 ? 100 * part / whole : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  ostrel::setSink([](std::string_view) {});

  ostrel::testing::TempDir home;
  ostrel::testing::TempDir workspace;
  for (int i = 0; i < 20; ++i)
    ostrel::testing::writeFile(workspace.file("file" + std::to_string(i) + ".txt"), "text\n");
  ostrel::testing::writeFile(workspace.file("README.md"), "# project\n");

  ostrel::testing::FakeService svc;
  if (ostrel::Error err = svc.start()) {
    std::printf("turn_bench: the fake service did not start: %s\n", err.message().c_str());
    return 0;
  }
  ostrel::testing::PipeInput input("");

  ostrel::App app;
  app.cfg.BaseURL = svc.baseURL();
  app.cfg.APIKey = "bench";
  app.cfg.Trusted = {workspace.path()};
  app.workspace = workspace.path();
  app.dataDir = home.path() + "/.ostrel-code";
  app.allowed["*"] = true;
  app.in = &input.reader();

  // The session as it was before the turn, already stored, as when it was resumed.
  ostrel::Session prior = priorSession(workspace.path());
  if (ostrel::Error err = ostrel::saveSession(app.dataDir, &prior)) {
    std::printf("turn_bench: could not save the session: %s\n", err.message().c_str());
    return 0;
  }
  const std::size_t priorFileBytes = ostrel::encodeSession(prior).size();
  const std::string sessionFile = ostrel::sessPath(app.dataDir, prior.ID);
  SaveCounter counter(sessionFile);

  std::vector<Round> results;
  ostrel::Session last;
  for (int r = 0; r < rounds; ++r) {
    Round round;

    // The turn itself.
    app.sess = prior;
    pushReplies(svc);
    sync();  // each timed part starts without earlier writes in flight
    counter.take();
    round.turn = timesOf([&] { ostrel::turn(app, kLine); });
    round.savesCounted = counter.take();
    round.ok = wentAsScripted(app.sess, prior);
    last = app.sess;

    // The same work without the saves.
    app.sess = prior;
    pushReplies(svc);
    sync();
    bool done = false;
    round.withoutSaves = timesOf([&] { done = turnWithoutSaves(app); });
    round.ok = round.ok && done && wentAsScripted(app.sess, prior);
    results.push_back(round);
  }

  // saveSession alone on the turn's last session, each save after one more message as in a
  // turn, and a whole encoding of the session alone.
  constexpr int kSaves = 10;
  std::vector<double> saveWall, saveCpu, encodeWall;
  const std::size_t lastFileBytes = ostrel::encodeSession(last).size();
  sync();
  for (int i = 0; i < kSaves; ++i) {
    ostrel::Error err;
    last.Msgs.push_back(
        {"user", "<tool_result name=\"list_dir\" path=\".\">\na.txt\n</tool_result>\n"});
    Times t = timesOf([&] { err = ostrel::saveSession(app.dataDir, &last); });
    if (err) results[0].ok = false;
    saveWall.push_back(t.wall);
    saveCpu.push_back(t.threadCpu);
    std::string bytes;
    encodeWall.push_back(timesOf([&] { bytes = ostrel::encodeSession(last); }).wall);
  }

  auto med = [&](Times Round::*field) {
    std::vector<double> wall, cpu, proc;
    for (const Round& r : results) {
      wall.push_back((r.*field).wall);
      cpu.push_back((r.*field).threadCpu);
      proc.push_back((r.*field).processCpu);
    }
    return Times{median(wall), median(cpu), median(proc)};
  };
  const Times turn = med(&Round::turn);
  const Times own = med(&Round::withoutSaves);
  const Times saves{turn.wall - own.wall, turn.threadCpu - own.threadCpu,
                    turn.processCpu - own.processCpu};
  const int counted = results[0].savesCounted;
  const int saveCount = counted > 0 ? counted : 2 * kToolReplies + 1;
  const Times alone{median(saveWall) * saveCount, median(saveCpu) * saveCount, 0};
  const bool ok = std::all_of(results.begin(), results.end(), [](const Round& r) { return r.ok; });

  std::printf(
      "one turn of %d model calls (%d with one list_dir call, then a plain reply) on a session\n"
      "of %.1f MB of messages (%zu messages, %.1f MB file), fake service answering at once;\n"
      "%d round(s)%s%s\n",
      ostrel::kModelCallsPerTurn, kToolReplies, static_cast<double>(contentBytes(prior)) / 1e6,
      prior.Msgs.size(), static_cast<double>(priorFileBytes) / 1e6, rounds,
      rounds > 1 ? ", medians" : "", ok ? "" : "  [WARNING: a run did not go as scripted]");
  std::printf("  %-36s %9s %12s %15s\n", "", "wall ms", "CPU ms main", "CPU ms process");
  auto row = [](const char* name, const Times& t) {
    std::printf("  %-36s %9.0f %12.0f %15.0f\n", name, t.wall, t.threadCpu, t.processCpu);
  };
  row("whole turn", turn);
  row("the same work without saves", own);
  row("difference: the turn's saves", saves);
  std::printf("  %-36s %9.0f %12.0f %15s\n", "saveSession alone x saves (check)", alone.wall,
              alone.threadCpu, "");
  std::printf("  saves made by the turn: %d versions put in place%s; last file %.1f MB\n", counted,
              counted < 0 ? " (inotify unavailable, 99 assumed)" : "",
              static_cast<double>(lastFileBytes) / 1e6);
  const double save = median(saveWall), encode = median(encodeWall);
  std::printf(
      "  one save of one more message, median of %d: %.1f ms wall, %.1f ms CPU (a whole "
      "encoding of the session alone: %.0f ms = %.0f MB/s)\n",
      kSaves, save, median(saveCpu), encode, static_cast<double>(lastFileBytes) / 1e3 / encode);
  std::printf("  saves' share of the turn: %.1f%% of wall time, %.1f%% of main-thread CPU\n",
              pct(saves.wall, turn.wall), pct(saves.threadCpu, turn.threadCpu));
  std::printf(
      "  saves / the turn's own work: %.0f%% wall, %.0f%% main-thread CPU "
      "(target: saves <= 10%% of the turn's own work)\n",
      pct(saves.wall, own.wall), pct(saves.threadCpu, own.threadCpu));
  return 0;
}

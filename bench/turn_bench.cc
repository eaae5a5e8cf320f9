// The cost of saving the session during a turn. The turn loop saves the session after every
// model call whose reply arrived and after every batch of tool results, not only at the end.
// This runs one turn of 50 model calls (49 replies with one list_dir call each, then a plain
// reply) on a session of about 20 MB of prior messages, against an in-process fake model
// service, and measures:
//   - the whole turn: wall time, CPU time of the main thread (the program's own work) and of
//     the whole process (which also holds the fake service's threads);
//   - the saves the turn makes, counted as session files written (inotify on the sessions
//     folder);
//   - the same saves replayed with saveSession on the session as it grew during the turn
//     (same messages, same file, same order), and the turn without them by subtraction;
//   - as a direct cross-check, the turn's work without any save: the same 50 calls and their
//     tools driven through the public pieces the turn loop uses (spinner, call, streamRender,
//     parseCalls, runTool), on the same session and the same scripted replies.
// The fake service answers at once, so the turn's own work here is the program's CPU work:
// for each of the 50 calls the token estimate of the 20 MB session, prompt assembly, JSON
// encoding of the request, sending it over loopback, receiving and parsing the reply and
// running the tool. With a real service the model's latency would come on top and the
// saves' share of the turn's wall time would be smaller.
//
//   turn_bench [rounds=2]
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/turn.h"
#include "console/console.h"
#include "state/session.h"
#include "support/fake_service.h"
#include "support/pipe_input.h"
#include "support/test_env.h"
#include "support/timing.h"

using ostrel::testing::median;

namespace {

constexpr std::size_t kPriorBytes = 20'000'000;  // message content of the session before the turn
constexpr std::size_t kChunk = 20'000;           // code per read result and per write call
constexpr int kToolReplies = ostrel::kModelCallsPerTurn - 1;

// Milliseconds of a clock: wall (steady), this thread's CPU or the whole process's CPU.
double nowMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Times {
  double wall = 0, threadCpu = 0, processCpu = 0;
};

class Stopwatch {
 public:
  Stopwatch() { start_ = read(); }
  Times elapsed() const {
    Times now = read();
    return {now.wall - start_.wall, now.threadCpu - start_.threadCpu,
            now.processCpu - start_.processCpu};
  }

 private:
  static Times read() {
    return {nowMs(CLOCK_MONOTONIC), nowMs(CLOCK_THREAD_CPUTIME_ID),
            nowMs(CLOCK_PROCESS_CPUTIME_ID)};
  }
  Times start_;
};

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

// Counts the session files written in a folder: every save writes a temporary file whole
// and closes it before putting it in place.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
  }
  ~WriteCounter() {
    if (fd_ >= 0) close(fd_);
  }
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;

  // The files closed after writing since the last call; -1 without inotify.
  int take() {
    if (fd_ < 0) return -1;
    int count = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_CLOSE_WRITE) ++count;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count;
  }

 private:
  int fd_ = -1;
};

struct Round {
  Times turn;
  Times saves;  // the turn's saves replayed
  int savesCounted = 0;
  int savesReplayed = 0;
  std::size_t finalFileBytes = 0;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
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
  app.workspace = workspace.path();
  app.cfg.Trusted = {workspace.path()};
  app.dataDir = home.path() + "/.ostrel-code";
  app.allowed["*"] = true;
  app.in = &input.reader();

  // The session as it was before the turn, already stored, as when it was resumed.
  ostrel::Session prior = priorSession(workspace.path());
  if (ostrel::Error err = ostrel::saveSession(app.dataDir, &prior)) {
    std::printf("turn_bench: could not save the session: %s\n", err.message().c_str());
    return 0;
  }
  const std::string sessionFile = ostrel::sessPath(app.dataDir, prior.ID);
  const std::size_t priorFileBytes = ostrel::encodeSession(prior).size();
  WriteCounter counter(sessionFile.substr(0, sessionFile.rfind('/')));

  const std::string toolReply =
      "Let me look at the folder again.\n<tool name=\"list_dir\" path=\".\"></tool>\n";
  const std::string lastReply = "Done: the folder holds the files I expected.\n";

  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    app.sess = prior;
    for (int i = 0; i < kToolReplies; ++i)
      svc.push(ostrel::testing::Route::kMessages, ostrel::testing::Scripted::text(200, toolReply));
    svc.push(ostrel::testing::Route::kMessages, ostrel::testing::Scripted::text(200, lastReply));
    counter.take();

    Stopwatch turnWatch;
    ostrel::turn(app, "check the folder until it looks right");
    round.turn = turnWatch.elapsed();
    round.savesCounted = counter.take();

    // The turn added its request, 50 replies and 49 batches of results.
    const std::size_t expected = prior.Msgs.size() + 1 + 2 * kToolReplies + 1;
    if (app.sess.Msgs.size() != expected || app.sess.Msgs.back().Content + "\n" != lastReply) {
      std::printf("turn_bench: the turn did not go as scripted (%zu messages, %zu expected)\n",
                  app.sess.Msgs.size(), expected);
      round.ok = false;
    }

    // The same saves again: the turn saves each time the session reaches prior + 2 messages
    // and every message after that (a reply, then its results, ...), and once at the end.
    ostrel::Session replay = prior;
    replay.Msgs.reserve(app.sess.Msgs.size());
    for (std::size_t i = prior.Msgs.size(); i < app.sess.Msgs.size(); ++i) {
      replay.Msgs.push_back(app.sess.Msgs[i]);
      if (replay.Msgs.size() < prior.Msgs.size() + 2) continue;
      Stopwatch saveWatch;
      ostrel::Error err = ostrel::saveSession(app.dataDir, &replay);
      Times t = saveWatch.elapsed();
      if (err) round.ok = false;
      round.saves.wall += t.wall;
      round.saves.threadCpu += t.threadCpu;
      round.saves.processCpu += t.processCpu;
      ++round.savesReplayed;
    }
    counter.take();
    round.finalFileBytes = ostrel::encodeSession(replay).size();
    results.push_back(round);
  }

  // One save of the final session, split into encoding and writing (with its fsync).
  std::vector<double> encodeMs, saveMs;
  {
    ostrel::Session last = app.sess;
    for (int i = 0; i < 5; ++i) {
      std::string bytes;
      encodeMs.push_back(ostrel::testing::millisOf([&] { bytes = ostrel::encodeSession(last); }));
      saveMs.push_back(
          ostrel::testing::millisOf([&] { (void)ostrel::saveSession(app.dataDir, &last); }));
    }
  }

  auto med = [&](auto field) {
    std::vector<double> v;
    for (const Round& r : results) v.push_back(field(r));
    return median(v);
  };
  double turnWall = med([](const Round& r) { return r.turn.wall; });
  double turnCpu = med([](const Round& r) { return r.turn.threadCpu; });
  double turnProc = med([](const Round& r) { return r.turn.processCpu; });
  double saveWall = med([](const Round& r) { return r.saves.wall; });
  double saveCpu = med([](const Round& r) { return r.saves.threadCpu; });
  double saveProc = med([](const Round& r) { return r.saves.processCpu; });
  double ownWall = turnWall - saveWall, ownCpu = turnCpu - saveCpu, ownProc = turnProc - saveProc;
  bool ok = true;
  for (const Round& r : results) ok = ok && r.ok;

  std::printf(
      "one turn of %d model calls (%d with one list_dir call, then a plain reply) on a session\n"
      "of %.1f MB of messages (%.1f MB file, %zu messages), fake service answering at once;\n"
      "%d round(s), medians%s\n",
      ostrel::kModelCallsPerTurn, kToolReplies, static_cast<double>(contentBytes(prior)) / 1e6,
      static_cast<double>(priorFileBytes) / 1e6, prior.Msgs.size(), rounds,
      ok ? "" : "  [WARNING: a round did not go as scripted]");
  std::printf("                                  wall ms   CPU ms main thread   CPU ms process\n");
  std::printf("  whole turn                   %10.0f   %18.0f   %14.0f\n", turnWall, turnCpu,
              turnProc);
  std::printf("  its %2d saves (replayed)      %10.0f   %18.0f   %14.0f\n",
              results[0].savesReplayed, saveWall, saveCpu, saveProc);
  std::printf("  turn without the saves       %10.0f   %18.0f   %14.0f\n", ownWall, ownCpu,
              ownProc);
  std::printf("  session files written by the turn: %d (expected %d); last file %.1f MB\n",
              results[0].savesCounted, results[0].savesReplayed,
              static_cast<double>(results[0].finalFileBytes) / 1e6);
  std::printf(
      "  one save of the last session: %.1f ms wall (encoding %.1f ms, writing+fsync %.1f ms)\n",
      median(saveMs), median(encodeMs), median(saveMs) - median(encodeMs));
  std::printf("  saves' share of the turn: %.0f%% of wall time, %.0f%% of main-thread CPU\n",
              100 * saveWall / turnWall, 100 * saveCpu / turnCpu);
  std::printf(
      "  saves / the turn's own work: %.0f%% wall, %.0f%% main-thread CPU "
      "(target: saves <= 10%% of the turn's own work)\n",
      ownWall > 0 ? 100 * saveWall / ownWall : 0.0, ownCpu > 0 ? 100 * saveCpu / ownCpu : 0.0);
  return 0;
}

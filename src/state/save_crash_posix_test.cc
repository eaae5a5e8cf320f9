// Proves that a session save cut short by SIGKILL at any moment never damages the session
// file: it always loads and holds one whole version, the one before the save or the one
// after it. What the killed process leaves behind are temporary files only, and the
// start-up sweep removes every one of them once they are old enough.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/session.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Rounds run: at least the first number, and on past it, up to the second, only while no
// child's save has landed yet or no kill has yet come in the middle of a write (a kill
// while the session is being encoded leaves no file).
constexpr int kRounds = 30;
constexpr int kMaxRounds = 90;
constexpr std::size_t kMessages = 64;
constexpr std::size_t kMessageBytes = 32 * 1024;  // 64 of them make a file of about 2 MB
// Kills come after a delay drawn between these bounds and about two and a half times what
// one save takes on this machine at the moment: a few to tens of milliseconds on an idle
// one, more on a busy one, where a fixed delay would end every child before its first
// save is written.
constexpr std::chrono::microseconds kMinKillDelay{1'000};
constexpr std::chrono::microseconds kMaxKillDelay{300'000};

// A session of about 2 MB whose every message depends on `tag`, so that any mix of two
// versions, or a cut one, differs from both. Mostly plain text, which the file takes as
// it is, so that a save spends its time writing rather than encoding; one character per
// message still has to be escaped.
Session bigSession(char tag) {
  Session s;
  s.ID = "20250314-092653";
  s.Workspace = "/home/u/proj";
  s.Title = std::string("version ") + tag;
  s.Created = Time::now();
  s.InTok = tag;
  s.OutTok = tag * 2;
  const std::string piece = std::string("the quick brown fox jumps over the lazy dog ") + tag + ' ';
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string content = std::to_string(i) + ":\"";
    while (content.size() < kMessageBytes) content += piece;
    s.Msgs.push_back({i % 2 == 0 ? "user" : "assistant", std::move(content)});
  }
  return s;
}

// Whether a session read back is `want` exactly, but for the save time, which every save
// sets anew.
bool sameContent(const Session& got, const Session& want) {
  if (got.ID != want.ID || got.ChatID != want.ChatID || got.Workspace != want.Workspace ||
      got.Title != want.Title || got.InTok != want.InTok || got.OutTok != want.OutTok ||
      got.Created.unixSeconds != want.Created.unixSeconds ||
      got.Created.nanos != want.Created.nanos ||
      got.Created.offsetSeconds != want.Created.offsetSeconds ||
      got.Msgs.size() != want.Msgs.size())
    return false;
  for (std::size_t i = 0; i < got.Msgs.size(); ++i) {
    if (got.Msgs[i].Role != want.Msgs[i].Role || got.Msgs[i].Content != want.Msgs[i].Content)
      return false;
  }
  return true;
}

std::vector<std::string> temporaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

// Saves B and A in turn until killed, after telling the parent through `ready` that the
// saves begin, so that the kill's delay counts from the first save rather than from the
// fork. Runs in the forked child: no test macros, and never back into the test runner.
// The deadline only ends a child whose parent died before killing it.
[[noreturn]] void saveUntilKilled(const std::string& dataRoot, Session* a, Session* b, int ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const char byte = 1;
  // A failed write shows as an empty read in the parent, which reports it.
  (void)!::write(ready, &byte, 1);
  ::close(ready);
  for (bool useB = true; std::chrono::steady_clock::now() < deadline; useB = !useB)
    (void)saveSession(dataRoot, useB ? b : a);
  ::_exit(0);
}

TEST(KillDuringSave, FileStaysWholeAndSweepClearsLeftovers) {
  TempHome home;
  const std::string dataRoot = dataDir(home.dataDir());
  const std::string sessions = dataRoot + "/sessions";
  Session a = bigSession('A');
  Session b = bigSession('B');
  ASSERT_FALSE(sameContent(a, b));

  // The first save creates the file, and marks the session stored; the children's saves
  // then replace it. B is stored-marked too, as the same session saved again would be.
  // The second save, a replacing one like the children's, is timed.
  ASSERT_TRUE(saveSession(dataRoot, &a).ok());
  b.stored = true;
  // Forgetting what was written makes the timed save write the whole file again, as the
  // children's do, instead of finding nothing new.
  a.saved.reset();
  const auto saveStarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(saveSession(dataRoot, &a).ok());
  const auto saveTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - saveStarted);
  const auto maxDelay = std::clamp(saveTime * 5 / 2, kMinKillDelay * 10, kMaxKillDelay);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", one save " + std::to_string(saveTime.count()) +
               " us");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delayMicros(kMinKillDelay.count(), maxDelay.count());

  int seenB = 0;
  int roundsWithLeftovers = 0;
  for (int round = 0;
       round < kRounds || ((seenB == 0 || roundsWithLeftovers == 0) && round < kMaxRounds);
       ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
      ::close(pipeFds[0]);
      saveUntilKilled(dataRoot, &a, &b, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    char byte = 0;
    ssize_t got = ::read(pipeFds[0], &byte, 1);
    ::close(pipeFds[0]);
    ::usleep(static_cast<useconds_t>(delayMicros(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "the child never began saving";
    // Killed at work, not ended on its own: otherwise this round tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Session back;
    Error err = loadSession(dataRoot, a.ID, &back);
    ASSERT_TRUE(err.ok()) << err.message();
    const bool isB = sameContent(back, b);
    ASSERT_TRUE(isB || sameContent(back, a)) << "the session file holds neither version";
    if (isB) ++seenB;

    std::vector<std::string> leftovers = temporaryFiles(sessions);
    if (!leftovers.empty()) ++roundsWithLeftovers;
    // Aged past the sweep's threshold: a fresh one could be another instance's save in
    // progress, which the sweep rightly spares.
    const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& path : leftovers) fs::last_write_time(path, anHourAgo);
    sweepDataDir(dataRoot);
    ASSERT_EQ(temporaryFiles(sessions), std::vector<std::string>{})
        << "the sweep left temporary files";
    // The sweep only removes files: the session file still being there is all it can harm.
    ASSERT_TRUE(fs::exists(sessPath(dataRoot, a.ID))) << "the sweep removed the session";
  }
  // Some children's saves landed and some kills came in the middle of one; without both
  // the rounds above would prove less than they claim.
  EXPECT_GT(seenB, 0);
  EXPECT_GT(roundsWithLeftovers, 0);
  RecordProperty("rounds_showing_b", seenB);
  RecordProperty("rounds_leaving_temporary_files", roundsWithLeftovers);
}

}  // namespace
}  // namespace ostrel

#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/signals.h"
#include "support/test_env.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// Whether any process other than a zombie lives in the session.
bool sessionAliveNow(int sid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != 'Z') return true;
  }
  return false;
}

// Whether the session still has a living process after a moment: a process killed a
// moment ago may still be on its way out.
bool sessionAlive(int sid) {
  for (int i = 0; i < 200; ++i) {
    if (!sessionAliveNow(sid)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Interrupts once the command has written its process id, as a Ctrl-C would.
class Interrupter {
 public:
  explicit Interrupter(std::string pidFile)
      : thread_([this, pidFile] {
          for (int i = 0; i < 500 && pid_ == 0; ++i) {
            std::ifstream(pidFile) >> pid_;
            std::this_thread::sleep_for(10ms);
          }
          raiseInterrupt();
        }) {}
  ~Interrupter() {
    if (thread_.joinable()) thread_.join();
  }
  int pid() {
    if (thread_.joinable()) thread_.join();
    return pid_;
  }

 private:
  int pid_ = 0;
  std::thread thread_;
};

TEST(RunCommand, AnInterruptionEndsTheWholeGroup) {
  installSignalHandlers();
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* command;
  };
  // The second ignores SIGINT the way a background job of a shell script does.
  const Case kCases[] = {
      {"foreground", "echo $$ > pid; echo started; sleep 31; echo never"},
      {"ignoring", "echo $$ > pid; echo started; trap '' INT; sleep 31 & sleep 32; echo never"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("pid"));
    RunRequest req;
    req.command = c.command;
    req.dir = dir.path();
    req.interruptible = true;
    req.interruptGrace = 300ms;
    Interrupter interrupter(dir.file("pid"));
    RunResult r = runCommand(req);
    int sid = interrupter.pid();
    clearInterrupt();
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_FALSE(r.outputHeldOpen);
    ASSERT_NE(sid, 0);
    EXPECT_FALSE(sessionAlive(sid));
  }
}

}  // namespace
}  // namespace ostrel::platform

// The pseudo-terminal helper itself, against small shell programs: what the child sees,
// keys through the line discipline, signals, modes left behind and processes left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/pty_program.h"
#include "support/test_env.h"

namespace ostrel::testing {
namespace {

using std::chrono::milliseconds;
using Args = std::vector<std::string>;

constexpr milliseconds kWait{10000};

int openDescriptors() {
  auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(fds, std::filesystem::directory_iterator()));
}

TEST(PtyProgram, ChildRunsOnAFixedTerminalInItsFolderAndEnvironment) {
  TempDir dir;
  int before = openDescriptors();
  auto p = std::make_unique<PtyProgram>(
      "/bin/sh",
      Args{"-c",
           "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all-terminal; stty size;"
           " echo \"term=$TERM foo=$FOO gone=${HOME-unset}\"; pwd"},
      dir.path(), PtyProgram::Env{{"FOO", "bar"}, {"HOME", std::nullopt}});
  EXPECT_EQ(p->waitExit(kWait), 0);
  EXPECT_FALSE(p->killedBySignal());
  // Output post-processing turns each "\n" into "\r\n".
  EXPECT_EQ(p->output(), "all-terminal\r\n24 80\r\nterm=xterm-256color foo=bar gone=unset\r\n" +
                             dir.path() + "\r\n");
  p.reset();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PtyProgram, KeysGoThroughTheLineDiscipline) {
  PtyProgram p("/bin/sh", {"-c", "stty -g; echo ready; read x; echo got:$x; exec cat"});
  ASSERT_TRUE(p.waitFor("ready\r\n", kWait)) << p.output();
  // The modes read from outside are the ones the child sees, and nothing has changed them.
  EXPECT_EQ(p.output(), p.initialSttyState() + "\r\nready\r\n");
  EXPECT_EQ(p.sttyState(), p.initialSttyState());

  p.mark();
  p.send("hello\r");
  ASSERT_TRUE(p.waitFor("got:hello\r\n", kWait)) << p.output();
  // The terminal echoes the typed line; Return arrives as a newline.
  EXPECT_EQ(p.sinceMark(), "hello\r\ngot:hello\r\n");

  // Ctrl-C is turned into SIGINT for the foreground group by the terminal, not by us.
  p.send("\x03");
  EXPECT_EQ(p.waitExit(kWait), std::nullopt);
  EXPECT_TRUE(p.killedBySignal());
  EXPECT_EQ(p.termSignal(), SIGINT);
  EXPECT_FALSE(p.waitFor("anything", milliseconds(0)));
}

TEST(PtyProgram, ReportsSignalDeathAndTheModesLeftBehind) {
  PtyProgram p("/bin/sh", {"-c", "stty raw -echo; echo raw-on; exec sleep 30"});
  ASSERT_TRUE(p.waitFor("raw-on", kWait)) << p.output();
  std::string raw = p.sttyState();
  EXPECT_NE(raw, p.initialSttyState());
  EXPECT_EQ(raw, p.sttyState());

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(kWait), std::nullopt);
  EXPECT_TRUE(p.exited());
  EXPECT_TRUE(p.killedBySignal());
  EXPECT_EQ(p.termSignal(), SIGTERM);
  // The program did not put the modes back, and the terminal keeps them.
  EXPECT_EQ(p.sttyState(), raw);
}

TEST(PtyProgram, FindsAndEndsProcessesThatOutliveTheProgram) {
  auto p = std::make_unique<PtyProgram>(
      "/bin/sh", Args{"-c", "(trap '' INT HUP; echo started; exec sleep 30) & exec cat"});
  ASSERT_TRUE(p->waitFor("started", kWait)) << p->output();
  int leader = p->pid();
  std::vector<int> descendants = descendantsOf(leader);
  ASSERT_EQ(descendants.size(), 1u);

  // The background job ignores Ctrl-C and the hang-up when the session's leader ends: it
  // outlives the program.
  p->send("\x03");
  EXPECT_EQ(p->waitExit(kWait), std::nullopt);
  EXPECT_EQ(p->termSignal(), SIGINT);
  EXPECT_TRUE(anyProcessInGroup(leader));
  EXPECT_TRUE(anyProcessInSession(leader));

  p.reset();
  EXPECT_FALSE(anyProcessInGroup(leader));
  EXPECT_FALSE(anyProcessInSession(leader));
}

}  // namespace
}  // namespace ostrel::testing

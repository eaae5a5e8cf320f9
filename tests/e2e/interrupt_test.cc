// Ctrl-C, SIGHUP, SIGTERM and a vanished output, in a real terminal: the work stops, the
// conversation is kept and saved, and nothing the program started outlives it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/terminal_posix.h"
#include "state/session.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// Saved as the whole assistant message when nothing had arrived, or after a blank line following a
// partial reply: "first line\n" becomes "first line\n\n" plus this text.
constexpr std::string_view kMark = "[interrupted by the user]";
// Printed once the turn has stopped; waitInterrupted looks for it with the colour reset and the CR
// LF the terminal adds.
constexpr std::string_view kInterruptedLine = "interrupted; the conversation so far is kept.";

// Whether every process of the session is gone within a moment: one killed a moment ago
// may still be on its way out.
bool sessionEnds(int sid) {
  // 200 checks 10ms apart give the processes about two seconds to be gone.
  for (int i = 0; i < 200; ++i) {
    if (!anyProcessInSession(sid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class InterruptTest : public TerminalTest {
 protected:
  // The one saved session; fails the test when there is not exactly one.
  Session savedSession() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(sessionsDir())) {
      if (e.path().extension() == ".json") files.push_back(e.path().string());
    }
    Session s;
    // EXPECT rather than ASSERT lets the function still return; an empty Session then makes the
    // callers' message-count checks fail as well.
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      EXPECT_TRUE(decodeSession(readFile(files[0]), &s).ok());
    }
    return s;
  }

  // Ends the program at the prompt and checks that it and everything it started are gone.
  void expectCleanExit(PtyProgram& p, bool alreadyEnding = false) {
    // Callers pass true when a signal has already told the program to end, so no /exit is typed.
    if (!alreadyEnding) p.send("/exit\r");
    // The program's pid doubles as its session id, as the child of the pseudo-terminal leads its
    // own session.
    EXPECT_EQ(p.waitExit(10s), std::optional<int>(0)) << p.output();
    EXPECT_TRUE(sessionEnds(p.pid()));
    // Zero means no command wrote its pid file, so there is no second session to check.
    if (commandSession() != 0) {
      EXPECT_TRUE(sessionEnds(commandSession()));
    }
  }

  // Waits for the note of an interruption and the prompt after it, by which time the
  // session has been saved.
  void waitInterrupted(PtyProgram& p) {
    // Marking past the note lets the following wait find the prompt printed after it rather than
    // one shown earlier.
    ASSERT_TRUE(p.waitFor(std::string(kInterruptedLine) + "\x1b[0m\r\n", 10s)) << p.output();
    p.markAfter(kInterruptedLine);
    ASSERT_TRUE(p.waitFor(kTerminalPrompt, 10s)) << p.output();
  }

  // The session of the last command the model ran, found from the pid file it wrote.
  int commandSession() {
    // The command writes its shell's pid ($$), used as a session id; a missing or empty file
    // leaves 0, which callers read as "not started yet".
    std::ifstream in(workspace_.file("cmd.pid"));
    int pid = 0;
    in >> pid;
    return pid;
  }
};

TEST_F(InterruptTest, CtrlCWhileStreamingKeepsThePartialReply) {
  // The second piece is held back 30 seconds, far past every wait here, so it could only show if
  // Ctrl-C failed to stop the stream.
  svc_.push(Route::kMessages, Scripted::pieces({"first line\n", "never shown\n"}, 30s));
  auto p = start();
  p->send("hello\r");
  ASSERT_TRUE(p->waitFor("first line", 10s)) << p->output();
  p->mark();
  // "\x03" is Ctrl-C; the terminal turns it into SIGINT for the foreground group.
  p->send("\x03");
  waitInterrupted(*p);
  Session s = savedSession();
  ASSERT_EQ(s.Msgs.size(), 2u);
  EXPECT_EQ(s.Msgs[0].Content, "hello");
  EXPECT_EQ(s.Msgs[1].Role, "assistant");
  EXPECT_EQ(s.Msgs[1].Content, "first line\n\n" + std::string(kMark));
  EXPECT_EQ(p->output().find("never shown"), std::string::npos);
  expectCleanExit(*p);
}

TEST_F(InterruptTest, CtrlCWhileWaitingKeepsTheRequest) {
  Scripted stalled = Scripted::pieces({"late\n"});
  // The stall keeps the service silent, so Ctrl-C comes while "Thinking" is shown and no text has
  // arrived.
  stalled.stall = 30s;
  svc_.push(Route::kMessages, stalled);
  auto p = start();
  p->send("hello\r");
  ASSERT_TRUE(p->waitFor("Thinking", 10s)) << p->output();
  p->send("\x03");
  waitInterrupted(*p);
  Session s = savedSession();
  ASSERT_EQ(s.Msgs.size(), 2u);
  EXPECT_EQ(s.Msgs[0].Content, "hello");
  EXPECT_EQ(s.Msgs[1].Content, kMark);
  expectCleanExit(*p);
}

TEST_F(InterruptTest, CtrlCDuringACommandEndsItsWholeGroupAndSkipsTheRest) {
  // Three tools in one reply: a.txt is written, then a command starts a background sleep and a
  // foreground one, and b.txt would be written last; "echo never" is never reached.
  svc_.push(Route::kMessages,
            Scripted::pieces({"<tool name=\"write_file\" path=\"a.txt\">\nA\n</tool>\n"
                              "<tool name=\"run_command\">\necho $$ > cmd.pid; echo started; "
                              "sleep 31 & sleep 32; echo never\n</tool>\n"
                              "<tool name=\"write_file\" path=\"b.txt\">\nB\n</tool>\n"}));
  auto p = start();
  // Lets every tool run without the consent question.
  p->send("/allow-all-permissions-dangerous\r");
  p->send("work\r");
  ASSERT_TRUE(p->waitFor("* run", 10s)) << p->output();
  // Polls up to 500 times 10ms, about five seconds, for the command's pid file.
  for (int i = 0; i < 500 && commandSession() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(commandSession(), 0);
  p->send("\x03");
  waitInterrupted(*p);
  EXPECT_TRUE(std::filesystem::exists(workspace_.file("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("b.txt")));
  // The background sleep 31 shares the command's session, so its end shows the whole group was
  // ended, not only the foreground sleep.
  EXPECT_TRUE(sessionEnds(commandSession()));
  Session s = savedSession();
  // The user's request, the reply holding the tools, the tool results and the mark.
  ASSERT_EQ(s.Msgs.size(), 4u);
  const std::string& results = s.Msgs[2].Content;
  EXPECT_NE(results.find("ok, wrote a.txt"), std::string::npos);
  EXPECT_NE(results.find("started\n\nERROR: interrupted by the user"), std::string::npos);
  EXPECT_NE(results.find("ERROR: not run: the user interrupted the turn"), std::string::npos);
  EXPECT_EQ(s.Msgs[3].Content, kMark);
  EXPECT_EQ(svc_.requests().size(), 2u);  // the chat and one model call, nothing after
  expectCleanExit(*p);
}

TEST_F(InterruptTest, CtrlCAtTheConsentQuestionAnswersNo) {
  // Without allow-all, write_file stops at the consent question, where Ctrl-C counts as a no.
  svc_.push(Route::kMessages,
            Scripted::pieces({"<tool name=\"write_file\" path=\"a.txt\">\nA\n</tool>\n"}));
  auto p = start();
  p->send("work\r");
  ASSERT_TRUE(p->waitFor("Allow?", 10s)) << p->output();
  p->send("\x03");
  waitInterrupted(*p);
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("a.txt")));
  Session s = savedSession();
  ASSERT_EQ(s.Msgs.size(), 4u);
  EXPECT_NE(s.Msgs[2].Content.find("DENIED by user"), std::string::npos);
  expectCleanExit(*p);
}

TEST_F(InterruptTest, CtrlCTwiceAtAnEmptyPromptEnds) {
  auto p = start();
  p->mark();
  // At an empty prompt the first Ctrl-C only warns; the second ends the program with status 0.
  p->send("\x03");
  ASSERT_TRUE(p->waitFor("Press Ctrl-C again", 5s)) << p->output();
  ASSERT_TRUE(p->waitFor("> ", 5s));
  p->send("\x03");
  EXPECT_EQ(p->waitExit(5s), std::optional<int>(0)) << p->output();
}

TEST_F(InterruptTest, HangUpAndTerminateSaveAndEndTheCommand) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Both rounds share the folders, so the previous round's session and pid file are removed
    // first; otherwise savedSession would see two files and commandSession a stale pid.
    std::filesystem::remove_all(sessionsDir());
    std::filesystem::remove(workspace_.file("cmd.pid"));
    svc_.push(Route::kMessages,
              Scripted::pieces({"<tool name=\"run_command\">\necho $$ > cmd.pid; sleep 31\n"
                                "</tool>\n"}));
    auto p = start();
    p->send("/allow-all-permissions-dangerous\r");
    p->send("work\r");
    for (int i = 0; i < 500 && commandSession() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(commandSession(), 0) << p->output();
    // Sent to the program itself rather than typed through the terminal.
    p->signal(sig);
    expectCleanExit(*p, true);
    Session s = savedSession();
    ASSERT_EQ(s.Msgs.size(), 4u);
    // A hang-up or terminate is recorded with the same text as Ctrl-C.
    EXPECT_NE(s.Msgs[2].Content.find("ERROR: interrupted by the user"), std::string::npos);
  }
}

TEST_F(InterruptTest, AnOutputThatGoesAwayEndsTheProgramAfterSaving) {
  // 200 lines of 61 bytes make 12200 bytes, far more than the 2000 head reads before it closes the
  // pipe mid-reply.
  std::vector<std::string> lines(200, std::string(60, 'x') + "\n");
  svc_.push(Route::kMessages, Scripted::pieces(lines, 20ms));
  ProgramOptions options;
  options.env["OSTREL_BASE_URL"] = svc_.baseURL();
  options.env["HOME"] = home_.path();
  options.cwd = workspace_.path();
  options.input = "hello\n";
  // "$0" is OSTREL_BINARY, given after the script; the subshell writes the program's exit status
  // into a status file in the working folder.
  std::string script = "(\"$0\"; echo $? > status) | head -c 2000 > /dev/null";
  ProgramResult r = runProgram("/bin/sh", {"-c", script, OSTREL_BINARY}, options);
  EXPECT_FALSE(r.timedOut);
  // Status 0 shows the program ended by itself after losing its output instead of being killed by
  // the broken pipe.
  EXPECT_EQ(readFile(workspace_.file("status")), "0\n");
  Session s = savedSession();
  ASSERT_EQ(s.Msgs.size(), 2u);
  EXPECT_TRUE(s.Msgs[1].Content.ends_with(kMark));
}

}  // namespace
}  // namespace ostrel::testing

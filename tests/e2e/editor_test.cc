// The prompt on a real terminal: editing keys, the history kept across runs (without the
// lines that must not be kept), reverse search, a pasted block sent as one request,
// Ctrl-C and Ctrl-D, and the terminal's modes put back on every way out.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "e2e/terminal_posix.h"
#include "state/json.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLeft = "\x1b[D";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kCtrlLeft = "\x1b[1;5D";
constexpr std::string_view kAltD =
    "\x1b"
    "d";

class EditorTest : public TerminalTest {
 protected:
  // Waits for a fresh prompt, ready for keys.
  static void waitPrompt(PtyProgram& p) {
    ASSERT_TRUE(p.waitFor(kTerminalPrompt, 10s)) << p.output();
    p.mark();
  }

  // Sends a line as typed keys and Return, answered by the model with "ok", and waits for
  // the end of the turn (its token line) and the prompt after it.
  void request(PtyProgram& p, std::string_view keys) {
    svc_.push(Route::kMessages, Scripted::pieces({"ok\n"}));
    p.send(keys);
    p.send("\r");
    waitPromptAfter(p, " total\x1b[0m\r\n");
  }

  // Waits for `marker` and a prompt after it, then marks the point after both.
  static void waitPromptAfter(PtyProgram& p, std::string_view marker) {
    ASSERT_TRUE(p.waitFor(marker, 10s)) << p.output();
    p.markAfter(marker);
    waitPrompt(p);
  }

  // The bodies of the requests the model was sent.
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> texts;
    for (const Received& r : svc_.requests()) {
      if (r.method == "POST" && r.target == "/v1/messages") texts.push_back(r.body);
    }
    return texts;
  }

  // Whether the request's last message ends with the text.
  static bool holdsText(const std::string& body, std::string_view text) {
    std::string quoted;
    appendJsonString(&quoted, text);
    return body.ends_with(quoted.substr(1) + "}]}");
  }

  void expectExitWithModesRestored(PtyProgram& p, std::string_view keys = "/exit\r") {
    p.send(keys);
    EXPECT_EQ(p.waitExit(10s), std::optional<int>(0)) << p.output();
    EXPECT_EQ(p.sttyState(), p.initialSttyState());
    EXPECT_EQ(p.output().rfind("\x1b[?2004l"), p.output().rfind("\x1b[?2004"))
        << "bracketed paste left on";
  }

  std::string historyFile() const { return home_.path() + "/.ostrel-code/history"; }
};

TEST_F(EditorTest, KeysEditTheLineByCharacterAndWord) {
  auto p = start();
  // "fix teh bugö!" with the last two characters taken back one by one, "teh" deleted as a
  // word from in front of it and typed again, and " now" added at the end.
  std::string keys = "fix teh bug\xC3\xB6!\x7f\x7f";
  keys += std::string(kCtrlLeft) + std::string(kCtrlLeft) + std::string(kAltD) + "the";
  keys += "\x05 now";
  request(*p, keys);
  // Word deletion backwards, and a character inserted after moving left.
  request(*p,
          "one two three\x17\x17"
          "tw" +
              std::string(kLeft) + "o");
  std::vector<std::string> sent = sentTexts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(holdsText(sent[0], "fix the bug now")) << sent[0];
  EXPECT_TRUE(holdsText(sent[1], "one tow")) << sent[1];
  expectExitWithModesRestored(*p);
}

TEST_F(EditorTest, HistoryIsKeptAcrossRunsWithoutPrivateLines) {
  {
    auto p = start();
    request(*p, "first request");
    p->send("/use sk-typed-secret\r");
    waitPromptAfter(*p, "API key saved.");
    request(*p, " a private line");
    expectExitWithModesRestored(*p);
  }
  std::string history = readFile(historyFile());
  EXPECT_EQ(history, "first request\n/exit\n");
  struct stat st {};
  ASSERT_EQ(::stat(historyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto p = start();
  // Up twice passes "/exit" and brings the request back; Ctrl-R finds it by a part of it.
  request(*p, std::string(kUp) + std::string(kUp));
  request(*p,
          "\x12"
          "first");
  std::vector<std::string> sent = sentTexts();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(holdsText(sent[2], "first request")) << sent[2];
  EXPECT_TRUE(holdsText(sent[3], "first request")) << sent[3];
  expectExitWithModesRestored(*p);
}

TEST_F(EditorTest, APastedBlockIsOneRequestWithItsLineFeeds) {
  auto p = start();
  std::string block, pasted;
  for (int i = 1; i <= 30; ++i) {
    block += "line " + std::to_string(i) + (i < 30 ? "\n" : "");
    // Terminals send a pasted line end as a carriage return.
    pasted += "line " + std::to_string(i) + (i < 30 ? "\r" : "");
  }
  request(*p, "\x1b[200~" + pasted + "\x1b[201~");
  std::vector<std::string> sent = sentTexts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(holdsText(sent[0], block)) << sent[0];
  expectExitWithModesRestored(*p);
}

TEST_F(EditorTest, CtrlCClearsALineAndCtrlDEnds) {
  auto p = start();
  p->send("not this");
  ASSERT_TRUE(p->waitFor("not this", 10s));
  p->send("\x03");
  waitPrompt(*p);
  request(*p, "but this");
  std::vector<std::string> sent = sentTexts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(holdsText(sent[0], "but this")) << sent[0];
  EXPECT_EQ(p->output().find("Press Ctrl-C again"), std::string::npos);
  expectExitWithModesRestored(*p, "\x04");
}

TEST_F(EditorTest, SigtermAndACrashPutTheTerminalBack) {
  {
    auto p = start();
    p->send("half a line");
    ASSERT_TRUE(p->waitFor("half a line", 10s));
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit(10s), std::optional<int>(0)) << p->output();
    EXPECT_EQ(p->sttyState(), p->initialSttyState());
  }
  auto p = start();
  p->send("half a line");
  ASSERT_TRUE(p->waitFor("half a line", 10s));
  EXPECT_NE(p->sttyState(), p->initialSttyState()) << "the editor reads in its own modes";
  p->signal(SIGSEGV);
  EXPECT_EQ(p->waitExit(10s), std::nullopt);
  EXPECT_EQ(p->termSignal(), SIGSEGV);
  EXPECT_EQ(p->sttyState(), p->initialSttyState());
  EXPECT_TRUE(p->output().ends_with("\x1b[?2004l")) << p->output();
}

}  // namespace
}  // namespace ostrel::testing

/*
 * Tests for the turn loop. The three text helpers are checked against tables of exact strings. The
 * fixture points an App at a fake service, a temporary workspace and a temporary data folder, and
 * gives it one piped "y" line as input. Each fixture test scripts the service's replies with
 * `push`, runs `turn`, and then checks three things: the captured terminal text, the session
 * reloaded from disk, and the requests the fake service recorded.
 */
#include "agent/turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/fake_service.h"
#include "support/pipe_input.h"
#include "support/terminal_text.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

using testing::Route;
using testing::Scripted;

// Counts above a thousand show one decimal and "k": 1234 gives "~1.2k" and 5600 gives "~5.6k".
// Counts below a thousand show whole, as in "~45". Seconds keep one decimal, so 3.42 gives "3.4s".
// The whole line is wrapped in the dim escape and its reset, and ends with a newline.
TEST(TurnFormats, StatisticsLine) {
  EXPECT_EQ(statsLine(1234, 45, 3.42, 5600),
            "\x1b[2m  up ~1.2k - down ~45 - 3.4s - session ~5.6k total\x1b[0m\n");
  // Zero counts still print as "~0" and zero seconds as "0.0s", so the line keeps its shape.
  EXPECT_EQ(statsLine(0, 0, 0.0, 0), "\x1b[2m  up ~0 - down ~0 - 0.0s - session ~0 total\x1b[0m\n");
}

// The block takes the name from the call's first member and the path from its "path" entry. A call
// without a path gets an empty attribute. The result sits alone between two newlines, so an empty
// result leaves a blank line.
TEST(TurnFormats, ToolResultBlocks) {
  Call read{"read_file", {{"name", "read_file"}, {"path", "a.txt"}}, ""};
  EXPECT_EQ(toolResultBlock(read, "x"),
            "<tool_result name=\"read_file\" path=\"a.txt\">\nx\n</tool_result>\n");
  Call run{"run_command", {{"name", "run_command"}}, "ls"};
  EXPECT_EQ(toolResultBlock(run, ""),
            "<tool_result name=\"run_command\" path=\"\">\n\n</tool_result>\n");
  // A quote in the name and a newline in the path come out as \" and \n. This keeps every
  // attribute on one line inside its quotes.
  Call odd{"a\"b", {{"path", "new\nline"}}, ""};
  EXPECT_EQ(toolResultBlock(odd, "r"),
            "<tool_result name=\"a\\\"b\" path=\"new\\nline\">\nr\n</tool_result>\n");
}

// Matching is case-sensitive and only at the very start of the result. Only the first line of the
// result is echoed, in red with a two-space indent. A lower-case "error", a leading newline or the
// short "DENIE" give no echo at all.
TEST(TurnFormats, FailureEcho) {
  struct Case {
    std::string result;
    std::string echo;
  };
  const Case kCases[] = {
      {"DENIED by user", "\x1b[31m  DENIED by user\x1b[0m\n"},
      {"ERROR: a\nb", "\x1b[31m  ERROR: a\x1b[0m\n"},
      {"ERROR", "\x1b[31m  ERROR\x1b[0m\n"},
      {"BLOCKED: command matches the safety blocklist",
       "\x1b[31m  BLOCKED: command matches the safety blocklist\x1b[0m\n"},
      {"error: lower case", ""},
      {"\nERROR: exit status 1", ""},
      {"ok, wrote a.txt", ""},
      {"DENIE", ""},
      {"ERROR: read " + std::string(testing::kHostileText) + "\nmore",
       "\x1b[31m  ERROR: read " + std::string(testing::kHostileShown) + "\x1b[0m\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(failureEcho(c.result), c.echo);
  }
}

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `start` returns an Error, whose bool is true on failure. ASSERT_FALSE therefore requires the
    // fake service to come up.
    ASSERT_FALSE(svc_.start());
    app_.cfg.BaseURL = svc_.baseURL();
    app_.cfg.APIKey = "sk-key";
    app_.workspace = workspace_.path();
    app_.dataDir = home_.dataDir();
    app_.sess.ID = "20250314-092653";
    app_.sess.Workspace = workspace_.path();
    app_.in = &input_.reader();
    // The retry waits are cut to 1 ms so that tests with failing requests run quickly.
    settings_.request.retryPauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1)};
  }

  // Reads the session back from the data folder by its ID. The checks thus see what `turn` wrote
  // to disk, not only the in-memory `app_.sess`.
  Session saved() {
    Session s;
    EXPECT_TRUE(loadSession(home_.dataDir(), app_.sess.ID, &s).ok());
    return s;
  }

  testing::TempHome home_;
  testing::TempDir workspace_;
  testing::FakeService svc_;
  testing::PipeInput input_{"y\n"};
  App app_;
  TurnSettings settings_;
};

TEST_F(TurnTest, ReplyWithoutToolsEndsTheTurnAndSaves) {
  // The streamed pieces start with a bare newline. The heading is shown bold and blue without its
  // "#", after the spinner line has been cleared with "\r\x1b[2K". The saved reply drops both the
  // leading and the trailing newline.
  svc_.push(Route::kMessages, Scripted::pieces({"\n", "# Done\n", "All **good**.\n"}));
  testing::CapturedOutput captured;
  turn(app_, "say hi", settings_);
  std::regex expected(
      "\r\x1b\\[2K\x1b\\[1m\x1b\\[34mDone\x1b\\[0m\nAll \x1b\\[1mgood\x1b\\[0m\\.\n"
      "\x1b\\[2m  up ~\\d+ - down ~5 - \\d+\\.\\ds - session ~\\d+ total\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(captured.text(), expected)) << captured.text();
  Session s = saved();
  EXPECT_EQ(s.Title, "say hi");
  EXPECT_EQ(s.ChatID, "1");
  ASSERT_EQ(s.Msgs.size(), 2u);
  EXPECT_EQ(s.Msgs[1].Content, "# Done\nAll **good**.");
  EXPECT_EQ(s.OutTok, 5);
  // The user line is six characters, yet more than 500 up tokens are counted. The counted request
  // therefore carries more than the user's line.
  EXPECT_GT(s.InTok, 500);
  // The first request of a session creates the server chat, titled with the user's line. The fake
  // service answers it with chat ID "1".
  EXPECT_EQ(svc_.requests()[0].target, "/v1/chats");
  EXPECT_EQ(svc_.requests()[0].body, R"({"title":"say hi"})");
}

// Both calls of one reply run in order, and their blocks are joined into the single third message.
// The failing read is also echoed in red, and the write shows as a dim "> write_file a.txt" line.
TEST_F(TurnTest, ToolResultsGoBackAsOneUserMessage) {
  svc_.push(Route::kMessages,
            Scripted::text(200,
                           "<tool name=\"write_file\" path=\"a.txt\">\nhello\n</tool>\n"
                           "<tool name=\"read_file\" path=\"missing\"></tool>\n"));
  svc_.push(Route::kMessages, Scripted::text(200, "finished\n"));
  testing::CapturedOutput captured;
  turn(app_, "write it", settings_);
  EXPECT_EQ(testing::readFile(workspace_.file("a.txt")), "hello\n");
  Session s = saved();
  ASSERT_EQ(s.Msgs.size(), 4u);
  EXPECT_TRUE(s.Msgs[2].Content.starts_with(
      "<tool_result name=\"write_file\" path=\"a.txt\">\nok, wrote a.txt\n</tool_result>\n"
      "<tool_result name=\"read_file\" path=\"missing\">\nERROR: "));
  EXPECT_TRUE(s.Msgs[2].Content.ends_with("\n</tool_result>\n"));
  EXPECT_EQ(s.Msgs[3].Content, "finished");
  EXPECT_NE(captured.text().find("\x1b[2m  > write_file a.txt\x1b[0m\n"), std::string::npos);
  EXPECT_NE(captured.text().find("\x1b[31m  ERROR: "), std::string::npos);
  // The second request carries the results as its last message.
  std::string body = svc_.requests().back().body;
  EXPECT_NE(body.find("\\u003ctool_result name=\\\"write_file\\\""), std::string::npos);
}

TEST_F(TurnTest, CallsPastTheResultsLimitAreNotRun) {
  EXPECT_EQ(ToolSettings{}.replyResultsLimit, 4u * 1024 * 1024);
  testing::writeFile(workspace_.file("f"), "content");
  Call read{"read_file", {{"name", "read_file"}, {"path", "f"}}, ""};
  Call write{"write_file", {{"name", "write_file"}, {"path", "b.txt"}}, "x\n"};
  std::string readBlock = toolResultBlock(read, "content");
  // The first two results together reach the limit; the first alone does not.
  settings_.tools.replyResultsLimit = 2 * readBlock.size();
  svc_.push(Route::kMessages,
            Scripted::text(200,
                           "<tool name=\"read_file\" path=\"f\"></tool>\n"
                           "<tool name=\"read_file\" path=\"f\"></tool>\n"
                           "<tool name=\"write_file\" path=\"b.txt\">\nx\n</tool>\n"
                           "<tool name=\"read_file\" path=\"f\"></tool>\n"));
  svc_.push(Route::kMessages, Scripted::text(200, "finished\n"));
  testing::CapturedOutput captured;
  turn(app_, "read a lot", settings_);
  const std::string notRun = fmt::format(
      "ERROR: not run: the results of this reply already reach {} bytes; ask for less per reply",
      2 * readBlock.size());
  Session s = saved();
  ASSERT_EQ(s.Msgs.size(), 4u);
  EXPECT_EQ(s.Msgs[2].Content,
            readBlock + readBlock + toolResultBlock(write, notRun) + toolResultBlock(read, notRun));
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("b.txt")));
  EXPECT_EQ(s.Msgs[3].Content, "finished");
}

TEST_F(TurnTest, FailedFirstCallDropsTheRequestButKeepsTitleAndChat) {
  // A 401 on the first model call ends the turn.
  svc_.push(Route::kMessages, Scripted::json(401, R"({"error":"bad key"})"));
  testing::CapturedOutput captured;
  turn(app_, "do it", settings_);
  // The error replaces the spinner line. The note that follows tells the user that their message
  // was dropped.
  EXPECT_EQ(captured.text(),
            "\r\x1b[2K\x1b[31m\x1b[1merror: \x1b[0m\x1b[31mHTTP 401: bad key\x1b[0m\n"
            "\x1b[2m  request failed; your last message was not kept.\x1b[0m\n");
  Session s = saved();
  // The user message is gone from the saved session. The title and chat ID, set before the model
  // call, are still saved, and no tokens are counted.
  EXPECT_TRUE(s.Msgs.empty());
  EXPECT_EQ(s.Title, "do it");
  EXPECT_EQ(s.ChatID, "1");
  EXPECT_EQ(s.InTok, 0);
}

TEST_F(TurnTest, ChatCreationFailureIsNotedAndRetriedNextTurn) {
  // A failed chat creation only prints a dim note; the model call in the same turn still goes
  // ahead.
  svc_.push(Route::kChats, Scripted::text(500, "down"));
  testing::CapturedOutput captured;
  turn(app_, "one", settings_);
  EXPECT_TRUE(captured.text().starts_with(
      "\x1b[2m  could not create a server chat for this session: HTTP 500: down\x1b[0m\n"));
  EXPECT_EQ(app_.sess.ChatID, "");
  // The second turn tries to create the chat again and gets "1". The title stays that of the first
  // line, because a second line does not replace it.
  turn(app_, "two", settings_);
  EXPECT_EQ(app_.sess.ChatID, "1");
  EXPECT_EQ(app_.sess.Title, "one");
}

TEST_F(TurnTest, ServiceErrorTextsShowEscaped) {
  // Both the chat-creation note and the model-call error print the service's text in its escaped
  // form.
  svc_.push(Route::kChats, Scripted::text(500, std::string(testing::kHostileText)));
  svc_.push(Route::kMessages, Scripted::text(400, std::string(testing::kHostileText)));
  testing::CapturedOutput captured;
  turn(app_, "hi", settings_);
  const std::string shown(testing::kHostileShown);
  EXPECT_EQ(captured.text(),
            "\x1b[2m  could not create a server chat for this session: HTTP 500: " + shown +
                "\x1b[0m\n"
                "\r\x1b[2K\x1b[31m\x1b[1merror: \x1b[0m\x1b[31mHTTP 400: " +
                shown +
                "\x1b[0m\n"
                "\x1b[2m  request failed; your last message was not kept.\x1b[0m\n");
}

TEST_F(TurnTest, StopsAfterFiftyModelCalls) {
  // Fifty-one replies are scripted, each asking for another tool call, so only the per-turn cap
  // can end the loop.
  for (int i = 0; i < 51; ++i) {
    svc_.push(Route::kMessages,
              Scripted::text(200, "<tool name=\"list_dir\" path=\".\"></tool>\n"));
  }
  testing::CapturedOutput captured;
  turn(app_, "loop", settings_);
  int messageRequests = 0;
  // Only the model calls are counted; the chat-creation request is left out. Each bool adds 0 or
  // 1.
  for (const auto& r : svc_.requests()) messageRequests += r.target == "/v1/messages";
  EXPECT_EQ(messageRequests, 50);
  Session s = saved();
  // 101 messages: the user's line, then 50 pairs of a reply and its tool results. The last saved
  // message is therefore a result; the 51st scripted reply is never fetched.
  ASSERT_EQ(s.Msgs.size(), 101u);
  EXPECT_TRUE(s.Msgs.back().Content.starts_with("<tool_result name=\"list_dir\" path=\".\">"));
}

TEST_F(TurnTest, AFailedSaveIsReported) {
  svc_.push(Route::kMessages, Scripted::text(200, "ok\n"));
  dataDir(home_.dataDir());
  std::filesystem::remove_all(home_.dataDir() + "/sessions");
  // A plain file now sits where the sessions folder should be, so saving the session has to fail.
  testing::writeFile(home_.dataDir() + "/sessions", "not a folder");
  testing::CapturedOutput captured;
  turn(app_, "hi", settings_);
  // A failed save is not silent: it is printed with the red "error:" prefix.
  EXPECT_NE(captured.text().find("error: \x1b[0m\x1b[31mcould not save session: "),
            std::string::npos)
      << captured.text();
}

}  // namespace
}  // namespace ostrel

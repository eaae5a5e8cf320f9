// Slash commands through the built program, with exact output bytes.
#include <filesystem>
#include <regex>

#include "e2e/e2e.h"
#include "state/session.h"
#include "support/fake_service.h"
#include "support/terminal_text.h"

namespace ostrel::testing {
namespace {

// Every error line begins with these bytes; errorLine adds the message, a reset and a line feed,
// so an expected output is built by joining pieces.
constexpr std::string_view kErrorStart = "\x1b[31m\x1b[1merror: \x1b[0m\x1b[31m";

// For example, errorLine("usage: /use <API-key>") gives kErrorStart, that text, then "\x1b[0m\n".
std::string errorLine(std::string_view message) {
  return std::string(kErrorStart) + std::string(message) + "\x1b[0m\n";
}

// Each test starts with a trusted workspace and a stored key, so start-up prints neither the trust
// question nor the no-key notice; a test that needs the no-key path calls trustWorkspace() again
// with the default empty key, which overwrites the config.
class CommandsTest : public E2ETest {
 protected:
  void SetUp() override { trustWorkspace("sk-test-key-0001"); }

  // What the program printed for the given lines, without the start-up text and with every
  // input prompt taken out.
  std::string outputOf(const std::string& input, ProgramOptions options = {}) {
    // run() already checks for no timeout, exit status 0 and empty standard error, so this helper
    // only reshapes standard output.
    ProgramResult r = run(input, std::move(options));
    std::string text = r.out;
    std::string head = header();
    // A missing header is recorded as a failure, but the test goes on and the same number of bytes
    // is still cut.
    EXPECT_TRUE(text.starts_with(head));
    text.erase(0, head.size());
    std::string prompt(kInputPrompt);
    // Every prompt is removed wherever it appears, so an expected text is simply the commands'
    // outputs joined together.
    for (std::size_t at; (at = text.find(prompt)) != std::string::npos;)
      text.erase(at, prompt.size());
    return text;
  }

  // Writes a session file straight into the sessions folder and returns the session. Created is
  // one minute before Updated, and both carry a +1 hour offset, so 1741940820 is listed as "Mar 14
  // 09:27". Messages alternate user and assistant, starting with user. The token counts 1234 and
  // 56 show in /usage as "~1.2k" and "~56".
  Session writeSession(const std::string& id, const std::string& workspace,
                       const std::string& title, int msgs, int64_t updatedUnix,
                       const std::string& chatID = "") {
    Session s;
    s.ID = id;
    s.ChatID = chatID;
    s.Workspace = workspace;
    s.Title = title;
    s.Created.unixSeconds = updatedUnix - 60;
    s.Created.offsetSeconds = 3600;
    s.Updated.unixSeconds = updatedUnix;
    s.Updated.offsetSeconds = 3600;
    for (int i = 0; i < msgs; ++i) s.Msgs.push_back({i % 2 ? "assistant" : "user", "m"});
    s.InTok = 1234;
    s.OutTok = 56;
    std::filesystem::create_directories(sessionsDir());
    // The file name is the id plus ".json", with no check on the id, so tests can place files
    // whose ids the program must refuse or show escaped.
    writeFile(sessionsDir() + "/" + id + ".json", encodeSession(s));
    return s;
  }
};

// Spaces around "/help" and words after it are accepted, so the help is printed twice: once for
// the first line and once for the last. "/HELP", "/help2" and a lone "/" are unknown commands, so
// the commands are case-sensitive and must match whole.
TEST_F(CommandsTest, HelpAndUnknownCommands) {
  EXPECT_EQ(outputOf("   /help  \n/HELP\n/help2\n/\n/help extra words\n"),
            "  /use <API-key>      set your Ostrel API key\n"
            "  /check-api-key      test the key against the API\n"
            "  /sessions           list saved sessions\n"
            "  /resume <id>        continue a saved session\n"
            "  /deletesession <id> delete a session\n"
            "  /new                start a fresh session\n"
            "  /clear              clear the screen and start a new session\n"
            "  /cwd                show the workspace folder\n"
            "  /permissions        show 'always allow' choices (/permissions reset)\n"
            "  /usage              token usage (estimated)\n"
            "  /install-skill <n>  install a skill from the Ostrel skills library\n"
            "  /skills             list installed skills\n"
            "  /allow-all-permissions-dangerous  never ask for permission (this session)\n"
            "  /exit               quit\n" +
                errorLine("unknown command /HELP (try /help)") +
                errorLine("unknown command /help2 (try /help)") +
                errorLine("unknown command / (try /help)") + outputOf("/help\n"));
}

// Each exit form ends the run before the following "/cwd" is read, so nothing is printed, and
// extra words do not stop the exit.
TEST_F(CommandsTest, ExitAndQuitEndTheProgramWhateverFollows) {
  for (const char* line : {"/exit\n", "/quit\n", "/exit extra words\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(outputOf(std::string(line) + "/cwd\n"), "");
  }
}

// The listing names the kinds write, delete and run. "/permissions foo" prints the listing again
// instead of an error. The listing after the dangerous command reads the same as before it.
TEST_F(CommandsTest, PermissionsListingAndReset) {
  std::string ask = "\x1b[2mask each time\x1b[0m";
  std::string listing = "  write    " + ask + "\n  delete   " + ask + "\n  run      " + ask +
                        "\n\x1b[2m  /permissions reset  to ask again\x1b[0m\n";
  EXPECT_EQ(outputOf("/permissions\n/allow-all-permissions-dangerous\n/permissions foo\n"
                     "/permissions reset\n"),
            listing +
                "\x1b[33mDANGEROUS: Ostrel will no longer ask before writing, deleting or running "
                "commands this session. /permissions reset to undo.\x1b[0m\n" +
                listing + "Permissions reset; Ostrel will ask again.\n");
}

// The groups capture the path printed by /cwd, the id printed by /new and the id /usage reports.
// Group 2 equal to group 3 shows that /usage refers to the session just started.
TEST_F(CommandsTest, CwdNewAndUsage) {
  std::string text = outputOf("/cwd\n/new\n/usage\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("  (.*)\nNew session (\\d{8}-\\d{6})\n"
                                          "  session (\\d{8}-\\d{6}): ~0 tokens in, ~0 "
                                          "tokens out \\(estimated\\)\n")));
  EXPECT_EQ(m[1], workspace_.path());
  EXPECT_EQ(m[2], m[3]);
}

// /clear prints a screen-clearing sequence and then the whole header. The header ends with two
// line feeds, but only one follows the workspace line here before "New session", so the expected
// start drops its last byte.
TEST_F(CommandsTest, ClearPrintsTheBannerAndTheWorkspaceOnce) {
  std::string text = outputOf("/clear\n");
  std::string expectedStart = "\x1b[2J\x1b[H" + header();
  expectedStart.resize(expectedStart.size() - 1);  // one line feed after the workspace here
  ASSERT_TRUE(text.starts_with(expectedStart)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(expectedStart.size()),
                               std::regex("New session \\d{8}-\\d{6}\n")));
}

// "123456789" is nine bytes and is refused like a missing key. Words after a valid key are
// ignored: only "1234567890" reaches config.json.
TEST_F(CommandsTest, UseNeedsTenBytesAndSavesTheKey) {
  EXPECT_EQ(outputOf("/use 123456789\n/use\n/use 1234567890 ignored\n"),
            errorLine("usage: /use <API-key>") + errorLine("usage: /use <API-key>") +
                "\x1b[32mAPI key saved.\x1b[0m Run /check-api-key to verify it.\n");
  EXPECT_NE(readFile(configFile()).find("\"api_key\": \"1234567890\""), std::string::npos);
}

// The empty key from trustWorkspace() gives the start-up notice, and "hello" is refused. Only this
// text, before /use, is checked.
TEST_F(CommandsTest, UseMakesRequestsPossible) {
  trustWorkspace();
  std::string text = outputOf("hello\n/use abcdefghij\n");
  EXPECT_TRUE(text.starts_with(std::string(kNoKeyNotice) +
                               errorLine("no API key. Run /use <API-key> first.")));
}

// Sessions are listed newest Updated first, and "*" marks the one whose workspace is the test
// workspace. The 60-byte title is cut to 50 bytes with a note of the 60 - 50 = 10 dropped bytes.
// broken.json cannot be read and is left out.
TEST_F(CommandsTest, SessionsListing) {
  EXPECT_EQ(outputOf("/sessions\n"), "  no sessions yet\n\x1b[2m  (* = this workspace)\x1b[0m\n");

  // 2025-03-14T08:27:00Z, shown at +01:00.
  writeSession("20250314-092653", workspace_.path(), "fix the build", 1, 1741940820);
  writeSession("20250315-100000", "/elsewhere", std::string(60, 't'), 4, 1741940880);
  writeFile(sessionsDir() + "/broken.json", "{");
  EXPECT_EQ(outputOf("/sessions\n"),
            "   20250315-100000  \x1b[2mMar 14 09:28\x1b[0m  4 msgs  " + std::string(50, 't') +
                "\n...[truncated 10 bytes]\n"
                " * 20250314-092653  \x1b[2mMar 14 09:27\x1b[0m  1 msgs  fix the build\n"
                "\x1b[2m  (* = this workspace)\x1b[0m\n");
}

// An empty id, "nope" and ".." all get the same no-such-session error. A session of another
// workspace is refused and its workspace is named. The resumed session keeps its token counts,
// which /usage shows as ~1.2k and ~56.
TEST_F(CommandsTest, ResumeChecksTheWorkspace) {
  writeSession("20250314-092653", workspace_.path(), "here", 3, 1741940820);
  writeSession("20250315-100000", "/elsewhere", "there", 2, 1741940880);
  EXPECT_EQ(outputOf("/resume\n/resume nope\n/resume ..\n/resume 20250315-100000\n"
                     "/resume 20250314-092653\n/usage\n"),
            errorLine("no such session: ") + errorLine("no such session: nope") +
                errorLine("no such session: ..") +
                errorLine("that session belongs to /elsewhere; start Ostrel Code there") +
                "Resumed 20250314-092653 (3 messages).\n"
                "  session 20250314-092653: ~1.2k tokens in, ~56 tokens out (estimated)\n");
}

// Deleting the open session removes its file and switches to a fresh session. /usage then shows a
// new id with zero tokens, and the regex captures that id to compare it with the deleted one.
TEST_F(CommandsTest, DeleteTheCurrentSessionStartsANewOne) {
  writeSession("20250314-092653", workspace_.path(), "here", 3, 1741940820);
  std::string text = outputOf("/resume 20250314-092653\n/deletesession 20250314-092653\n/usage\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          "Resumed 20250314-092653 \\(3 messages\\)\\.\nDeleted local session 20250314-092653\n"
          "  session (\\d{8}-\\d{6}): ~0 tokens in, ~0 tokens out \\(estimated\\)\n")))
      << text;
  EXPECT_NE(m[1], "20250314-092653");
  EXPECT_FALSE(std::filesystem::exists(sessionsDir() + "/20250314-092653.json"));
}

// The first DELETE gets HTTP 500, so the first "/deletesession a" fails and keeps the file; the
// second succeeds and then deletes the file. Ids holding "/" or "\" give the usage error.
// "damaged" is deleted by id even though its file cannot be read. "1234" and
// "-9223372036854775808" have no file and are sent to the server as chat ids.
// "9223372036854775808", one past the largest signed 64-bit value, is not sent.
TEST_F(CommandsTest, DeleteSessionArgumentsAndServerRecords) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kDeleteChat, Scripted::text(500, " boom \n"));
  writeSession("a", "/elsewhere", "with chat", 2, 1741940820, "77");
  writeSession("b", "/elsewhere", "no chat", 2, 1741940820);
  writeFile(sessionsDir() + "/damaged.json", "{\"id\":");
  ProgramOptions options;
  // The trailing slash on the base URL does not double the slash in the targets checked below.
  options.env["OSTREL_BASE_URL"] = svc.baseURL() + "/";
  EXPECT_EQ(
      outputOf("/deletesession\n/deletesession a/b\n/deletesession x\\y\n/deletesession nope\n"
               "/deletesession a\n/deletesession a\n/deletesession b\n/deletesession damaged\n"
               "/deletesession 1234\n/deletesession 9223372036854775808\n"
               "/deletesession -9223372036854775808\n",
               options),
      errorLine("usage: /deletesession <id>") + errorLine("usage: /deletesession <id>") +
          errorLine("usage: /deletesession <id>") + errorLine("no such session: nope") +
          errorLine("server delete failed: HTTP 500: boom") +
          "Deleted chat 77 on the server\nDeleted local session a\n"
          "Deleted local session b\nDeleted local session damaged\n"
          "Deleted chat 1234 on the server\n" +
          errorLine("no such session: 9223372036854775808") +
          "Deleted chat -9223372036854775808 on the server\n");
  // Each request is recorded as method, target and key. There are two DELETEs for chat 77 (the
  // failure, then the success) and none for session b, which has no chat. Every request carries
  // the key from SetUp.
  std::vector<std::string> targets;
  for (const auto& r : svc.requests())
    targets.push_back(r.method + " " + r.target + " " + r.header("x-api-key"));
  EXPECT_EQ(targets,
            (std::vector<std::string>{"DELETE /v1/chats/77 sk-test-key-0001",
                                      "DELETE /v1/chats/77 sk-test-key-0001",
                                      "DELETE /v1/chats/1234 sk-test-key-0001",
                                      "DELETE /v1/chats/-9223372036854775808 sk-test-key-0001"}));
}

// Without a key, a session tied to a chat is kept entirely, its file included, while a session
// without a chat id is deleted locally.
TEST_F(CommandsTest, DeleteWithAChatNeedsAKey) {
  trustWorkspace();
  writeSession("a", workspace_.path(), "with chat", 2, 1741940820, "77");
  writeSession("b", workspace_.path(), "no chat", 2, 1741940820);
  EXPECT_EQ(outputOf("/deletesession a\n/deletesession b\n"),
            std::string(kNoKeyNotice) +
                errorLine("no API key; cannot delete chat 77 on the server") +
                "Deleted local session b\n");
  EXPECT_TRUE(std::filesystem::exists(sessionsDir() + "/a.json"));
}

// Texts from the service and the disk reach the screen escaped.
TEST_F(CommandsTest, ForeignTextShowsEscaped) {
  // The hostile text is put in service error bodies, a workspace path, a title, and a skill's file
  // name and contents. In the expected output each appears only in its escaped form v.
  const std::string h(kHostileText), v(kHostileShown);
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kMessages, Scripted::text(401, h));
  svc.push(Route::kDeleteChat, Scripted::text(500, h));
  writeSession("a", "/elsewhere" + h, "title " + h, 2, 1741940820, "77");
  // A typed id holds no white space, so this one has no carriage return.
  const std::string id = "\x1b]0;t\x07\x1b[2J\xC2\x9B\xE2\x80\xAE";
  // A directory named like a session file, with something inside, makes the removal fail. The
  // error quotes the path with its special bytes written as escape sequences.
  std::filesystem::create_directories(sessionsDir() + "/" + id + ".json/inside");
  std::string skills = home_.path() + "/.ostrel-code/skills";
  std::filesystem::create_directories(skills);
  writeFile(skills + "/" + h + ".md", "# use " + h + "\n");
  ProgramOptions options;
  options.env["OSTREL_BASE_URL"] = svc.baseURL();
  const std::string input = "/deletesession " + id +
                            "\n/sessions\n/resume a\n/skills\n/check-api-key\n/deletesession a\n";
  // The expected lines follow the input order: the failed removal, the listing, the refused
  // resume, the skill list, the 401 from the key check, and then the failed server delete.
  // "\r\x1b[2K" clears the current line before the key check's result.
  EXPECT_EQ(outputOf(input, options),
            errorLine("remove " + sessionsDir() +
                      R"(/\x1b]0;t\x07\x1b[2J\u009b\u202e.json: directory not empty)") +
                "   a  \x1b[2mMar 14 09:27\x1b[0m  2 msgs  title " + v +
                "\n\x1b[2m  (* = this workspace)\x1b[0m\n" +
                errorLine("that session belongs to /elsewhere" + v + "; start Ostrel Code there") +
                "  " + v + "  \x1b[2muse " + v + "\x1b[0m\n" + "\r\x1b[2K" +
                errorLine("HTTP 401: " + v) + errorLine("server delete failed: HTTP 500: " + v));
}

// The first reply is 200 and the second is 401; from the 401's JSON error only the message is
// shown after the status. The first request body is checked byte for byte. With the key then
// emptied, the check reports that no key is set.
TEST_F(CommandsTest, CheckApiKey) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kMessages, Scripted::text(200, "ok\n"));
  svc.push(Route::kMessages, Scripted::json(401, R"({"error":{"message":"invalid key"}})"));
  ProgramOptions options;
  options.env["OSTREL_BASE_URL"] = svc.baseURL();
  EXPECT_EQ(
      outputOf("/check-api-key\n/check-api-key\n", options),
      "\r\x1b[2K\x1b[32mAPI key is valid.\x1b[0m\n\r\x1b[2K" + errorLine("HTTP 401: invalid key"));
  ASSERT_EQ(svc.requests().size(), 2u);
  EXPECT_EQ(svc.requests()[0].body,
            R"({"max_tokens":16,"messages":[{"role":"user","content":"Reply with: ok"}]})");

  trustWorkspace();
  EXPECT_EQ(outputOf("/check-api-key\n"), std::string(kNoKeyNotice) + errorLine("no API key set"));
}

// A .summary file gives the description, trimmed and with each run of white space made one space:
// "  Write\ttests   first " becomes "Write tests first". Otherwise the first line with text left
// after the "#" marks and spaces are stripped is used, so "  ## " is skipped for "notes first
// line". The refused name is shown lowercased.
TEST_F(CommandsTest, SkillsListingAndInstallArguments) {
  EXPECT_EQ(outputOf("/skills\n/install-skill\n"),
            "  no skills installed (try /install-skill <name>)\n" +
                errorLine("usage: /install-skill <name>"));
  std::string skills = home_.path() + "/.ostrel-code/skills";
  std::filesystem::create_directories(skills);
  writeFile(skills + "/review.md", "# Code review\nbody\n");
  writeFile(skills + "/My Notes.md", "\n\n  ## \n notes first line\n");
  writeFile(skills + "/tests.md", "x");
  writeFile(skills + "/tests.summary", "  Write\ttests   first ");
  EXPECT_EQ(outputOf("/skills\n/install-skill Bad/Name\n"),
            "  My Notes  \x1b[2mnotes first line\x1b[0m\n"
            "  review  \x1b[2mCode review\x1b[0m\n"
            "  tests  \x1b[2mWrite tests first\x1b[0m\n" +
                errorLine("invalid skill name \"bad/name\""));

  // With the empty key, installing stops at the no-key error.
  trustWorkspace();
  EXPECT_EQ(outputOf("/install-skill review\n"),
            std::string(kNoKeyNotice) + errorLine("no API key. Run /use <API-key> first."));
}

}  // namespace
}  // namespace ostrel::testing

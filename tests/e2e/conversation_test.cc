// Whole conversations: the built program against the scripted fake model service.
#include <filesystem>

#include "e2e/e2e.h"
#include "state/session.h"
#include "support/fake_service.h"

namespace ostrel::testing {
namespace {

// Each test starts with a trusted workspace, a key and a running fake service, which the program
// reaches through OSTREL_BASE_URL. Replies pushed with reply() answer the model requests one by
// one.
class ConversationTest : public E2ETest {
 protected:
  void SetUp() override {
    trustWorkspace("sk-e2e-key-123");
    ASSERT_FALSE(svc_.start());
  }

  ProgramResult converse(const std::string& input) {
    ProgramOptions options;
    options.env["OSTREL_BASE_URL"] = svc_.baseURL();
    return run(input, options);
  }

  void reply(const std::string& text) { svc_.push(Route::kMessages, Scripted::pieces({text})); }

  // Only requests to /v1/messages are kept; requests to other targets are left out.
  std::vector<Received> messageRequests() const {
    std::vector<Received> found;
    for (const auto& r : svc_.requests()) {
      if (r.target == "/v1/messages") found.push_back(r);
    }
    return found;
  }

  // Expects exactly one file in the sessions folder. If the folder is empty, files.at(0) throws
  // and the test fails.
  Session onlySession() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(sessionsDir()))
      files.push_back(e.path().string());
    EXPECT_EQ(files.size(), 1u);
    Session s;
    EXPECT_TRUE(decodeSession(readFile(files.at(0)), &s).ok());
    return s;
  }

  FakeService svc_;
};

bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

// After the request come three consent answers, for write, edit and run, in the forms "y", "yes"
// and "Y", and each is accepted; list_dir asks nothing. The last reply's Markdown is shown in
// bold. The command's exit status 3 reaches the model after its output as "ERROR: exit status 3".
TEST_F(ConversationTest, ListWriteEditRunAndAnswer) {
  reply("Let me look.\n<tool name=\"list_dir\" path=\".\"></tool>\n");
  reply("<tool name=\"write_file\" path=\"notes/todo.txt\">\nbuy milk\n</tool>\n");
  reply(
      "<tool name=\"edit_file\" "
      "path=\"notes/todo.txt\">\n<old>milk</old>\n<new>bread</new>\n</tool>\n");
  reply("<tool name=\"run_command\">\ncat notes/todo.txt; exit 3\n</tool>\n");
  reply("Done: **todo** written.\n");
  std::filesystem::create_directories(workspace_.file("src"));
  writeFile(workspace_.file("README"), "hi");

  ProgramResult r = converse("make a todo list\ny\nyes\nY\n");
  const std::string& o = r.out;
  EXPECT_TRUE(contains(o, "Let me look.\n\x1b[2m  > list_dir .\x1b[0m\n"));
  EXPECT_TRUE(contains(o, "\x1b[32m* list\x1b[0m .\n"));
  EXPECT_TRUE(contains(o,
                       "\x1b[33m* write\x1b[0m notes/todo.txt \x1b[2m(8 bytes)\x1b[0m\n"
                       "\x1b[33m  Allow? \x1b[0m[y]es / [n]o / [a]lways this session: "));
  EXPECT_TRUE(contains(o, "\x1b[33m* edit\x1b[0m notes/todo.txt\n"));
  EXPECT_TRUE(contains(o, "\x1b[33m* run\x1b[0m \x1b[2m$ cat notes/todo.txt; exit 3\x1b[0m\n"));
  EXPECT_TRUE(contains(o, "Done: \x1b[1mtodo\x1b[0m written.\n\x1b[2m  up ~"));
  EXPECT_EQ(readFile(workspace_.file("notes/todo.txt")), "buy bread\n");

  // Every request sends the whole history, so each body holds the first user message: the system
  // text, the workspace and then the user's words.
  std::vector<Received> requests = messageRequests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.header("x-api-key"), "sk-e2e-key-123");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_TRUE(contains(req.body, "{\"role\":\"user\",\"content\":\"You are Ostrel Code v1.0"));
    EXPECT_TRUE(
        contains(req.body, "Workspace: " + workspace_.path() + "\\n\\nmake a todo list\"}"));
  }
  EXPECT_TRUE(contains(requests[1].body,
                       "\\u003ctool_result name=\\\"list_dir\\\" "
                       "path=\\\".\\\"\\u003e\\nREADME\\nsrc/\\n\\n\\u003c/tool_result\\u003e\\n"));
  EXPECT_TRUE(contains(requests[2].body, "ok, wrote notes/todo.txt"));
  EXPECT_TRUE(contains(requests[3].body, "ok, edited notes/todo.txt"));
  EXPECT_TRUE(contains(
      requests[4].body,
      "path=\\\"\\\"\\u003e\\nbuy bread\\n\\nERROR: exit status 3\\n\\u003c/tool_result\\u003e"));

  // Ten messages: the user's request, five replies and the four tool results between them. The
  // chat id "1" is the one the fake service gives.
  Session s = onlySession();
  EXPECT_EQ(s.Title, "make a todo list");
  EXPECT_EQ(s.Workspace, workspace_.path());
  EXPECT_EQ(s.ChatID, "1");
  ASSERT_EQ(s.Msgs.size(), 10u);
  EXPECT_EQ(s.Msgs[0].Content, "make a todo list");
  EXPECT_EQ(s.Msgs[9].Content, "Done: **todo** written.");
  EXPECT_GT(s.InTok, 0);
}

// The reply writes its call in another markup, built around a marker. Its write_file call is still
// recognised, "n" refuses it, and the model receives "DENIED by user".
TEST_F(ConversationTest, RefusedConsentAndDsmlMarkup) {
  std::string marker =
      "\xEF\xBD\x9C"
      "DSML"
      "\xEF\xBD\x9C";
  reply("<" + marker + "function_calls>\n<" + marker +
        "invoke name=\"write_file\" path=\"x.txt\">data</" + marker + "invoke>\n</" + marker +
        "function_calls>\n");
  reply("Understood.\n");
  ProgramResult r = converse("write x\nn\n");
  EXPECT_TRUE(contains(r.out, "\x1b[31m  DENIED by user\x1b[0m\n"));
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("x.txt")));
  std::vector<Received> requests = messageRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(contains(
      requests[1].body,
      "\\u003ctool_result name=\\\"write_file\\\" path=\\\"x.txt\\\"\\u003e\\nDENIED by user\\n"));
}

// The first request fails with HTTP 400, so the user's message is dropped. The session file still
// exists, with the title taken from that message, the chat id, and zero tokens.
TEST_F(ConversationTest, FailedFirstCallKeepsOnlyTheTitle) {
  svc_.push(Route::kMessages, Scripted::json(400, R"({"error":{"message":"prompt too long"}})"));
  ProgramResult r = converse("hello\n/usage\n");
  EXPECT_TRUE(
      contains(r.out,
               "\r\x1b[2K\x1b[31m\x1b[1merror: \x1b[0m\x1b[31mHTTP 400: prompt too long\x1b[0m\n"
               "\x1b[2m  request failed; your last message was not kept.\x1b[0m\n"));
  EXPECT_TRUE(contains(r.out, ": ~0 tokens in, ~0 tokens out (estimated)\n"));
  Session s = onlySession();
  EXPECT_TRUE(s.Msgs.empty());
  EXPECT_EQ(s.Title, "hello");
  EXPECT_EQ(s.ChatID, "1");
  EXPECT_TRUE(contains(readFile(sessionsDir() + "/" + s.ID + ".json"),
                       "\"msgs\":[],\"in_tok\":0,\"out_tok\":0}"));
}

// All fifty replies call read_file. The fifty-first reply is never requested, so a turn ends after
// 50 model calls. That gives 101 messages: 1 user message, 50 replies and 50 results; the last
// result is stored but never sent.
TEST_F(ConversationTest, FiftyModelCallsEndTheTurn) {
  for (int i = 0; i < 50; ++i) reply("<tool name=\"read_file\" path=\"f\"></tool>\n");
  reply("never asked for\n");
  writeFile(workspace_.file("f"), "content");
  ProgramResult r = converse("loop forever\n");
  EXPECT_EQ(messageRequests().size(), 50u);
  Session s = onlySession();
  ASSERT_EQ(s.Msgs.size(), 101u);
  EXPECT_EQ(s.Msgs.back().Content,
            "<tool_result name=\"read_file\" path=\"f\">\ncontent\n</tool_result>\n");
}

}  // namespace
}  // namespace ostrel::testing

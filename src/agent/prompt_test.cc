/*
 * Tests prompt assembly: which messages assembleMessages keeps at the size limit, the layout of
 * the system instructions, and one call through a fake service whose recorded request body and
 * returned estimate are checked, on success and on failure.
 */
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_service.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

// Messages alternate user and assistant from the first, each filled with its own letter ('a' for
// the first, 'b' for the second, and so on), so one character tells which input message it was.
std::vector<Msg> sized(std::initializer_list<std::size_t> sizes) {
  std::vector<Msg> msgs;
  for (std::size_t n : sizes) {
    msgs.push_back(Msg{msgs.size() % 2 ? "assistant" : "user",
                       std::string(n, static_cast<char>('a' + msgs.size()))});
  }
  return msgs;
}

// The last character is still the original letter for the first message, since the preamble goes
// in front; back() needs non-empty contents, which every case has.
std::string firstLetters(const std::vector<Msg>& msgs) {
  std::string letters;
  for (const auto& m : msgs) letters += m.Content.back();
  return letters;
}

TEST(AssembleMessages, DropsPairsAfterTheFirstWhileTooLong) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::string kept;  // the last letter of each message sent
  };
  // For four messages the shortest form is the first and the last ("ad"); for five it is the first
  // and the last two ("ade"), kept even though their 900000 bytes exceed the limit.
  const Case kCases[] = {
      {"exactly the limit", sized({400000, 200000, 100000, 100000}), "abcd"},
      {"one byte over", sized({400000, 200000, 100000, 100001}), "ad"},
      {"three never shrink", sized({900000, 900000, 900000}), "abc"},
      {"six of 300000", sized({300000, 300000, 300000, 300000, 300000, 300000}), "af"},
      {"stops when it fits", sized({100, 500000, 500000, 10, 10, 10}), "adef"},
      {"one message", sized({5}), "a"},
      {"five, too long whatever is dropped", sized({300000, 300000, 300000, 300000, 300000}),
       "ade"},
      {"one pair dropped of seven", sized({100000, 300000, 300000, 100000, 100000, 100000, 100000}),
       "adefg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Msg> sent = assembleMessages(c.msgs, "PRE");
    EXPECT_EQ(firstLetters(sent), c.kept);
    EXPECT_EQ(sent[0].Content, "PRE" + c.msgs[0].Content);
    EXPECT_EQ(sent[0].Role, "user");
  }
}

TEST(SystemPrompt, HoldsTheExamplesAndEndsWithTheWorkspaceLabel) {
  const std::string_view kRulesHeading = "\n\nRules:\n";
  const std::string_view kWorkspaceLabel = "\n\nWorkspace: ";
  std::string_view p = systemPrompt;
  EXPECT_TRUE(p.ends_with(kWorkspaceLabel));
  EXPECT_TRUE(p.starts_with("You are Ostrel Code v1.0"));
  const char* examples[] = {
      "\n<tool name=\"read_file\" path=\"relative/path\"></tool>\n",
      "\n<tool name=\"write_file\" path=\"relative/path\">\nFULL FILE CONTENT (raw, no "
      "escaping)\n</tool>\n",
      "\n<tool name=\"edit_file\" path=\"relative/path\">\n<old>exact existing "
      "text</old>\n<new>replacement text</new>\n</tool>\n",
      "\n<tool name=\"run_command\">\nshell command\n</tool>\n",
      "\n<tool name=\"use_skill\" skill=\"skill-name\"></tool>\n\n",
  };
  for (const char* e : examples) EXPECT_NE(p.find(e), std::string_view::npos) << e;
  std::size_t rules = p.find(kRulesHeading);
  ASSERT_NE(rules, std::string_view::npos);
  // Seven rule lines, each beginning "- ", between "Rules:" and the empty line before the end.
  const std::size_t rulesStart = rules + kRulesHeading.size();
  // Runs from just after "Rules:\n" to just before "\n\nWorkspace: "; the last rule's line feed is
  // the first character of that label, so seven rule lines hold six line feeds.
  std::string_view ruleText = p.substr(rulesStart, p.size() - kWorkspaceLabel.size() - rulesStart);
  EXPECT_TRUE(ruleText.starts_with("- "));
  EXPECT_EQ(std::count(ruleText.begin(), ruleText.end(), '\n'), 6);
  std::size_t ruleLines = 0;
  // Counts the line at offset 0, then each line feed followed by "- ".
  for (std::size_t at = 0; at != std::string_view::npos; at = ruleText.find("\n- ", at + 1))
    ++ruleLines;
  EXPECT_EQ(ruleLines, 7u);
}

TEST(Call, SendsTheInstructionsWithTheFirstMessageOnly) {
  testing::TempHome home;
  testing::FakeService svc;
  // start() gives an error value that is false on success.
  ASSERT_FALSE(svc.start());
  svc.push(testing::Route::kMessages, testing::Scripted::text(200, "done\n"));
  App app;
  app.cfg.BaseURL = svc.baseURL();
  app.cfg.APIKey = "k";
  app.workspace = "/w";
  app.dataDir = home.dataDir();
  app.sess.Msgs = {{"user", "first"}, {"assistant", "reply"}, {"user", "second"}};
  CallResult r = call(app, nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.text, "done");
  // A token for every four bytes begun, summed over the messages sent.
  auto tokens = [](std::string_view text) { return static_cast<int64_t>((text.size() + 3) / 4); };
  // Nothing stands between the blank line after the workspace and "first", so this relies on an
  // empty skills section for a fresh data directory.
  std::string first = std::string(systemPrompt) + "/w\n\nfirst";
  EXPECT_EQ(r.estimate,
            tokens(first) + tokens(app.sess.Msgs[1].Content) + tokens(app.sess.Msgs[2].Content));
  // The preamble goes only into the copy sent, never into the session.
  EXPECT_EQ(app.sess.Msgs[0].Content, "first");
  std::string body = svc.requests().at(0).body;
  // 64000 is kReplyCap; the system instructions open the first message, which keeps its user role.
  EXPECT_TRUE(body.starts_with(
      "{\"max_tokens\":64000,\"messages\":[{\"role\":\"user\",\"content\":\"You are"));
  // The line feeds appear as JSON escapes, and the assistant reply follows the first message
  // unchanged.
  EXPECT_NE(body.find("Workspace: /w\\n\\nfirst\"},{\"role\":\"assistant\",\"content\":\"reply\"}"),
            std::string::npos);

  // The estimate comes back with a failure too.
  svc.push(testing::Route::kMessages, testing::Scripted::text(400, "bad"));
  r = call(app, nullptr);
  EXPECT_TRUE(r.err);
  // The estimate is computed before the request is made, so it is set although the call failed.
  EXPECT_GT(r.estimate, 0);
}

}  // namespace
}  // namespace ostrel

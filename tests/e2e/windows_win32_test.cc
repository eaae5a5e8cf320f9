// The Windows program end to end, under wine: ostrel.exe driven through pipes against the
// scripted fake service, its profile folder a temporary one (USERPROFILE is set for the
// child: a value set on the Linux side would not reach it).
#include <filesystem>

#include "base/paths.h"
#include "e2e/e2e.h"
#include "state/json.h"
#include "state/session.h"

namespace ostrel::testing {
namespace {

bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

// A text as it appears inside a JSON string of a request body.
std::string inJson(std::string_view text) {
  std::string quoted;
  appendJsonString(&quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class WindowsTest : public E2ETest {
 protected:
  void SetUp() override { ASSERT_FALSE(svc_.start()); }

  ProgramResult converse(const std::string& input) {
    ProgramOptions options;
    options.env["OSTREL_BASE_URL"] = svc_.baseURL();
    return run(input, options);
  }

  void reply(const std::string& text) { svc_.push(Route::kMessages, Scripted::pieces({text})); }

  // The body of the last message request: it holds every tool result of the turn.
  std::string lastRequestBody() const {
    std::string body;
    for (const auto& r : svc_.requests())
      if (r.target == "/v1/messages") body = r.body;
    return body;
  }

  std::vector<std::string> sessionIds() const {
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(sessionsDir()))
      ids.push_back(e.path().stem().string());
    return ids;
  }

  FakeService svc_;
};

TEST_F(WindowsTest, StartUpAsksForTrustOnceAndKeepsTheWindowsPath) {
  ProgramResult first = run("y\n");
  EXPECT_TRUE(first.out.starts_with(header() + std::string(kTrustQuestion))) << first.out;
  EXPECT_TRUE(contains(header(), "workspace: \x1b[1m" + workspace_.path()));
  // The path is stored with its backslashes escaped, and read back the same.
  std::string config = readFile(configFile());
  EXPECT_TRUE(contains(config, "\"" + inJson(workspace_.path()) + "\"")) << config;

  ProgramResult second = run("");
  EXPECT_FALSE(contains(second.out, kTrustQuestion)) << second.out;
  EXPECT_TRUE(second.out.starts_with(header() + std::string(kNoKeyNotice))) << second.out;
}

TEST_F(WindowsTest, EveryFileToolInOneTurn) {
  trustWorkspace("sk-e2e-key-123");
  writeFile(workspace_.file("notes.txt"), "alpha\r\nbeta\r\n");
  reply("<tool name=\"write_file\" path=\"src\\main.txt\">\nneedle one\n</tool>\n");
  reply("<tool name=\"read_file\" path=\"notes.txt\"></tool>\n");
  reply("<tool name=\"edit_file\" path=\"src/main.txt\">\n<old>one</old>\n<new>two</new>\n"
        "</tool>\n");
  reply("<tool name=\"make_dir\" path=\"out\\deep\"></tool>\n");
  reply("<tool name=\"copy_path\" path=\"src\" to=\"out\\deep\\copy\"></tool>\n");
  reply("<tool name=\"move_path\" path=\"notes.txt\" to=\"out/moved.txt\"></tool>\n");
  reply("<tool name=\"list_dir\" path=\"out\"></tool>\n");
  reply("<tool name=\"search\" pattern=\"needle\"></tool>\n");
  reply("<tool name=\"delete_path\" path=\"out\\deep\"></tool>\n");
  reply("All done.\n");

  ProgramResult r = converse("tidy up\na\ny\n");
  EXPECT_TRUE(contains(r.out, "All done.")) << r.out;
  EXPECT_EQ(readFile(workspace_.file("src/main.txt")), "needle two\n");
  EXPECT_EQ(readFile(workspace_.file("out/moved.txt")), "alpha\r\nbeta\r\n");
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(workspace_.file("out/deep")));

  std::string body = lastRequestBody();
  // read_file passes the file's bytes as they are, line ends included.
  EXPECT_TRUE(contains(body, inJson("alpha\r\nbeta\r\n"))) << body;
  // The listing of out\ before the delete, and the search's match.
  EXPECT_TRUE(contains(body, inJson("deep/\n"))) << body;
  EXPECT_TRUE(contains(body, inJson("moved.txt"))) << body;
  // The copy was searched too: it held the edited file.
  EXPECT_TRUE(contains(body, inJson("out\\deep\\copy\\main.txt:1: needle two\nsrc\\main.txt:1: needle two\n")))
      << body;
  EXPECT_FALSE(contains(body, inJson(">\nERROR:"))) << body;
}

TEST_F(WindowsTest, PathsFollowTheWindowsRules) {
  trustWorkspace("sk-e2e-key-123");
  writeFile(workspace_.file("inside.txt"), "in");
  // A leading backslash names no drive: the path is joined under the workspace.
  reply("<tool name=\"read_file\" path=\"\\inside.txt\"></tool>\n");
  // Upper and lower case name the same workspace.
  reply("<tool name=\"read_file\" path=\"" + upper(workspace_.path()) +
        "\\INSIDE.TXT\"></tool>\n");
  // Another drive is outside; a drive that does not exist cannot be evaluated at all.
  reply("<tool name=\"read_file\" path=\"Z:\\etc\\hostname\"></tool>\n");
  reply("<tool name=\"read_file\" path=\"Q:\\nothing\\here.txt\"></tool>\n");
  reply("<tool name=\"read_file\" path=\"..\\x\"></tool>\n");
  reply("Checked.\n");

  converse("read them\n");
  std::string body = lastRequestBody();
  std::string found = inJson("\">\nin\n</tool_result>");
  std::size_t first = body.find(found);
  ASSERT_NE(first, std::string::npos) << body;
  EXPECT_NE(body.find(found, first + 1), std::string::npos) << body;
  EXPECT_TRUE(contains(body, inJson("ERROR: path \"Z:\\\\etc\\\\hostname\" is outside the workspace")))
      << body;
  EXPECT_TRUE(contains(body, inJson("ERROR: invalid path"))) << body;
  EXPECT_TRUE(contains(body, inJson("ERROR: path \"..\\\\x\" is outside the workspace"))) << body;
}

TEST_F(WindowsTest, CommandsRunThroughCmd) {
  trustWorkspace("sk-e2e-key-123");
  reply("<tool name=\"run_command\">\necho hi& exit 3\n</tool>\n");
  reply("<tool name=\"run_command\">\ncd\n</tool>\n");
  reply("<tool name=\"run_command\">\nnosuchcommand-ostrel\n</tool>\n");
  reply("<tool name=\"run_command\">\nif defined OSTREL_API_KEY (echo leaked) else (echo hidden)\n"
        "</tool>\n");
  reply("Ran.\n");

  ProgramOptions options;
  options.env["OSTREL_BASE_URL"] = svc_.baseURL();
  options.env["OSTREL_API_KEY"] = "sk-from-the-environment";
  ProgramResult r = run("run them\na\n", options);
  EXPECT_TRUE(contains(r.out, "\x1b[33m* run\x1b[0m \x1b[2m$ echo hi& exit 3\x1b[0m\n")) << r.out;
  std::string body = lastRequestBody();
  EXPECT_TRUE(contains(body, inJson("hi\r\n\nERROR: exit status 3"))) << body;
  EXPECT_TRUE(contains(body, inJson(workspace_.path() + "\r\n\n(exit 0)"))) << body;
  EXPECT_TRUE(contains(body, inJson("ERROR: exit status 9009"))) << body;
  EXPECT_TRUE(contains(body, inJson("hidden\r\n\n(exit 0)"))) << body;
  EXPECT_FALSE(contains(body, inJson("leaked\r\n"))) << body;
}

TEST_F(WindowsTest, SessionsAreSavedListedResumedAndDeleted) {
  trustWorkspace("sk-e2e-key-123");
  reply("First answer.\n");
  converse("remember this\n");
  std::vector<std::string> ids = sessionIds();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  Session saved;
  ASSERT_TRUE(decodeSession(readFile(sessionsDir() + "\\" + id + ".json"), &saved).ok());
  EXPECT_EQ(saved.Workspace, workspace_.path());
  EXPECT_EQ(saved.Msgs.size(), 2u);

  ProgramResult listed = converse("/sessions\n/resume " + id + "\n/deletesession " + id + "\n");
  EXPECT_TRUE(contains(listed.out, " * " + id + "  ")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "remember this\n")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "Resumed " + id + " (2 messages).\n")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "Deleted local session " + id + "\n")) << listed.out;
  EXPECT_FALSE(std::filesystem::exists(sessionsDir() + "\\" + id + ".json"));
  // Identifiers that name anything but a file of the sessions folder are refused.
  ProgramResult refused = converse("/resume a\\b\n/resume C:x\n");
  EXPECT_TRUE(contains(refused.out, "no such session: a\\b")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "no such session: C:x")) << refused.out;
}

}  // namespace
}  // namespace ostrel::testing

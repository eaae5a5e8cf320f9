// Start-up, the trust question and the input loop, through the built program.
#include <filesystem>

#include "e2e/e2e.h"

namespace ostrel::testing {
namespace {

using StartupTest = E2ETest;

// Lowercase, uppercase, and y padded with spaces and ended by CR LF all count as yes; removing the
// data folder makes each round a first start.
TEST_F(StartupTest, FirstStartAcceptedWritesTheConfiguration) {
  for (const char* answer : {"y\n", "Y\n", "  y \r\n"}) {
    SCOPED_TRACE(answer);
    std::filesystem::remove_all(home_.path() + "/.ostrel-code");
    ProgramResult r = run(answer);
    EXPECT_EQ(r.out, header() + std::string(kTrustQuestion) + std::string(kNoKeyNotice) +
                         std::string(kInputPrompt));
    // The first configuration holds an empty key, the default base URL and the workspace as its
    // one trusted path.
    EXPECT_EQ(readFile(configFile()),
              "{\n  \"api_key\": \"\",\n  \"base_url\": \"https://api.ostrel.dev\",\n"
              "  \"trusted\": [\n    \"" +
                  workspace_.path() + "\"\n  ]\n}");
  }
}

TEST_F(StartupTest, AnythingButYRefusesTrust) {
  // Only a lone y is yes: "yes", "yy", an empty line and no input at all refuse, and nothing is
  // written.
  for (const char* answer : {"yes\n", "n\n", "\n", "", "yy\n"}) {
    SCOPED_TRACE(answer);
    ProgramResult r = run(answer);
    EXPECT_EQ(r.out, header() + std::string(kTrustQuestion) + "Not trusted. Exiting.\n");
    EXPECT_FALSE(std::filesystem::exists(configFile()));
  }
}

// An upper-cased copy of the path is trusted; as paths are compared byte for byte the question
// still comes, and y adds the real path after it.
TEST_F(StartupTest, TrustCheckIsByteForByte) {
  std::string upper = workspace_.path();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::filesystem::create_directories(home_.path() + "/.ostrel-code");
  writeFile(configFile(), "{\"trusted\":[\"" + upper + "\"]}");
  ProgramResult r = run("y\n");
  EXPECT_NE(r.out.find(kTrustQuestion), std::string::npos);
  EXPECT_NE(
      readFile(configFile()).find("    \"" + upper + "\",\n    \"" + workspace_.path() + "\"\n"),
      std::string::npos);
}

// Without a key anywhere the notice shows; a key from the environment alone removes it.
TEST_F(StartupTest, TrustedWorkspaceAsksNothingAndTheKeySilencesTheNotice) {
  trustWorkspace();
  EXPECT_EQ(run("").out, header() + std::string(kNoKeyNotice) + std::string(kInputPrompt));
  ProgramOptions withKey;
  withKey.env["OSTREL_API_KEY"] = "sk-environment";
  EXPECT_EQ(run("", withKey).out, header() + std::string(kInputPrompt));
  // The key from the environment is not written into the file.
  EXPECT_EQ(readFile(configFile()).find("sk-environment"), std::string::npos);
}

TEST_F(StartupTest, WorkspaceIsThePathTheUserReachedItBy) {
  TempDir links;
  std::string link = links.path() + "/via-link";
  std::filesystem::create_directory_symlink(workspace_.path(), link);
  ProgramOptions options;
  // PWD names a symlink to the workspace; the program shows and stores that path, not the resolved
  // one.
  options.env["PWD"] = link;
  ProgramResult r = run("y\n", options);
  EXPECT_NE(r.out.find("  workspace: \x1b[1m" + link + "\x1b[0m\n\n"), std::string::npos);
  EXPECT_NE(readFile(configFile()).find("\"" + link + "\""), std::string::npos);
}

TEST_F(StartupTest, WithoutHomeTheDataFolderIsRelative) {
  ProgramOptions options;
  options.env["HOME"] = std::nullopt;
  // The lambda fills in the rest of the options; the key is removed, so the start gets no key from
  // the environment.
  ProgramResult r = runProgram(OSTREL_BINARY, {}, [&] {
    options.cwd = workspace_.path();
    options.input = "y\n";
    options.env["OSTREL_API_KEY"] = std::nullopt;
    return options;
  }());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(workspace_.file(".ostrel-code/config.json")));
  EXPECT_TRUE(std::filesystem::is_directory(workspace_.file(".ostrel-code/sessions")));
}

TEST_F(StartupTest, InputLoopIgnoresBlankLinesAndNeedsAKeyForRequests) {
  trustWorkspace();
  // Each of the three blank or whitespace lines only brings the prompt back, "hello there" is
  // refused for lack of a key, and "/exit now" ends the loop despite its extra word, so "not read"
  // is never handled.
  ProgramResult r = run("\n   \n\t\nhello there\n/exit now\nnot read\n");
  std::string prompt(kInputPrompt);
  EXPECT_EQ(
      r.out,
      header() + std::string(kNoKeyNotice) + prompt + prompt + prompt + prompt +
          "\x1b[31m\x1b[1merror: \x1b[0m\x1b[31mno API key. Run /use <API-key> first.\x1b[0m\n" +
          prompt);
}

TEST_F(StartupTest, LastLineWithoutLineFeedIsStillHandled) {
  trustWorkspace();
  // The input ends without a line feed, yet the line is still run as a command.
  ProgramResult r = run("/nope");
  EXPECT_NE(r.out.find("unknown command /nope (try /help)"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(std::string(kInputPrompt)));
}

TEST_F(StartupTest, UnusualInputNeverBreaksTheLoop) {
  trustWorkspace();
  // A 1 MiB line, then a line holding a NUL byte and ending in CR LF, then /exit.
  std::string input = std::string(1 << 20, 'x') + "\n" + std::string("a\0b", 3) + "\r\n/exit\n";
  ProgramResult r = run(input);
  std::size_t errors = 0;
  for (std::size_t at = r.out.find("no API key"); at != std::string::npos;
       at = r.out.find("no API key", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u);  // both requests were read whole and refused; then /exit ended it
}

}  // namespace
}  // namespace ostrel::testing

/*
 * Runs the built program for the end-to-end tests inside a temporary home and workspace, checks
 * that every run ends cleanly, and writes the config file that lets start-up skip the trust
 * question.
 */
#include "e2e/e2e.h"

#include <filesystem>

#include "console/console.h"
#include "state/json.h"

namespace ostrel::testing {

ProgramResult E2ETest::run(const std::string& input, ProgramOptions options) {
  options.cwd = workspace_.path();
  options.input = input;
  // emplace keeps any value a test already put in options.env, so these entries are only defaults;
  // a test can still set OSTREL_BASE_URL to its fake service.
  options.env.emplace("HOME", home_.path());
  options.env.emplace("USERPROFILE", home_.path());
  options.env.emplace("OSTREL_API_KEY", std::nullopt);
  options.env.emplace("OSTREL_BASE_URL", std::nullopt);
  ProgramResult result = runProgram(OSTREL_BINARY, {}, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  return result;
}

void E2ETest::trustWorkspace(const std::string& apiKey) {
  std::filesystem::create_directories(home_.path() + "/.ostrel-code/sessions");
  std::string config = "{\"api_key\":";
  appendJsonString(&config, apiKey);
  config += ",\"trusted\":[";
  appendJsonString(&config, workspace_.path());
  config += "]}";
  writeFile(configFile(), config);
}

std::string E2ETest::header() const {
  // The banner is captured from this process's own printBanner, so the expected header follows the
  // program's banner text without a copy of it here.
  CapturedOutput banner;
  printBanner();
  return banner.text() + "  workspace: \x1b[1m" + workspace_.path() + "\x1b[0m\n\n";
}

}  // namespace ostrel::testing

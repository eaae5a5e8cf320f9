/*
 * Starts the program on a pseudo-terminal, aimed at the fake service, for the terminal tests.
 */
#include "e2e/terminal_posix.h"

namespace ostrel::testing {

std::unique_ptr<PtyProgram> TerminalTest::start() {
  // OSTREL_API_KEY is removed so a key in the caller's environment never reaches the run.
  auto p =
      std::make_unique<PtyProgram>(OSTREL_BINARY, std::vector<std::string>{}, workspace_.path(),
                                   PtyProgram::Env{{"HOME", home_.path()},
                                                   {"OSTREL_API_KEY", std::nullopt},
                                                   {"OSTREL_BASE_URL", svc_.baseURL()}});
  EXPECT_TRUE(p->waitFor(kTerminalPrompt, std::chrono::seconds(10))) << p->output();
  p->mark();
  return p;
}

}  // namespace ostrel::testing

// The end-to-end tests on a real terminal: a trusted workspace with a key, a fake service,
// and the program started under a pseudo-terminal.
#pragma once

#include <memory>

#include "e2e/e2e.h"
#include "support/pty_program.h"

namespace ostrel::testing {

class TerminalTest : public E2ETest {
 protected:
  void SetUp() override {
    trustWorkspace("sk-e2e-key-123");
    ASSERT_TRUE(svc_.start().ok());
  }

  // Starts the program, waits for its first prompt and marks the output after it.
  std::unique_ptr<PtyProgram> start();

  FakeService svc_;
};

}  // namespace ostrel::testing

// The floor for start-up time: a C++ program that only writes a banner and exits, linked
// against the same dynamic libstdc++ as the agent.
#include <iostream>
#include <string>

int main() {
  std::string banner =
      "\x1b[36m\x1b[1m\n  ___  ____ _____ ____  _____ _\n"
      "  Ostrel Code - AI coding in your terminal. Type /help for commands.\n\n";
  std::cout << banner << std::flush;
  return 0;
}

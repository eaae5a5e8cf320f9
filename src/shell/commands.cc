// Slash commands.
#include "shell/app.h"

namespace ostrel {

bool command(App&, const std::string& line) {
  std::string word = line.substr(0, line.find_first_of(" \t"));
  if (word == "/exit" || word == "/quit") return true;
  errf("unknown command {} (try /help)", word);
  return false;
}

}  // namespace ostrel

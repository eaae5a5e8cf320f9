// POSIX bodies of the environment helpers.
#include <stdlib.h>

#include "platform/env.h"

namespace ostrel::platform {

std::optional<std::string> getEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> homeDir() {
  std::optional<std::string> home = getEnv("HOME");
  if (home && home->empty()) return std::nullopt;
  return home;
}

}  // namespace ostrel::platform

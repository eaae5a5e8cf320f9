// The process environment.
#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> getEnv(const char* name);

// The user's home folder ($HOME), or nothing when it is not set or empty.
std::optional<std::string> homeDir();

}  // namespace ostrel::platform

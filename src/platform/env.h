// The process environment.
#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> getEnv(const char* name);

// Takes a secret out of the environment: returns its value (nothing when it is not set),
// removes the variable and overwrites the bytes of its "NAME=value" entries in place.
// Removing alone would leave the bytes in the block the system placed in memory at
// start-up, which other processes of the user can read (/proc/PID/environ); that block is
// wiped too, whatever has become of `environ` since. Call it before any other thread
// looks at the environment.
std::optional<std::string> takeSecretEnv(const char* name);

// The user's home folder ($HOME), or nothing when it is not set or empty.
std::optional<std::string> homeDir();

}  // namespace ostrel::platform

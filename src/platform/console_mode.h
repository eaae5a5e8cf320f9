// Turning on escape-sequence processing in the terminal.
#pragma once

namespace ostrel::platform {

// Asks the console to interpret ANSI escape sequences. Terminals on POSIX systems do so
// already, so there it does nothing. Never fails and reports nothing.
void enableANSI();

}  // namespace ostrel::platform

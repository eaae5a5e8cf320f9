// Foreign text that would take over the terminal if it were printed raw, for the tests of
// every place that shows such text, and the form in which the program shows it.
#pragma once

#include <string_view>

namespace ostrel::testing {

// A window title (OSC 0), a clipboard write (OSC 52), a screen erase, CSI as a C1 control
// in UTF-8 (U+009B), a bare carriage return and a right-to-left override (U+202E).
inline constexpr std::string_view kHostileText =
    "\x1b]0;title\x07\x1b]52;c;Y3VybA==\x07\x1b[2J\xC2\x9B\r\xE2\x80\xAE";

// What `visible` and `visibleOneLine` make of it.
inline constexpr std::string_view kHostileShown =
    R"(\x1b]0;title\x07\x1b]52;c;Y3VybA==\x07\x1b[2J\u009b\r\u202e)";

}  // namespace ostrel::testing

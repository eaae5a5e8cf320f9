// Compiling the program's own fixed regular expressions (RE2 syntax).
#pragma once

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ostrel {

// How a pattern reads text: byte by byte (Latin-1), so that bytes that are not valid UTF-8
// never break a match, or by UTF-8 characters, where "(?i)" also folds non-ASCII letters
// (the long s matches "s", the Kelvin sign "k").
enum class PatternText { kBytes, kUtf8 };

// Compiles one of the program's fixed patterns. Written in ASCII, a pattern matches valid
// UTF-8 text the same way either way. Nothing is logged; a fixed pattern that does not
// compile is a fault of the program, which then stops.
std::unique_ptr<re2::RE2> compilePattern(std::string_view pattern,
                                         PatternText text = PatternText::kBytes);

}  // namespace ostrel

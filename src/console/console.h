// The console layer's output side: the palette, the one output sink every text goes
// through, error lines and the banner. Everything here is called on the main thread,
// except `out`, which the spinner's thread calls too.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

namespace color {
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
inline constexpr std::string_view kEraseLine = "\r\x1b[2K";
}  // namespace color

// Where all output goes. The default writes each text to standard output at once.
using Sink = std::function<void(std::string_view)>;

// Replaces the sink and returns the previous one. Tests capture output this way; it must
// not be called while a spinner runs.
Sink setSink(Sink sink);

// Writes the text through the sink, whole, before returning.
void out(std::string_view text);

template <typename... Args>
void outf(fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}

// The error line: "error: " in bold red, the message in red. Only the format is
// interpreted; an argument's text is printed as it is.
std::string errorLine(std::string_view message);
template <typename... Args>
void errf(fmt::format_string<Args...> format, Args&&... args) {
  out(errorLine(fmt::format(format, std::forward<Args>(args)...)));
}

// The start banner: the OSTREL art in bold cyan, the tagline in dim, an empty line.
void printBanner();

}  // namespace ostrel

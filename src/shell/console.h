// Console and text conventions shared by all output: the palette, the one output sink,
// error lines, token counts, cutting and folding text, quoting, the banner, and the one
// line reader over standard input. Everything here is called on the main thread, except
// `out`, which the spinner's thread calls too.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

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

// A token count for display: "999", "1.2k", "1000.0k".
std::string tok(int64_t n);

// The token estimate of a text: (bytes + 3) / 4.
inline int64_t estimateTokens(std::string_view text) {
  return static_cast<int64_t>((text.size() + 3) / 4);
}

// The text cut to its first `limit` bytes with "\n...[truncated N bytes]" appended, or
// unchanged when it is no longer than `limit`.
std::string truncate(std::string_view text, std::size_t limit);

// The words of the text (runs of characters that are not Unicode white space) joined by
// single blanks.
std::string oneLine(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// Decodes the UTF-8 character at `text[i]`: returns its code point and sets `*len` to its
// length, or returns -1 with `*len` = 1 for a byte that does not begin a valid character
// (overlong forms and surrogates included).
int32_t decodeRune(std::string_view text, std::size_t i, std::size_t* len);

// Whether the UTF-8 character at `text[i]` is Unicode white space; sets `*len` to its
// length in bytes (1 for a byte that is not valid UTF-8).
bool isSpaceAt(std::string_view text, std::size_t i, std::size_t* len);

// The text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters (\n, \t, \x00, \u00a0 forms) and invalid bytes (\xff);
// printable non-ASCII characters stay as they are.
std::string quote(std::string_view text);

// How a pattern reads text: byte by byte (Latin-1), so that bytes that are not valid UTF-8
// never break a match, or by UTF-8 characters, where "(?i)" also folds non-ASCII letters
// (the long s matches "s", the Kelvin sign "k").
enum class PatternText { kBytes, kUtf8 };

// Compiles one of the program's fixed patterns. Written in ASCII, a pattern matches valid
// UTF-8 text the same way either way. Nothing is logged; a fixed pattern that does not
// compile is a fault of the program, which then stops.
std::unique_ptr<re2::RE2> compilePattern(std::string_view pattern,
                                         PatternText text = PatternText::kBytes);

// The start banner: the OSTREL art in bold cyan, the tagline in dim, an empty line.
void printBanner();

// The one buffered reader over standard input. Every question reads through it, so that
// input read ahead is never lost between questions.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  explicit LineReader(int fd);

  // Reads up to and including the next line feed, however long the line. Returns false
  // only when nothing at all could be read (end of input or an error).
  bool readRawLine(std::string* line);

  // Prints the prompt, reads one line and trims white space from both ends.
  bool readLine(std::string_view prompt, std::string* line);

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The process-wide reader over standard input.
LineReader& stdinReader();

}  // namespace ostrel

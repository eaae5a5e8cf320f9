// Text helpers shared by every layer: UTF-8 decoding, Unicode white space, folding and
// cutting text, the %q quoting form, the visible form for the terminal, token counts, and a
// few small ASCII conversions.
// Pure functions: no OS, no output; any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// A token count for display: "999", "1.2k", "1000.0k".
std::string tok(int64_t n);

// The token estimate of a text: (bytes + 3) / 4.
inline int64_t estimateTokens(std::string_view text) {
  return static_cast<int64_t>((text.size() + 3) / 4);
}

// The note `truncate` appends for a text of which `cut` bytes were left out:
// "\n...[truncated N bytes]".
std::string truncatedNote(uint64_t cut);

// The text cut to its first `limit` bytes with `truncatedNote` appended, or unchanged when
// it is no longer than `limit`.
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

// The text made safe to print on a terminal: every character a terminal would act on
// rather than show is replaced by a visible escape, so foreign text can neither send
// control sequences (window titles, clipboard writes, screen erases), nor move the cursor
// back over what was printed, nor reorder the line. Escaped are the C0 controls but line
// feed and tab ("\x1b", "\x07", a carriage return as "\r"), DEL ("\x7f"), the C1
// controls U+0080-U+009F ("\u009b") and the bidirectional embeddings, overrides and
// isolates U+202A-U+202E and U+2066-U+2069 ("\u202e"). Everything else, printable Unicode
// included, stays byte for byte. So do bytes that are not valid UTF-8: a UTF-8 terminal
// shows such a byte as a replacement character and never acts on it, and replies that are
// not UTF-8 stay readable. A backslash stays as it is: the escapes are there to be read,
// not decoded back.
std::string visible(std::string_view text);

// `visible` for a text that must stay on one line, such as a tool's action line, which is
// also the context of the consent question: line feeds and tabs are escaped too ("\n",
// "\t"), so nothing can push part of the text out of sight.
std::string visibleOneLine(std::string_view text);

// Appends "\" `kind` and `digits` lower-case hexadecimal digits of `value`: "\x1b",
// "\u00a0".
void appendHexEscape(std::string* out, char kind, uint32_t value, int digits);

// The byte made lower case when it is one of the ASCII letters A-Z.
inline char asciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with the ASCII letters A-Z made lower case; every other byte unchanged.
std::string asciiLower(std::string_view text);

// The text without the "/" characters at its end.
std::string_view trimTrailingSlashes(std::string_view text);

// A wait for error texts: "120s" for whole seconds, else "250ms" (tests shorten waits
// below a second).
std::string durationText(std::chrono::milliseconds d);

}  // namespace ostrel

// UTF-8 and text helpers.
#include "base/text.h"

#include <fmt/format.h>

namespace ostrel {
namespace {

// The Unicode white-space set: ASCII tab through carriage return and the blank, U+0085, U+00A0,
// U+1680, the line and paragraph separators, U+202F, U+205F, U+3000, and the range U+2000-U+200A
// checked in the default branch.
bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable in the sense of the quoting convention: graphic characters and the ASCII
// blank. Other spaces, format characters, private-use characters and noncharacters are
// escaped.
bool isPrintable(int32_t r) {
  // The C0 controls, DEL and the C1 range are never printable. Testing r < 0xA0 puts 0x7F in the
  // second range.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == ' ') return true;
  // Every white space except the ASCII blank is escaped; for example, U+00A0 fails here because
  // the blank already returned true just above.
  if (isUnicodeSpace(r)) return false;
  // Format characters, such as the soft hyphen U+00AD, the zero-width space and direction marks
  // U+200B-U+200F, and the byte order mark U+FEFF, are escaped.
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  // These are the private-use characters: the block inside the BMP, plus everything from U+F0000
  // up, which covers planes 15 and 16.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask catches U+xFFFE and U+xFFFF in every plane; for example, 0x1FFFF & 0xFFFE is 0xFFFE.
  // U+FDD0-U+FDEF are the remaining noncharacters.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  // The tag characters are also escaped.
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The characters a terminal acts on instead of showing: C0 and C1 controls, DEL, and the
// bidirectional embeddings, overrides and isolates, which reorder the rest of the line.
bool actsOnTerminal(int32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// The text is walked one decoded character at a time. decodeRune always sets len to at least 1, so
// invalid bytes advance singly and the loop always ends.
std::string visibleForm(std::string_view text, bool oneLine) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const int32_t r = decodeRune(text, i, &len);
    // A byte that is not valid UTF-8 decodes as -1 and is kept.
    if (r < 0 || !actsOnTerminal(r) || (!oneLine && (r == '\n' || r == '\t'))) {
      // Appending the original bytes rather than re-encoding r keeps everything that is not
      // escaped identical byte for byte.
      shown.append(text.substr(i, len));
    } else if (r == '\r' || r == '\n' || r == '\t') {
      // A line feed or tab only reaches this branch in one-line mode, because the first branch
      // keeps them otherwise. A carriage return is escaped in both modes.
      shown += r == '\r' ? "\\r" : r == '\n' ? "\\n" : "\\t";
    } else if (r <= 0x7F) {
      // The remaining C0 controls and DEL get two hex digits; for example, ESC becomes \x1b.
      appendHexEscape(&shown, 'x', static_cast<uint32_t>(r), 2);
    } else {
      appendHexEscape(&shown, 'u', static_cast<uint32_t>(r), 4);
    }
  }
  return shown;
}

}  // namespace

// Digits are emitted from the highest nibble down, and bits of value above digits*4 are dropped.
// For example, 0x1b with 2 digits uses shifts 4 and 0 and gives "1b".
void appendHexEscape(std::string* out, char kind, uint32_t value, int digits) {
  out->push_back('\\');
  out->push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

// Negative counts are all below 1000, so they print plainly. Larger counts show thousands with one
// decimal as fmt rounds the double: 1350 gives "1.4k", and 999999 gives "1000.0k", with no larger
// unit.
std::string tok(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
}

std::string truncatedNote(uint64_t cut) { return fmt::format("\n...[truncated {} bytes]", cut); }

// The cut is made at a byte count and may split a multi-byte character. For example, 30001 bytes
// with a limit of 30000 keeps 30000 bytes and notes 1 truncated byte.
std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string cut(text.substr(0, limit));
  cut += truncatedNote(text.size() - limit);
  return cut;
}

// The caller must ensure i < s.size(). *len is set to 1 first, so every -1 return leaves it at 1.
int32_t decodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  *len = 1;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return b0;
  std::size_t need;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80-0xC1 and 0xF5-0xFF fall to the else branch: they are continuation bytes or
  // would start overlong or out-of-range forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F;
    // Narrowing the second byte's range rejects overlong three-byte forms (E0 80-9F) and the
    // surrogates U+D800-U+DFFF (ED A0-BF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07;
    // Likewise, F0 needs a second byte of at least 0x90 to reject overlong four-byte forms, and F4
    // allows at most 0x8F, which caps the result at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // The trailing bytes sit at i+1 through i+need, so i + need must be below the size. A character
  // cut off at the end of the text returns -1.
  if (i + need >= s.size()) return -1;
  unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return -1;
  r = (r << 6) | (b1 & 0x3F);
  // Only the second byte has the narrowed range; later continuation bytes may use the full range
  // 0x80-0xBF.
  for (std::size_t k = 2; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  *len = need + 1;
  return r;
}

bool isSpaceAt(std::string_view text, std::size_t i, std::size_t* len) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *len = 1;
    // ASCII takes a fast path: the blank and 0x09-0x0D, which are tab, line feed, vertical tab,
    // form feed and carriage return.
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  int32_t r = decodeRune(text, i, len);
  // An invalid byte is never white space, so callers treat it as part of a word.
  return r >= 0 && isUnicodeSpace(r);
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && isSpaceAt(text, begin, &len)) begin += len;
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size(); i += len) {
    // end moves past each non-space character, so it stops right after the last one. If the text
    // is all white space, begin reaches the size, the loop does not run and the result is empty.
    if (!isSpaceAt(text, i, &len)) end = i + len;
  }
  return text.substr(begin, end - begin);
}

std::string oneLine(std::string_view text) {
  std::string result;
  std::size_t i = 0, len = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpaceAt(text, i, &len)) i += len;
    std::size_t start = i;
    while (i < text.size() && !isSpaceAt(text, i, &len)) i += len;
    if (i > start) {
      if (!result.empty()) result.push_back(' ');
      result.append(text.substr(start, i - start));
    }
  }
  return result;
}

std::string quote(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q.push_back('"');
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    int32_t r = decodeRune(text, i, &len);
    if (r < 0) {
      // An invalid byte is escaped by its own value (0xFF becomes \xff). len is 1, so the next
      // byte is examined on its own.
      appendHexEscape(&q, 'x', static_cast<unsigned char>(text[i]), 2);
      continue;
    }
    switch (r) {
      case '"':
        q += "\\\"";
        continue;
      case '\\':
        q += "\\\\";
        continue;
      case '\a':
        q += "\\a";
        continue;
      case '\b':
        q += "\\b";
        continue;
      case '\f':
        q += "\\f";
        continue;
      case '\n':
        q += "\\n";
        continue;
      case '\r':
        q += "\\r";
        continue;
      case '\t':
        q += "\\t";
        continue;
      case '\v':
        q += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r)) {
      q.append(text.substr(i, len));
    } else if (r < 0x20 || r == 0x7F) {
      appendHexEscape(&q, 'x', static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      appendHexEscape(&q, 'u', static_cast<uint32_t>(r), 4);
    } else {
      appendHexEscape(&q, 'U', static_cast<uint32_t>(r), 8);
    }
  }
  q.push_back('"');
  return q;
}

std::string visible(std::string_view text) { return visibleForm(text, false); }

std::string visibleOneLine(std::string_view text) { return visibleForm(text, true); }

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = asciiLowerChar(c);
  return lower;
}

std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string durationText(std::chrono::milliseconds d) {
  // A duration of zero counts as whole seconds and prints "0s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace ostrel

// JSON writing with the program's escapes, and parsing that tolerates invalid text.
#include "state/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

#include "base/text.h"
#include "console/console.h"

namespace ostrel {
namespace {

// 0: copied as it is; 1: an ASCII byte that needs an escape; 2: a byte above 0x7F.
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Whether any of the eight bytes in `w` needs more than a plain copy: a control character,
// a quote, a backslash, "<", ">", "&", or a byte above 0x7F.
bool wordNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto hasByte = [&](unsigned char c) { return hasZero(w ^ (kOnes * c)); };
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasByte('"') | hasByte('\\') |
          hasByte('<') | hasByte('>') | hasByte('&')) != 0;
}

// The length of the run of plain bytes at the start of `s[0, n)`.
std::size_t plainRun(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (wordNeedsCare(w)) break;
  }
  while (i < n && kEscapeClass[s[i]] == 0) ++i;
  return i;
}

void appendUnicodeEscape(std::string* out, unsigned code) { appendHexEscape(out, 'u', code, 4); }

void appendAsciiEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default:
      appendUnicodeEscape(out, c);
  }
}

// The escape of each ASCII byte that needs one, padded to eight bytes so that it is
// copied in one move.
struct Escape {
  char text[8];
  uint8_t size;
};

const std::array<Escape, 128> kAsciiEscapes = [] {
  std::array<Escape, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (kEscapeClass[c] != 1) continue;
    std::string text;
    appendAsciiEscape(&text, static_cast<unsigned char>(c));
    std::memcpy(table[c].text, text.data(), text.size());
    table[c].size = static_cast<uint8_t>(text.size());
  }
  return table;
}();

// In text already known to be valid UTF-8 a byte above 0x7F needs care only when it may
// start U+2028 or U+2029.
constexpr unsigned char kLineSeparatorLead = 0xE2;

// A bit for each of the 16 bytes at `s` that needs more than a copy, in valid text.
#if defined(__SSE2__)
int careMask16(const unsigned char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  __m128i care = _mm_or_si128(control, _mm_or_si128(is('"'), is('\\')));
  care = _mm_or_si128(care, _mm_or_si128(is('<'), is('>')));
  care = _mm_or_si128(care, _mm_or_si128(is('&'), is(static_cast<char>(kLineSeparatorLead))));
  return _mm_movemask_epi8(care);
}
#endif

// Writes the JSON form of the valid UTF-8 text `s[0, n)` from `*at` on, stopping at the
// first position at or past `stop`, into `w`, which has room for six bytes per byte read
// and sixteen more. Returns the end of what was written.
char* escapeValid(const unsigned char* s, std::size_t n, std::size_t* at, std::size_t stop,
                  char* w) {
  std::size_t i = *at;
  while (i < stop) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // The sixteen bytes are stored whatever they hold; only the plain ones are kept.
      std::memcpy(w, s + i, 16);
      int care = careMask16(s + i);
      if (care == 0) {
        i += 16;
        w += 16;
        continue;
      }
      int plain = __builtin_ctz(static_cast<unsigned>(care));
      i += static_cast<std::size_t>(plain);
      w += plain;
    }
#endif
    unsigned char c = s[i];
    if (c < 128 && kEscapeClass[c] == 1) {
      std::memcpy(w, kAsciiEscapes[c].text, 8);
      w += kAsciiEscapes[c].size;
      ++i;
    } else if (c == kLineSeparatorLead && i + 2 < n && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      std::memcpy(w, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      i += 3;
    } else {
      *w++ = static_cast<char>(c);
      ++i;
    }
  }
  *at = i;
  return w;
}

// Valid text is escaped in blocks through a buffer on the stack, written without a check
// per byte; one append per block.
void appendValidJsonString(std::string* out, std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  char buffer[(kBlock + 16) * 6 + 16];
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  out->push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char* end = escapeValid(s, text.size(), &i, std::min(text.size(), i + kBlock), buffer);
    out->append(buffer, static_cast<std::size_t>(end - buffer));
  }
  out->push_back('"');
}

// The code unit of the "\uXXXX" escape at `i`, or -1 when no such escape starts there.
int32_t escapedUnit(std::string_view bytes, std::size_t i) {
  if (i + 6 > bytes.size() || bytes[i] != '\\' || bytes[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = bytes[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the text, replacing each byte that is not valid UTF-8 by U+FFFD and each escape
// of a surrogate that is not half of a pair by the escape of U+FFFD.
std::string replaceInvalidText(std::string_view bytes) {
  std::string fixed;
  fixed.reserve(bytes.size() + 16);
  std::size_t len = 0;
  for (std::size_t i = 0; i < bytes.size(); i += len) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      int32_t unit = escapedUnit(bytes, i);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(bytes, i + 6))) {
        len = 12;
        fixed.append(bytes.substr(i, len));
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        len = 6;
        fixed.append("\\ufffd");
      } else {
        // An escaped backslash is passed over whole, so that it starts no escape of its own.
        len = i + 1 < bytes.size() && bytes[i + 1] == '\\' ? 2 : 1;
        fixed.append(bytes.substr(i, len));
      }
    } else if (c < 0x80) {
      len = 1;
      fixed.push_back(bytes[i]);
    } else if (decodeRune(bytes, i, &len) < 0) {
      fixed.append("\xEF\xBF\xBD");
    } else {
      fixed.append(bytes.substr(i, len));
    }
  }
  return fixed;
}

Error parseError(simdjson::error_code code) {
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

Error parseBytes(simdjson::dom::parser& parser, std::string_view bytes, bool copy,
                 simdjson::dom::element* root) {
  auto result = parser.parse(bytes.data(), bytes.size(), copy);
  // Repairing only after simdjson fails keeps well-formed documents on its fast path.
  if (result.error() == simdjson::UTF8_ERROR || result.error() == simdjson::STRING_ERROR) {
    std::string fixed = replaceInvalidText(bytes);
    result = parser.parse(fixed.data(), fixed.size(), true);
  }
  if (result.error()) return parseError(result.error());
  *root = result.value_unsafe();
  return {};
}

}  // namespace

void appendJsonString(std::string* out, std::string_view text) {
  out->reserve(out->size() + text.size() + 2);
  if (simdjson::validate_utf8(text.data(), text.size())) {
    appendValidJsonString(out, text);
    return;
  }
  out->push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    std::size_t run = i + plainRun(s + i, n - i);
    out->append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (kEscapeClass[s[i]] == 1) {
      appendAsciiEscape(out, s[i]);
      ++i;
      continue;
    }
    std::size_t len = 0;
    int32_t r = decodeRune(text, i, &len);
    if (r < 0) {
      out->append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out->append(text.data() + i, len);
    }
    i += len;
  }
  out->push_back('"');
}

void JsonWriter::newline() {
  out_->push_back('\n');
  out_->append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_->push_back(',');
  levels_.back().empty = false;
  if (indent_ > 0) newline();
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_->push_back(bracket);
  levels_.push_back(Level{});
}

void JsonWriter::close(char bracket) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_->push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_->append(indent_ > 0 ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
}

void JsonWriter::number(int64_t value) {
  beforeValue();
  out_->append(std::to_string(value));
}

bool keyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (asciiLowerChar(key[i]) != asciiLowerChar(field[i])) return false;
  }
  return true;
}

Error parseJson(simdjson::dom::parser& parser, std::string_view bytes,
                simdjson::dom::element* root) {
  return parseBytes(parser, bytes, true, root);
}

Error parsePaddedJson(simdjson::dom::parser& parser, const std::string& bytes,
                      simdjson::dom::element* root) {
  bool padded = bytes.capacity() - bytes.size() >= simdjson::SIMDJSON_PADDING;
  return parseBytes(parser, bytes, !padded, root);
}

}  // namespace ostrel

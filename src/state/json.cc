// JSON writing with the program's escapes, and parsing that tolerates invalid text.
#include "state/json.h"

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

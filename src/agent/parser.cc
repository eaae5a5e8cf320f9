// The tool-call parser: RE2 finds where each call lies, the parts of a call are then cut
// out of its match by hand, which gives the same groups without a capturing search over
// bodies that may be megabytes long.
#include "agent/parser.h"

#include <re2/re2.h>

#include <memory>

#include "base/pattern.h"

namespace ostrel {
namespace {

// The DSML marker: "DSML" between two FULLWIDTH VERTICAL LINE characters (U+FF5C).
constexpr std::string_view kMarker =
    "\xEF\xBD\x9C"
    "DSML"
    "\xEF\xBD\x9C";
constexpr std::string_view kOpen = "<tool";
constexpr std::string_view kClose = "</tool>";

// The patterns match byte by byte (see compilePattern): every literal in them is ASCII or
// the marker's fixed bytes and the classes exclude only ASCII characters, so on valid UTF-8
// they find exactly what the same patterns find in UTF-8 mode.
struct Patterns {
  std::unique_ptr<RE2> tool = compilePattern(R"((?s)<tool\s+([^>]*?)>(.*?)</tool>)");
  std::unique_ptr<RE2> attr = compilePattern(R"re((\w+)="([^"]*)")re");
  std::unique_ptr<RE2> dsmlInvoke = compilePattern(
      "(?s)<\xEF\xBD\x9C"
      "DSML\xEF\xBD\x9C\\s*invoke\\s+([^>]*)>(.*?)"
      "(?:</tool>|</\xEF\xBD\x9C"
      "DSML\xEF\xBD\x9C\\s*invoke>)");
  std::unique_ptr<RE2> dsmlTag = compilePattern(
      "</?\xEF\xBD\x9C"
      "DSML\xEF\xBD\x9C[^>]*>");
};

// Built on first use and never destroyed, so no thread can see it torn down at exit.
const Patterns& patterns() {
  static const Patterns* const kPatterns = new Patterns;
  return *kPatterns;
}

// White space as "\s" matches it in the patterns.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view trimLineEnds(std::string_view text) {
  while (!text.empty() && isLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isLineEnd(text.back())) text.remove_suffix(1);
  return text;
}

std::map<std::string, std::string> parseAttributes(std::string_view text) {
  std::map<std::string, std::string> attrs;
  re2::StringPiece rest(text);
  std::string key, value;
  while (RE2::FindAndConsume(&rest, *patterns().attr, &key, &value)) {
    attrs[key] = value;
  }
  return attrs;
}

// `match` is one whole match of the tool pattern: "<tool", white space, the attribute
// text up to the first ">", ">", the body, "</tool>". The greedy white space leaves the
// attribute text starting at its first other character, and since that text cannot hold
// ">", the first ">" after it ends the tag.
Call callFromMatch(std::string_view match) {
  std::size_t attrStart = kOpen.size();
  while (attrStart < match.size() && isPatternSpace(match[attrStart])) ++attrStart;
  const std::size_t tagEnd = match.find('>', attrStart);
  const std::size_t bodyStart = tagEnd + 1;
  const std::size_t bodyEnd = match.size() - kClose.size();

  Call call;
  call.Attr = parseAttributes(match.substr(attrStart, tagEnd - attrStart));
  if (auto it = call.Attr.find("name"); it != call.Attr.end()) call.Name = it->second;
  call.Body = std::string(trimLineEnds(match.substr(bodyStart, bodyEnd - bodyStart)));
  return call;
}

}  // namespace

std::string normalizeDSML(std::string_view text) {
  std::string result(text);
  if (text.find(kMarker) == std::string_view::npos) return result;
  RE2::GlobalReplace(&result, *patterns().dsmlInvoke, "<tool \\1>\\2</tool>");
  RE2::GlobalReplace(&result, *patterns().dsmlTag, "");
  return result;
}

std::vector<Call> parseCalls(std::string_view reply) {
  const std::string text = normalizeDSML(reply);
  std::vector<Call> calls;
  // Every call ends with "</tool>", so none can end past the last one: searching only up
  // to it finds the same calls and never rescans a long unclosed tail.
  const std::size_t lastClose = text.rfind(kClose);
  if (lastClose == std::string::npos) return calls;
  const std::size_t end = lastClose + kClose.size();

  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < end && patterns().tool->Match(text, pos, end, RE2::UNANCHORED, &match, 1)) {
    calls.push_back(callFromMatch(match));
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return calls;
}

}  // namespace ostrel

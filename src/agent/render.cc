// The streaming reply renderer: splits the stream into lines without rescanning what it
// holds, and turns each line into its display form by a small state machine.
#include "agent/render.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/pattern.h"
#include "base/text.h"
#include "console/console.h"

namespace ostrel {
namespace {

constexpr std::string_view kClose = "</tool>";
constexpr std::string_view kFence = "```";

struct Patterns {
  std::unique_ptr<RE2> nameAttr = compilePattern(R"re(name="([^"]*)")re");
  std::unique_ptr<RE2> pathAttr = compilePattern(R"re(path="([^"]*)")re");
  std::unique_ptr<RE2> bold = compilePattern(R"re(\*\*([^*]+)\*\*)re");
  std::unique_ptr<RE2> code = compilePattern(R"re(`([^`]+)`)re");
  std::string boldRewrite = std::string(color::kBold) + "\\1" + std::string(color::kReset);
  std::string codeRewrite = std::string(color::kYellow) + "\\1" + std::string(color::kReset);
};

// Built on first use and never destroyed.
const Patterns& patterns() {
  static const Patterns* const kPatterns = new Patterns;
  return *kPatterns;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Group 1 of the first match, or empty text.
std::string firstGroup(const RE2& re, std::string_view text) {
  std::string group;
  RE2::PartialMatch(re2::StringPiece(text), re, &group);
  return group;
}

std::string toolSummary(std::string_view t) {
  const Patterns& p = patterns();
  return fmt::format("{}  > {} {}{}", color::kDim, visible(firstGroup(*p.nameAttr, t)),
                     visible(firstGroup(*p.pathAttr, t)), color::kReset);
}

std::string openingFrame(std::string_view label) {
  return fmt::format("{}  ,-- {}{}", color::kDim, visible(label), color::kReset);
}

std::string closingFrame() { return fmt::format("{}  `--{}", color::kDim, color::kReset); }

std::string codeLine(std::string_view raw) {
  return fmt::format("{}  |{} {}{}{}", color::kDim, color::kReset, color::kCyan, visible(raw),
                     color::kReset);
}

// Trailing "#" characters stay: only the leading ones mark the heading.
std::string heading(std::string_view t) {
  t.remove_prefix(std::min(t.find_first_not_of('#'), t.size()));
  return fmt::format("{}{}{}{}", color::kBold, color::kBlue, visible(trimSpace(t)), color::kReset);
}

std::string_view withoutTrailingCarriageReturns(std::string_view text) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string renderPlainSpans(std::string_view raw) {
  const Patterns& p = patterns();
  std::string text(raw);
  // Most lines hold no span at all; a search for the markers is far cheaper than one for
  // the patterns, which cannot match without them.
  if (contains(text, "**")) RE2::GlobalReplace(&text, *p.bold, p.boldRewrite);
  if (contains(text, "`")) RE2::GlobalReplace(&text, *p.code, p.codeRewrite);
  return text;
}

streamRender::streamRender(Sink sink) : sink(std::move(sink)) {}

// Only the new chunk is searched for line feeds: `buf` never holds one, so a long line
// fed byte by byte costs linear time.
void streamRender::Write(std::string_view chunk) {
  for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
    if (buf.empty()) {
      line(withoutTrailingCarriageReturns(chunk.substr(0, nl)));
    } else {
      std::string whole = std::exchange(buf, std::string());
      whole.append(chunk.substr(0, nl));
      line(withoutTrailingCarriageReturns(whole));
    }
    chunk.remove_prefix(nl + 1);
  }
  buf.append(chunk);
}

void streamRender::Flush() {
  const std::string rest = std::exchange(buf, std::string());
  if (!trimSpace(rest).empty()) line(rest);
}

// The line's kind is read from the raw text; every piece of the text that is shown goes
// through `visible` before the renderer adds its own colours, so a reply can neither send
// control sequences nor overwrite what is on the screen, and the markdown still works.
void streamRender::line(std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  if (inTool) {
    if (contains(t, kClose)) inTool = false;
    return;
  }
  if (!inCode && t.starts_with("<tool")) {
    print(toolSummary(t));
    if (!contains(t, kClose)) inTool = true;
    return;
  }
  if (t.starts_with(kFence)) {
    inCode = !inCode;
    print(inCode ? openingFrame(t.substr(kFence.size())) : closingFrame());
    return;
  }
  if (inCode) {
    print(codeLine(raw));
    return;
  }
  if (t.starts_with('#')) {
    print(heading(t));
    return;
  }
  print(renderPlainSpans(visible(raw)));
}

// One write per line, line feed included, so a line reaches the terminal whole.
void streamRender::print(std::string text) {
  text.push_back('\n');
  sink(text);
}

}  // namespace ostrel

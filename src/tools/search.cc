// The search tool: every line below a folder (or in one file) that holds a plain text.
// Each file is read whole and searched as one buffer; lines are found and counted only
// around a match, so a file without one costs a scan for a zero byte and one memmem.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/internal.h"

namespace ostrel::tools {
namespace {

bool isSkippedFolder(std::string_view name) { return name == ".git" || name == "node_modules"; }

// Collects match lines across files, up to the limit.
class MatchCollector {
 public:
  MatchCollector(const std::string& workspace, std::string_view pattern)
      : workspace_(workspace), pattern_(pattern) {}

  bool full() const { return matches_ >= kMaxSearchMatches; }
  bool empty() const { return matches_ == 0; }
  std::string take() { return std::move(result_); }

  // Adds the matching lines of one file's content. Lines never hold a line feed, so a
  // pattern with one matches nothing.
  void searchFile(const std::string& path, std::string_view content) {
    if (pattern_.find('\n') != std::string_view::npos) return;
    std::optional<std::string> rel;
    std::size_t lineNumber = 1, countedTo = 0;
    for (std::size_t from = 0; from <= content.size() && !full();) {
      std::size_t pos = findBytes(content, pattern_, from);
      if (pos == std::string_view::npos) return;
      std::size_t lineStart = lineStartBefore(content, from, pos);
      std::size_t lineEnd = lineEndFrom(content, pos + pattern_.size());
      lineNumber += static_cast<std::size_t>(
          std::count(content.begin() + countedTo, content.begin() + lineStart, '\n'));
      countedTo = lineStart;
      if (!rel) rel = relativePath(workspace_, path).value_or("");
      addMatch(*rel, lineNumber, content.substr(lineStart, lineEnd - lineStart));
      from = lineEnd + 1;
    }
  }

 private:
  // `from` is always the start of a line, so the search back ends there.
  static std::size_t lineStartBefore(std::string_view content, std::size_t from, std::size_t pos) {
    std::string_view before = content.substr(from, pos - from);
    std::size_t nl = before.rfind('\n');
    return nl == std::string_view::npos ? from : from + nl + 1;
  }

  static std::size_t lineEndFrom(std::string_view content, std::size_t pos) {
    const void* nl = std::memchr(content.data() + pos, '\n', content.size() - pos);
    return nl == nullptr ? content.size()
                         : static_cast<std::size_t>(static_cast<const char*>(nl) - content.data());
  }

  void addMatch(const std::string& rel, std::size_t lineNumber, std::string_view line) {
    std::string shown = truncate(line, kSearchLineLimit);
    fmt::format_to(std::back_inserter(result_), "{}:{}: {}\n", rel, lineNumber, trimSpace(shown));
    ++matches_;
  }

  const std::string& workspace_;
  std::string_view pattern_;
  std::string result_;
  int matches_ = 0;
};

}  // namespace

std::string searchFiles(const std::string& workspace, const std::string& root,
                        std::string_view pattern) {
  MatchCollector matches(workspace, pattern);
  std::string scratch;
  platform::walkTree(root, [&](const platform::WalkEntry& entry) {
    if (matches.full()) return platform::WalkStep::kStop;
    switch (entry.type) {
      case platform::FileType::kDirectory:
        return isSkippedFolder(entry.name) ? platform::WalkStep::kSkip
                                           : platform::WalkStep::kContinue;
      case platform::FileType::kRegular:
        break;
      default:  // links are never followed; pipes and devices are never read
        return platform::WalkStep::kContinue;
    }
    std::string_view content;
    Error err = entry.dir != nullptr
                    ? platform::readSmallFile({*entry.dir, std::string(entry.name), entry.path},
                                              kMaxSearchFileBytes, &scratch, &content)
                    : platform::readSmallFile(entry.path, kMaxSearchFileBytes, &scratch, &content);
    if (!err.ok()) return platform::WalkStep::kContinue;
    if (std::memchr(content.data(), 0, content.size()) != nullptr)
      return platform::WalkStep::kContinue;
    matches.searchFile(entry.path, content);
    return matches.full() ? platform::WalkStep::kStop : platform::WalkStep::kContinue;
  });
  return matches.empty() ? "no matches" : matches.take();
}

std::string searchTool(ToolContext& ctx, const Attr& attr) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, attrOf(attr, "path"), &resolved))
    return "ERROR: " + err.message();
  return searchFiles(ctx.workspace, resolved, attrOf(attr, "pattern"));
}

}  // namespace ostrel::tools

// The prompt's history file.
#include "console/history.h"

#include "base/text.h"
#include "platform/files.h"

namespace ostrel {
namespace {

// This mode means owner read and write only; it applies to both the history file and its lock
// file.
constexpr unsigned kPrivateFileMode = 0600;

// The backslash is escaped as well as the line feed, so a typed backslash followed by n is written
// as three characters and reads back unchanged, never as a line feed.
std::string encodeEntry(std::string_view entry) {
  std::string line;
  line.reserve(entry.size() + 1);
  for (char c : entry) {
    if (c == '\\') {
      line.append("\\\\");
    } else if (c == '\n') {
      line.append("\\n");
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

std::string decodeEntry(std::string_view line) {
  std::string entry;
  entry.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash escapes the next byte: "n" gives a line feed and any other byte stands for
    // itself. A lone backslash at the end of a line is kept as it is.
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      entry.push_back(line[i] == 'n' ? '\n' : line[i]);
    } else {
      entry.push_back(line[i]);
    }
  }
  return entry;
}

}  // namespace

std::vector<std::string> PromptHistory::load() const {
  std::vector<std::string> entries;
  std::string text;
  if (!platform::readFile(path_, &text).ok()) return entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, so an empty entry never survives a reload.
    if (end > start)
      entries.push_back(decodeEntry(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  // Only the newest kLimit entries are returned; for example, a file with 1005 lines keeps the
  // last 1000.
  if (entries.size() > kLimit) entries.erase(entries.begin(), entries.end() - kLimit);
  return entries;
}

void PromptHistory::append(const std::string& entry) const {
  platform::FileLock lock;
  // The lock makes the load, the addition and the rewrite one step across processes. If the lock
  // cannot be taken, the entry is not saved and nothing is reported.
  if (!platform::lockFile(path_ + ".lock", kPrivateFileMode, platform::LockWait::kBlock, &lock)
           .ok())
    return;
  std::vector<std::string> entries = load();
  entries.push_back(entry);
  // Trimming happens after the new entry is added, so the newest entry is always kept and the
  // oldest ones are dropped.
  std::size_t first = entries.size() > kLimit ? entries.size() - kLimit : 0;
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) text += encodeEntry(entries[i]);
  (void)platform::writeFileAtomic(path_, text, kPrivateFileMode, platform::ExistingMode::kReplace);
}

bool isRemembered(std::string_view typed) {
  // A leading blank or tab marks the line as private. This is checked before trimming, because
  // trimming would erase the mark.
  if (typed.empty() || typed[0] == ' ' || typed[0] == '\t') return false;
  std::string_view line = trimSpace(typed);
  if (line.empty()) return false;
  // Only the first word is compared: "/use" alone, or followed by a blank, tab or line feed, is
  // left out, while "/user-guide" is kept.
  return line.substr(0, line.find_first_of(" \t\n")) != "/use";
}

}  // namespace ostrel

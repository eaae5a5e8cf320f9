// The history of the requests typed at the prompt, kept across runs in a file of the data
// folder: one entry per line (a backslash and a line feed inside an entry escaped as "\\"
// and "\n"), the newest last, at most kLimit entries, readable by its owner only. Several
// instances of the program add to it in turn, under a lock, so none loses another's lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class PromptHistory {
 public:
  static constexpr std::size_t kLimit = 1000;

  explicit PromptHistory(std::string path) : path_(std::move(path)) {}

  // The entries, oldest first; none when the file is missing or unreadable.
  std::vector<std::string> load() const;

  // Adds the entry at the end, dropping the oldest ones past the limit. A failure to write
  // is not reported: the history is a convenience, never worth an error line.
  void append(const std::string& entry) const;

 private:
  std::string path_;
};

// Whether a line typed at the prompt goes into the history: not an empty one, not one the
// user marked private by starting it with a blank, and never a /use line, which holds the
// service key.
bool isRemembered(std::string_view typed);

}  // namespace ostrel

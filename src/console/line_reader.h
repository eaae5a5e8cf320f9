// The one buffered line reader over standard input: every question the program asks
// reads through it. Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/history.h"
#include "platform/line_editor.h"

namespace ostrel {

// The one buffered reader over standard input. Every question reads through it, so that
// input read ahead is never lost between questions.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  explicit LineReader(int fd);

  // Reads up to and including the next line feed, however long the line. Returns false
  // when nothing at all could be read (end of input or an error), and when an
  // interruption is pending or comes while waiting: then the part of a line read so far
  // is dropped and `interrupted()` says so.
  bool readRawLine(std::string* line);

  // Whether a line read at the prompt may join the history of requests.
  enum class Remember { kNo, kRequest };

  // Prints the prompt, reads one line and trims white space from both ends. With kRequest,
  // a line the history takes (see isRemembered) is added to it.
  bool readLine(std::string_view prompt, std::string* line, Remember remember = Remember::kNo);

  // From now on, when standard input is a terminal, lines are read through its line
  // editor, with the history of requests kept in the file at `historyPath`.
  void useTerminal(const std::string& historyPath);

  // Whether the last read ended because of an interruption rather than end of input.
  bool interrupted() const { return interrupted_; }

  // Whether that interruption cleared a line that held text (a Ctrl-C in the line editor).
  bool clearedText() const { return clearedText_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool interrupted_ = false;
  bool clearedText_ = false;
  std::unique_ptr<platform::LineEditor> editor_;
  std::optional<PromptHistory> history_;

  bool readEdited(std::string_view prompt, std::string* line, Remember remember);
};

// The process-wide reader over standard input.
LineReader& stdinReader();

}  // namespace ostrel

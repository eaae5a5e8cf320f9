// The line editor of a terminal: the prompt's line can be edited (cursor by character and
// word, Home and End, deleting by character, word and to either end of the line), earlier
// lines come back with Up and Down and an incremental reverse search (Ctrl-R), and a paste
// of many lines (bracketed paste) becomes one line holding its line feeds. Only used when
// standard input is a terminal; main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

class LineEditor {
 public:
  // An editor over standard input and output, or nothing when standard input is not a
  // terminal (or the editor cannot start there).
  static std::unique_ptr<LineEditor> forTerminal();

  virtual ~LineEditor() = default;

  enum class Outcome {
    kLine,         // a line was entered
    kEnd,          // end of input (Ctrl-D on an empty line), or the program is ending
    kInterrupted,  // Ctrl-C
  };

  // Shows `prompt` (its colour sequences are allowed, and line feeds at its start) and reads
  // one line, without its final line feed. On kInterrupted, `*hadText` says whether the line
  // held any text when Ctrl-C came.
  virtual Outcome readLine(std::string_view prompt, std::string* line, bool* hadText) = 0;

  // The earlier lines Up and Down walk through, oldest first.
  virtual void setHistory(const std::vector<std::string>& entries) = 0;
  virtual void addHistory(const std::string& entry) = 0;
};

}  // namespace ostrel::platform

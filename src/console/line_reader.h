// The one buffered line reader over standard input: every question the program asks
// reads through it. Main thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

  // Prints the prompt, reads one line and trims white space from both ends.
  bool readLine(std::string_view prompt, std::string* line);

  // Whether the last read ended because of an interruption rather than end of input.
  bool interrupted() const { return interrupted_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool interrupted_ = false;
};

// The process-wide reader over standard input.
LineReader& stdinReader();

}  // namespace ostrel

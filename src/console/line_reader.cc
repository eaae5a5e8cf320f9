// The standard-input line reader.
#include "console/line_reader.h"

#include <cstring>

#include "base/text.h"
#include "console/console.h"
#include "platform/io.h"
#include "platform/signals.h"

namespace ostrel {

// The buffer is allocated once at full size; start_ and end_ mark the bytes in it that have not
// been read yet.
LineReader::LineReader(int fd) : fd_(fd), buf_(kBufferSize, '\0') {}

bool LineReader::readRawLine(std::string* line) {
  line->clear();
  // A pending interrupt ends the read before any byte is taken from the buffer.
  interrupted_ = platform::interruptPending();
  if (interrupted_) return false;
  bool gotAny = false;
  for (;;) {
    if (start_ < end_) {
      gotAny = true;
      const char* from = buf_.data() + start_;
      const void* nl = std::memchr(from, '\n', end_ - start_);
      // take includes the line feed. Without one, the rest of the buffer is taken, and the loop
      // reads more input to finish the line.
      std::size_t take = nl ? static_cast<const char*>(nl) - from + 1 : end_ - start_;
      line->append(from, take);
      start_ += take;
      if (nl) return true;
    }
    // At end of input, a partial last line still counts as a line; with nothing gathered, the call
    // reports the end.
    if (eof_) return gotAny;
    long n = platform::readSome(fd_, buf_.data(), buf_.size());
    if (n == platform::kReadInterrupted) {
      interrupted_ = true;
      // An interrupted read drops the partial line.
      line->clear();
      return false;
    }
    start_ = 0;
    // A result of zero, or a negative one other than kReadInterrupted, ends input for all later
    // calls.
    end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0) eof_ = true;
  }
}

void LineReader::useTerminal(const std::string& historyPath) {
  editor_ = platform::LineEditor::forTerminal();
  // Without a terminal editor, readLine keeps using the raw buffered reading.
  if (!editor_) return;
  history_.emplace(historyPath);
  editor_->setHistory(history_->load());
}

bool LineReader::readEdited(std::string_view prompt, std::string* line, Remember remember) {
  std::string typed;
  clearedText_ = false;
  switch (editor_->readLine(prompt, &typed, &clearedText_)) {
    case platform::LineEditor::Outcome::kLine:
      break;
    case platform::LineEditor::Outcome::kInterrupted:
      interrupted_ = true;
      line->clear();
      return false;
    case platform::LineEditor::Outcome::kEnd:
      interrupted_ = platform::interruptPending();
      line->clear();
      return false;
  }
  interrupted_ = false;
  // Only request lines that isRemembered accepts are added, untrimmed, to both the editor's
  // in-memory history and the file.
  if (remember == Remember::kRequest && isRemembered(typed)) {
    editor_->addHistory(typed);
    history_->append(typed);
  }
  *line = std::string(trimSpace(typed));
  return true;
}

bool LineReader::readLine(std::string_view prompt, std::string* line, Remember remember) {
  if (editor_) return readEdited(prompt, line, remember);
  out(prompt);
  std::string raw;
  // The raw line still holds its line feed and any carriage return; trimSpace removes them along
  // with other white space at the edges.
  if (!readRawLine(&raw)) {
    line->clear();
    return false;
  }
  *line = std::string(trimSpace(raw));
  return true;
}

LineReader& stdinReader() {
  // There is one reader per process, so bytes buffered past one line are not lost between calls.
  static LineReader reader(platform::kStdin);
  return reader;
}

}  // namespace ostrel

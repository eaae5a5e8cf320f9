// Shows a model reply while it streams in, one whole line at a time: fenced code framed
// and coloured, headings in bold blue, **bold** and `code` spans, and each tool call as one
// dim summary line with its markup and body hidden; control characters show as escapes
// (see `visible`). It only displays; the reply that is stored and parsed is never changed
// by it.
// A renderer serves one model call and is used on the main thread only.
#pragma once

#include <string>
#include <string_view>

#include "console/console.h"

namespace ostrel {

// The plain-line transform: each **span** in bold, then, in that result, each `span` in
// yellow; the asterisks and backticks of a replaced span are dropped.
std::string renderPlainSpans(std::string_view raw);

class streamRender {
 public:
  explicit streamRender(Sink sink = out);

  // Renders every line that the chunk completes; keeps the unfinished rest.
  void Write(std::string_view chunk);

  // Renders what is left after the last chunk, unless it is only white space.
  void Flush();

 private:
  void line(std::string_view raw);
  void print(std::string text);

  Sink sink;
  std::string buf;      // the current unfinished line: never holds a line feed
  bool inCode = false;  // inside a fenced code block; never on together with inTool
  bool inTool = false;  // inside a tool call whose "</tool>" has not been seen; lines hidden
};

}  // namespace ostrel

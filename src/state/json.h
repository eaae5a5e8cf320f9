// The JSON writer shared by the configuration file, the session files and the request
// bodies, and the reading helpers over simdjson.
//
// Writing: members in the order they are written, texts with "<", ">", "&", U+2028 and
// U+2029 always escaped and every byte that is not valid UTF-8 written as \ufffd.
// Reading: keys are matched without regard to letter case.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

// Appends the text as a JSON string, quotes included.
void appendJsonString(std::string* out, std::string_view text);

// Builds one JSON document into a caller's text. Compact by default; with an indent, each
// member and element stands on its own line, indented by that many blanks per level.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view value);
  void number(int64_t value);

 private:
  struct Level {
    bool empty = true;
  };
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string* out_;
  int indent_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Whether a member's key names the field, ignoring ASCII letter case.
bool keyMatches(std::string_view key, std::string_view field);

// Parses a document. Bytes that are not valid UTF-8 and escapes of a surrogate that is not
// half of a pair are read as U+FFFD, as the writer would have written them, instead of
// failing the whole document.
Error parseJson(simdjson::dom::parser& parser, std::string_view bytes,
                simdjson::dom::element* root);

// The same for a text whose capacity leaves simdjson's padding behind its content (read
// with that much spare capacity), which saves copying it.
Error parsePaddedJson(simdjson::dom::parser& parser, const std::string& bytes,
                      simdjson::dom::element* root);

}  // namespace ostrel

// Reads the tool calls out of a finished model reply. Two markups are accepted: the
// program's own "<tool ...>body</tool>" and the DSML markup, which is rewritten into the
// first before any call is read. The reply is flat text: code fences and quoting mean
// nothing here, and text that is not a call is ignored without a message.
// Pure functions; the compiled patterns are built once and then only read, so any thread
// may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One tool call as written in a reply.
struct Call {
  // The "name" attribute; empty when there is none.
  std::string Name;
  // Every attribute of the opening tag, "name" included; a later duplicate wins.
  std::map<std::string, std::string> Attr;
  // The text up to "</tool>", without carriage returns or line feeds at either end.
  std::string Body;
};

// The calls of the reply in the order of their opening tags; empty when it holds none.
std::vector<Call> parseCalls(std::string_view reply);

// The text with each DSML invoke rewritten as a tool call and every other DSML tag deleted
// (keeping the text between tags); unchanged when the text holds no DSML marker.
std::string normalizeDSML(std::string_view text);

}  // namespace ostrel

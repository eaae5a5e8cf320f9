// Pieces the tool files share with each other, their tests and the benchmarks; other
// subsystems use tools.h only. Main thread only, like the tools themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/process.h"
#include "tools/tools.h"

namespace ostrel::tools {

using Attr = std::map<std::string, std::string>;

inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kFolderMode = 0755;
inline constexpr std::size_t kReadFileLimit = 200000;
// A file to edit is read whole; a larger one is refused before it is read.
inline constexpr std::size_t kEditFileLimit = 64 << 20;
inline constexpr std::size_t kCommandOutputLimit = 30000;
inline constexpr std::size_t kMaxSearchMatches = 100;
inline constexpr std::size_t kMaxSearchFileBytes = 1048576;
inline constexpr std::size_t kSearchLineLimit = 200;

// The value of an attribute; a missing one reads as the empty text.
const std::string& attrOf(const Attr& attr, const char* key);

// The first occurrence of `needle` in `haystack` at or after `from`, or npos. An empty
// needle is found at `from`.
std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from);

// Where a cleaned absolute path leads: the deepest part of it whose links can be
// evaluated, as a real path, and the rest below it (empty when the whole path exists).
// A symbolic link that cannot be evaluated itself (its target is missing) is followed
// by its text, so a write through a dangling link is judged by where it would land.
Error whereItLeads(const std::string& path, std::string* real, std::string* rest);

// Whether the last element of a path is followed when it is a link: reading and writing
// go through a link to its target; deleting, moving and making a folder act on the link.
enum class Follow { kLast, kNotLast };

// Where a tool acts, once the path has passed the confinement: the workspace's real path,
// and below it the real folder (links evaluated) and the name in it. The tools open that
// folder beneath the workspace by handle, so a link swapped in afterwards is refused
// rather than followed.
struct Place {
  std::string shown;  // the cleaned absolute path, as messages name it
  std::string realWorkspace;
  std::string dir;   // relative to realWorkspace, "." for the workspace itself
  std::string name;  // one element, "." for the folder itself
};

// Confines the path (as `resolve` does) and finds its place.
Error locate(const std::string& workspace, const std::string& path, Follow follow, Place* place);

// The place of a cleaned absolute path below the workspace's real path; `*inside` is
// false (and `*place` untouched) when it leads outside.
Error placeBeneath(const std::string& realWorkspace, const std::string& shown, Follow follow,
                   Place* place, bool* inside);

// The consent question in a tool context; a context without a map or a reader to ask
// through answers no.
bool ask(ToolContext& ctx, const std::string& kind);

// One tool: its name in the markup, the verb and colour of its action line, what follows
// the verb, and what carries it out. The dispatcher, the action lines and the tests all
// read this one table.
struct Tool {
  std::string_view name;
  std::string_view verb;  // empty: the tool prints its own line (use_skill)
  std::string_view colour;
  std::string (*detail)(const Attr& attr, const std::string& body);
  std::string (*run)(ToolContext& ctx, const Attr& attr, const std::string& body);
};

// The tool of that name, or nullptr.
const Tool* findTool(std::string_view name);

// The coloured line a tool prints before it does anything; empty for use_skill (which
// prints its own) and for names that are no tool.
std::string actionLine(const std::string& name, const Attr& attr, const std::string& body);

// Copies a file or a folder tree from one place to another inside the workspace, making
// the destination's missing parent folders first. A link is copied as what it points to,
// provided that lies inside the workspace; a link leading outside, a link back to a folder
// being copied, or a destination inside the source ends the copy with an error. What was
// copied before an error stays.
Error copyTree(const Place& from, const Place& to);

// The search tool's work below `root` (already confined): the match lines, or
// "no matches". Files are searched on `threads` threads (one: on the calling thread
// alone); the result is the same for any number.
std::string searchFiles(const std::string& workspace, const std::string& root,
                        std::string_view pattern, unsigned threads);

// The searching threads for this machine: one per core, eight at most.
unsigned searchThreads();

std::string searchTool(ToolContext& ctx, const Attr& attr);

// Whether the command matches the safety blocklist.
bool isBlocked(std::string_view command);

// The command tool's result: the kept output, the cut note and the one ending that
// applies.
std::string commandResult(const platform::RunResult& run, const ToolSettings& settings);

std::string commandTool(ToolContext& ctx, const std::string& body);

}  // namespace ostrel::tools

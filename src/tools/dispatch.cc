// The tool dispatcher and the file tools: read_file, list_dir, make_dir, write_file,
// edit_file, delete_path, move_path and copy_path.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "base/pattern.h"
#include "base/text.h"
#include "console/console.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "skills/skills.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace tools {
namespace {

constexpr char kDenied[] = "DENIED by user";

std::string failed(const Error& err) { return "ERROR: " + err.message(); }

// Both edit blocks are matched byte by byte, so a body that is not valid UTF-8 is taken as
// it is.
const RE2& oldRe() {
  static const std::unique_ptr<RE2> re = compilePattern(R"((?s)<old>\n?(.*?)\n?</old>)");
  return *re;
}

const RE2& newRe() {
  static const std::unique_ptr<RE2> re = compilePattern(R"((?s)<new>\n?(.*?)\n?</new>)");
  return *re;
}

// The old and new texts of an edit body; false when either block is missing.
bool editTexts(const std::string& body, std::string* oldText, std::string* newText) {
  return RE2::PartialMatch(body, oldRe(), oldText) && RE2::PartialMatch(body, newRe(), newText);
}

// Non-overlapping occurrences from the left; an empty text occurs once more than the
// content has characters.
std::size_t countOccurrences(std::string_view content, std::string_view text) {
  std::size_t count = 0;
  if (text.empty()) {
    for (std::size_t i = 0, len = 0; i < content.size(); i += len) {
      decodeRune(content, i, &len);
      ++count;
    }
    return count + 1;
  }
  for (std::size_t pos = findBytes(content, text, 0); pos != std::string_view::npos;
       pos = findBytes(content, text, pos + text.size()))
    ++count;
  return count;
}

// The folder of a place, opened beneath the workspace; with `create`, made on the way.
Error openPlaceDir(const Place& place, bool create, platform::Dir* workspace, platform::Dir* dir) {
  if (Error err = platform::openDir(place.realWorkspace, workspace)) return err;
  return platform::openDirBeneath(*workspace, place.dir, create, kFolderMode, place.shown, dir);
}

std::string readFileTool(ToolContext& ctx, const std::string& path) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kLast, &place)) return failed(err);
  if (Error err = openPlaceDir(place, false, &workspace, &dir)) return failed(err);
  std::string head;
  uint64_t total = 0;
  if (Error err =
          platform::readFileHead({dir, place.name, place.shown}, kReadFileLimit, &head, &total))
    return failed(err);
  if (total > kReadFileLimit) head += truncatedNote(total - kReadFileLimit);
  return head;
}

std::string listDirTool(ToolContext& ctx, const std::string& path) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kLast, &place)) return failed(err);
  if (Error err = openPlaceDir(place, false, &workspace, &dir)) return failed(err);
  std::vector<platform::DirEntry> entries;
  if (Error err = platform::readDirEntries({dir, place.name, place.shown}, &entries))
    return failed(err);
  std::string listing;
  for (const platform::DirEntry& e : entries) {
    listing += e.name;
    if (e.type == platform::FileType::kDirectory) listing += '/';
    listing += '\n';
  }
  return listing;
}

std::string makeDirTool(ToolContext& ctx, const std::string& path) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kNotLast, &place)) return failed(err);
  if (Error err = openPlaceDir(place, true, &workspace, &dir)) return failed(err);
  if (Error err = platform::makeDir({dir, place.name, place.shown}, kFolderMode))
    return failed(err);
  return "ok, created " + path;
}

std::string writeFileTool(ToolContext& ctx, const std::string& path, const std::string& body) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kLast, &place)) return failed(err);
  if (!ask(ctx, "write")) return kDenied;
  if (!openPlaceDir(place, true, &workspace, &dir).ok()) {
    // The folder could not be made: say why it cannot be opened, as a plain write would.
    if (Error err = openPlaceDir(place, false, &workspace, &dir)) return failed(err);
  }
  if (Error err =
          platform::writeRegularFile({dir, place.name, place.shown}, body + "\n", kFileMode))
    return failed(err);
  return "ok, wrote " + path;
}

std::string editFileTool(ToolContext& ctx, const std::string& path, const std::string& body) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kLast, &place)) return failed(err);
  std::string oldText, newText;
  if (!editTexts(body, &oldText, &newText))
    return "ERROR: edit_file needs <old>..</old> and <new>..</new>";
  if (Error err = openPlaceDir(place, false, &workspace, &dir)) return failed(err);
  platform::At at{dir, place.name, place.shown};
  std::string content;
  if (Error err = platform::readFileUpTo(at, kEditFileLimit, &content)) return failed(err);
  std::size_t count = countOccurrences(content, oldText);
  if (count != 1) return fmt::format("ERROR: <old> text found {} times, must be exactly 1", count);
  if (!ask(ctx, "write")) return kDenied;
  content.replace(findBytes(content, oldText, 0), oldText.size(), newText);
  if (Error err = platform::writeRegularFile(at, content, kFileMode)) return failed(err);
  return "ok, edited " + path;
}

// Both comparisons guard the workspace: through its links, and as written.
bool isWorkspaceRoot(const std::string& workspace, const std::string& resolved) {
  std::string realPath, realWorkspace;
  if (platform::realPath(resolved, &realPath).ok() &&
      platform::realPath(workspace, &realWorkspace).ok() && realPath == realWorkspace)
    return true;
  return cleanPath(resolved) == cleanPath(workspace);
}

std::string deletePathTool(ToolContext& ctx, const std::string& path) {
  Place place;
  platform::Dir workspace, dir;
  if (Error err = locate(ctx.workspace, path, Follow::kNotLast, &place)) return failed(err);
  if (place.name == "." || isWorkspaceRoot(ctx.workspace, place.shown))
    return "ERROR: refusing to delete the workspace root";
  if (!ask(ctx, "delete")) return kDenied;
  if (Error err = openPlaceDir(place, false, &workspace, &dir)) {
    // A folder that is not there holds nothing to delete.
    if (err.isNotFound()) return "ok, deleted " + path;
    return failed(err);
  }
  if (Error err = platform::removeAll({dir, place.name, place.shown})) return failed(err);
  return "ok, deleted " + path;
}

// A copy follows links on both sides, to places checked to lie inside.
std::string copyTool(ToolContext& ctx, const std::string& path, const std::string& to) {
  Place from, dest;
  if (Error err = locate(ctx.workspace, path, Follow::kLast, &from)) return failed(err);
  if (Error err = locate(ctx.workspace, to, Follow::kLast, &dest)) return failed(err);
  if (!ask(ctx, "write")) return kDenied;
  if (Error err = copyTree(from, dest)) return failed(err);
  return "ok, copied " + path + " to " + to;
}

// A move renames the entries themselves, links included, each by its folder's handle.
std::string moveTool(ToolContext& ctx, const std::string& path, const std::string& to) {
  Place from, dest;
  if (Error err = locate(ctx.workspace, path, Follow::kNotLast, &from)) return failed(err);
  if (Error err = locate(ctx.workspace, to, Follow::kNotLast, &dest)) return failed(err);
  if (!ask(ctx, "write")) return kDenied;
  platform::Dir workspace, fromDir, destWorkspace, destDir;
  if (Error err = openPlaceDir(dest, true, &destWorkspace, &destDir)) return failed(err);
  if (Error err = openPlaceDir(from, false, &workspace, &fromDir)) return failed(err);
  if (Error err =
          platform::renamePath({fromDir, from.name, from.shown}, {destDir, dest.name, dest.shown}))
    return failed(err);
  return "ok, moved " + path + " to " + to;
}

// What follows the verb in each tool's action line. The line is all the user sees of the
// call before the consent question, so the model's texts in it are shown in the one-line
// visible form: a carriage return or an erase sequence cannot overwrite a path or a
// command with a harmless one, and nothing can end the line early.
std::string pathDetail(const Attr& attr, const std::string&) {
  return visibleOneLine(attrOf(attr, "path"));
}

// The pattern is quoted, which already escapes it.
std::string searchDetail(const Attr& attr, const std::string&) {
  return quote(attrOf(attr, "pattern")) + " in " + visibleOneLine(attrOf(attr, "path"));
}

std::string writeDetail(const Attr& attr, const std::string& body) {
  return fmt::format("{} {}({} bytes){}", visibleOneLine(attrOf(attr, "path")), color::kDim,
                     body.size(), color::kReset);
}

std::string moveDetail(const Attr& attr, const std::string&) {
  return visibleOneLine(attrOf(attr, "path")) + " -> " + visibleOneLine(attrOf(attr, "to"));
}

// The whole command, line feeds included, since all of it runs.
std::string commandDetail(const Attr&, const std::string& body) {
  return fmt::format("{}$ {}{}", color::kDim, visibleOneLine(trimSpace(body)), color::kReset);
}

std::string noDetail(const Attr&, const std::string&) { return ""; }

}  // namespace

const std::string& attrOf(const Attr& attr, const char* key) {
  static const std::string kEmpty;
  auto it = attr.find(key);
  return it == attr.end() ? kEmpty : it->second;
}

std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  return platform::findBytes(haystack, needle, from);
}

std::string actionLine(const std::string& name, const Attr& attr, const std::string& body) {
  const Tool* tool = findTool(name);
  if (tool == nullptr || tool->verb.empty()) return "";
  return fmt::format("{}* {}{} {}\n", tool->colour, tool->verb, color::kReset,
                     tool->detail(attr, body));
}

const Tool* findTool(std::string_view name) {
  using namespace color;
  static const Tool kTools[] = {
      {"read_file", "read", kGreen, pathDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return readFileTool(ctx, attrOf(a, "path"));
       }},
      {"list_dir", "list", kGreen, pathDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return listDirTool(ctx, attrOf(a, "path"));
       }},
      {"search", "search", kGreen, searchDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) { return searchTool(ctx, a); }},
      {"make_dir", "mkdir", kGreen, pathDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return makeDirTool(ctx, attrOf(a, "path"));
       }},
      {"write_file", "write", kYellow, writeDetail,
       [](ToolContext& ctx, const Attr& a, const std::string& body) {
         return writeFileTool(ctx, attrOf(a, "path"), body);
       }},
      {"edit_file", "edit", kYellow, pathDetail,
       [](ToolContext& ctx, const Attr& a, const std::string& body) {
         return editFileTool(ctx, attrOf(a, "path"), body);
       }},
      {"delete_path", "delete", kYellow, pathDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return deletePathTool(ctx, attrOf(a, "path"));
       }},
      {"move_path", "move_path", kGreen, moveDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return moveTool(ctx, attrOf(a, "path"), attrOf(a, "to"));
       }},
      {"copy_path", "copy_path", kGreen, moveDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return copyTool(ctx, attrOf(a, "path"), attrOf(a, "to"));
       }},
      {"run_command", "run", kYellow, commandDetail,
       [](ToolContext& ctx, const Attr&, const std::string& body) {
         return commandTool(ctx, body);
       }},
      // use_skill prints its own line.
      {"use_skill", "", kGreen, noDetail,
       [](ToolContext& ctx, const Attr& a, const std::string&) {
         return useSkill(ctx.dataDir, attrOf(a, "skill"));
       }},
  };
  for (const Tool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace tools

std::string runTool(ToolContext& ctx, const std::string& name,
                    const std::map<std::string, std::string>& attr, const std::string& body) {
  const tools::Tool* tool = tools::findTool(name);
  if (tool == nullptr) return "ERROR: unknown tool " + name;
  out(tools::actionLine(name, attr, body));
  return tool->run(ctx, attr, body);
}

}  // namespace ostrel

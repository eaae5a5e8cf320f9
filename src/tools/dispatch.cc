// The tool dispatcher and the file tools: read_file, list_dir, make_dir, write_file,
// edit_file, delete_path, move_path and copy_path, with the recursive copy.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/fs.h"
#include "skills/skills.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace tools {
namespace {

constexpr unsigned kFileMode = 0644;
constexpr unsigned kFolderMode = 0755;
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

std::string readFileTool(ToolContext& ctx, const std::string& path) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  std::string head;
  uint64_t total = 0;
  if (Error err = platform::readRegularFileHead(resolved, kReadFileLimit, &head, &total))
    return failed(err);
  if (total > kReadFileLimit) head += truncatedNote(total - kReadFileLimit);
  return head;
}

std::string listDirTool(ToolContext& ctx, const std::string& path) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  std::vector<platform::DirEntry> entries;
  if (Error err = platform::readDirEntries(resolved, &entries)) return failed(err);
  std::string listing;
  for (const platform::DirEntry& e : entries) {
    listing += e.name;
    if (e.type == platform::FileType::kDirectory) listing += '/';
    listing += '\n';
  }
  return listing;
}

std::string makeDirTool(ToolContext& ctx, const std::string& path) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  if (Error err = platform::makeDirs(resolved, kFolderMode)) return failed(err);
  return "ok, created " + path;
}

std::string writeFileTool(ToolContext& ctx, const std::string& path, const std::string& body) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  if (!ask(ctx, "write")) return kDenied;
  // A failure here shows as the write's own error just below.
  platform::makeDirs(platform::parentPath(resolved), kFolderMode);
  if (Error err = platform::writeRegularFile(resolved, body + "\n", kFileMode)) return failed(err);
  return "ok, wrote " + path;
}

std::string editFileTool(ToolContext& ctx, const std::string& path, const std::string& body) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  std::string oldText, newText;
  if (!editTexts(body, &oldText, &newText))
    return "ERROR: edit_file needs <old>..</old> and <new>..</new>";
  std::string content;
  if (Error err = platform::readRegularFile(resolved, &content)) return failed(err);
  std::size_t count = countOccurrences(content, oldText);
  if (count != 1) return fmt::format("ERROR: <old> text found {} times, must be exactly 1", count);
  if (!ask(ctx, "write")) return kDenied;
  content.replace(findBytes(content, oldText, 0), oldText.size(), newText);
  if (Error err = platform::writeRegularFile(resolved, content, kFileMode)) return failed(err);
  return "ok, edited " + path;
}

// Both comparisons guard the workspace: through its links, and as written.
bool isWorkspaceRoot(const std::string& workspace, const std::string& resolved) {
  std::string realPath, realWorkspace;
  if (!platform::realPath(resolved, &realPath) && !platform::realPath(workspace, &realWorkspace) &&
      realPath == realWorkspace)
    return true;
  return platform::cleanPath(resolved) == platform::cleanPath(workspace);
}

std::string deletePathTool(ToolContext& ctx, const std::string& path) {
  std::string resolved;
  if (Error err = resolve(ctx.workspace, path, &resolved)) return failed(err);
  if (isWorkspaceRoot(ctx.workspace, resolved))
    return "ERROR: refusing to delete the workspace root";
  if (!ask(ctx, "delete")) return kDenied;
  if (Error err = platform::removeAll(resolved)) return failed(err);
  return "ok, deleted " + path;
}

std::string moveOrCopyTool(ToolContext& ctx, bool copy, const std::string& path,
                           const std::string& to) {
  std::string from, dest;
  if (Error err = resolve(ctx.workspace, path, &from)) return failed(err);
  if (Error err = resolve(ctx.workspace, to, &dest)) return failed(err);
  if (!ask(ctx, "write")) return kDenied;
  if (Error err = platform::makeDirs(platform::parentPath(dest), kFolderMode)) return failed(err);
  Error err = copy ? copyTree(ctx.workspace, from, dest) : platform::renamePath(from, dest);
  if (err) return failed(err);
  return (copy ? "ok, copied " : "ok, moved ") + path + " to " + to;
}

// One recursive copy. `sources` holds the real paths of the folders being copied, from
// the top down to the current one: a folder met again is a link loop, and a destination
// below any of them would grow while it is read.
class TreeCopier {
 public:
  explicit TreeCopier(std::string realWorkspace) : realWorkspace_(std::move(realWorkspace)) {}

  Error copy(const std::string& from, const std::string& to) {
    platform::FileInfo info;
    if (Error err = platform::fileInfo(from, &info)) return err;
    std::string realFrom, realTo;
    if (Error err = platform::realPath(from, &realFrom)) return err;
    if (!isWithin(realWorkspace_, realFrom))
      return Error(fmt::format("copy {}: the link leads outside the workspace", from));
    if (Error err = destinationReal(to, &realTo)) return err;
    if (info.type != platform::FileType::kDirectory) {
      return platform::copyRegularFile(from, to, info.mode);
    }
    return copyFolder(from, to, realFrom, realTo);
  }

 private:
  // Where the destination lands, links evaluated; it must stay in the workspace, also
  // when an entry already there is a link.
  Error destinationReal(const std::string& to, std::string* realTo) {
    std::string real, rest;
    if (Error err = whereItLeads(platform::cleanPath(to), &real, &rest)) return err;
    *realTo = rest.empty() ? real : platform::cleanPath(real + "/" + rest);
    if (!isWithin(realWorkspace_, *realTo))
      return Error(fmt::format("copy to {}: the destination leads outside the workspace", to));
    return {};
  }

  Error copyFolder(const std::string& from, const std::string& to, const std::string& realFrom,
                   const std::string& realTo) {
    // A folder copied onto itself already holds everything the copy would write.
    if (realFrom == realTo) return {};
    if (std::find(sources_.begin(), sources_.end(), realFrom) != sources_.end())
      return Error(fmt::format("copy {}: a link leads back to a folder being copied", from));
    sources_.push_back(realFrom);
    for (const std::string& source : sources_) {
      if (isWithin(source, realTo)) return Error(fmt::format("cannot copy {} into itself", from));
    }
    if (Error err = platform::makeDirs(to, kFolderMode)) return err;
    std::vector<platform::DirEntry> entries;
    if (Error err = platform::readDirEntries(from, &entries)) return err;
    for (const platform::DirEntry& e : entries) {
      if (Error err = copy(from + "/" + e.name, to + "/" + e.name)) return err;
    }
    sources_.pop_back();
    return {};
  }

  std::string realWorkspace_;
  std::vector<std::string> sources_;
};

}  // namespace

const std::string& attrOf(const Attr& attr, const char* key) {
  static const std::string kEmpty;
  auto it = attr.find(key);
  return it == attr.end() ? kEmpty : it->second;
}

std::string truncatedNote(uint64_t cut) { return fmt::format("\n...[truncated {} bytes]", cut); }

std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* hit =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::string actionLine(const std::string& name, const Attr& attr, const std::string& body) {
  using namespace color;
  const std::string& path = attrOf(attr, "path");
  auto simple = [&](std::string_view colour, std::string_view verb) {
    return fmt::format("{}* {}{} {}\n", colour, verb, kReset, path);
  };
  if (name == "read_file") return simple(kGreen, "read");
  if (name == "list_dir") return simple(kGreen, "list");
  if (name == "make_dir") return simple(kGreen, "mkdir");
  if (name == "edit_file") return simple(kYellow, "edit");
  if (name == "delete_path") return simple(kYellow, "delete");
  if (name == "search")
    return fmt::format("{}* search{} {} in {}\n", kGreen, kReset, quote(attrOf(attr, "pattern")),
                       path);
  if (name == "write_file")
    return fmt::format("{}* write{} {} {}({} bytes){}\n", kYellow, kReset, path, kDim, body.size(),
                       kReset);
  if (name == "move_path" || name == "copy_path")
    return fmt::format("{}* {}{} {} -> {}\n", kGreen, name, kReset, path, attrOf(attr, "to"));
  if (name == "run_command")
    return fmt::format("{}* run{} {}$ {}{}\n", kYellow, kReset, kDim, trimSpace(body), kReset);
  return "";
}

Error copyTree(const std::string& workspace, const std::string& from, const std::string& to) {
  std::string realWorkspace;
  if (Error err = platform::realPath(workspace, &realWorkspace)) return err;
  return TreeCopier(std::move(realWorkspace)).copy(from, to);
}

}  // namespace tools

std::string runTool(ToolContext& ctx, const std::string& name,
                    const std::map<std::string, std::string>& attr, const std::string& body) {
  using namespace tools;
  const std::string& path = attrOf(attr, "path");
  if (name == "use_skill") return useSkill(attrOf(attr, "skill"));
  std::string line = actionLine(name, attr, body);
  if (line.empty()) return "ERROR: unknown tool " + name;
  out(line);
  if (name == "read_file") return readFileTool(ctx, path);
  if (name == "list_dir") return listDirTool(ctx, path);
  if (name == "search") return searchTool(ctx, attr);
  if (name == "make_dir") return makeDirTool(ctx, path);
  if (name == "write_file") return writeFileTool(ctx, path, body);
  if (name == "edit_file") return editFileTool(ctx, path, body);
  if (name == "delete_path") return deletePathTool(ctx, path);
  if (name == "move_path") return moveOrCopyTool(ctx, false, path, attrOf(attr, "to"));
  if (name == "copy_path") return moveOrCopyTool(ctx, true, path, attrOf(attr, "to"));
  return commandTool(ctx, body);
}

}  // namespace ostrel

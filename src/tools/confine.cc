// Path confinement and the consent question.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/paths.h"
#include "base/text.h"
#include "console/line_reader.h"
#include "platform/files.h"
#include "tools/internal.h"
#include "tools/tools.h"

namespace ostrel {
namespace tools {
namespace {

// As many links as the system itself follows in one path; a longer chain is a loop and
// is then judged like any path that cannot be evaluated.
constexpr int kMaxLinkHops = 40;

constexpr std::string_view kConsentPrompt =
    "\x1b[33m  Allow? \x1b[0m[y]es / [n]o / [a]lways this session: ";

// The target of a link that itself cannot be evaluated, made absolute against the real
// folder holding the link; false when `path` is no such link.
bool danglingTarget(const std::string& path, std::string* next) {
  platform::FileInfo info;
  if (!platform::linkInfo(path, &info).ok() || info.type != platform::FileType::kSymlink)
    return false;
  std::string target, folder;
  if (!platform::readLink(path, &target).ok()) return false;
  if (!platform::realPath(parentPath(path), &folder).ok()) return false;
  // Not cleaned: in "sub/../x" the system follows "sub" before it goes up, so ".." must be
  // left for the system to evaluate, never removed as text. A target that starts with a
  // separator but names no root ("\x" on Windows) starts at the root of the link's volume.
  if (isAbsolutePath(target)) {
    *next = target;
  } else if (!target.empty() && isPathSeparator(target[0])) {
    *next = joinPath(folder.substr(0, rootLength(folder)), target);
  } else {
    *next = joinPath(folder, target);
  }
  return true;
}

// Steps from a path to the folder holding its last element, as text: no ".." is removed,
// since the system evaluates it. Gives the element (empty after a trailing separator), or
// nothing at a root, which has no folder above it.
std::optional<std::string> stepUp(std::string* path) {
  std::size_t root = rootLength(*path);
  std::size_t sep = path->size();
  while (sep > 0 && !isPathSeparator((*path)[sep - 1])) --sep;
  if (sep == 0 || path->size() <= root) return std::nullopt;
  std::string name = path->substr(sep);
  path->resize(sep - 1 < root ? root : sep - 1);
  return name;
}

bool isAllowed(const std::map<std::string, bool>& allowed, const std::string& kind) {
  auto it = allowed.find(kind);
  return it != allowed.end() && it->second;
}

}  // namespace

Error whereItLeads(const std::string& path, std::string* real, std::string* rest) {
  std::string p = path;
  rest->clear();
  for (int hops = 0;;) {
    if (platform::realPath(p, real).ok()) return {};
    std::string next;
    if (hops < kMaxLinkHops && danglingTarget(p, &next)) {
      ++hops;
      p = std::move(next);
      continue;
    }
    // A root that cannot be evaluated (a drive that does not exist) ends the walk.
    std::optional<std::string> name = stepUp(&p);
    if (!name) return Error("invalid path");
    if (name->empty()) continue;
    *rest = rest->empty() ? *name : joinPath(*name, *rest);
  }
}

Error placeBeneath(const std::string& realWorkspace, const std::string& shown, Follow follow,
                   Place* place, bool* inside) {
  std::string real, rest;
  std::string start = follow == Follow::kLast ? shown : parentPath(shown);
  if (Error err = whereItLeads(start, &real, &rest)) return err;
  std::string full = cleanPath(rest.empty() ? real : joinPath(real, rest));
  if (follow == Follow::kNotLast) full = joinPath(full, baseName(shown));
  std::optional<std::string> rel = relativePath(realWorkspace, full);
  *inside = rel && *rel != ".." && !rel->starts_with(std::string("..") + pathSeparator());
  if (!*inside) return {};
  place->shown = shown;
  place->realWorkspace = realWorkspace;
  place->dir = parentPath(*rel);
  place->name = *rel == "." ? "." : baseName(*rel);
  return {};
}

Error locate(const std::string& workspace, const std::string& path, Follow follow, Place* place) {
  std::string shown, realWorkspace;
  if (Error err = resolve(workspace, path, &shown)) return err;
  if (Error err = platform::realPath(workspace, &realWorkspace)) return err;
  // The workspace itself is never acted on as a name in the folder above it.
  if (shown == cleanPath(workspace)) follow = Follow::kLast;
  bool inside = false;
  if (Error err = placeBeneath(realWorkspace, shown, follow, place, &inside)) return err;
  if (!inside)
    return Error(fmt::format("path {} is outside the workspace", quote(path.empty() ? "." : path)));
  return {};
}

bool ask(ToolContext& ctx, const std::string& kind) {
  if (ctx.allowed == nullptr || ctx.in == nullptr) return false;
  return confirm(*ctx.allowed, *ctx.in, kind);
}

}  // namespace tools

Error resolve(const std::string& workspace, const std::string& path, std::string* resolved) {
  std::string given = path.empty() ? "." : path;
  if (given.find('\0') != std::string::npos)
    return Error(fmt::format("path {} holds a NUL byte", quote(given)));
  std::string cleaned = cleanPath(isAbsolutePath(given) ? given : joinPath(workspace, given));
  std::string realWorkspace;
  if (Error err = platform::realPath(workspace, &realWorkspace)) return err;
  std::string real, rest;
  if (Error err = tools::whereItLeads(cleaned, &real, &rest)) return err;
  // The rest may hold ".." where a link's text did; where it lands counts.
  std::string lands = rest.empty() ? real : cleanPath(joinPath(real, rest));
  if (!isWithin(realWorkspace, lands))
    return Error(fmt::format("path {} is outside the workspace", quote(given)));
  *resolved = std::move(cleaned);
  return {};
}

bool confirm(std::map<std::string, bool>& allowed, LineReader& in, const std::string& kind) {
  if (tools::isAllowed(allowed, kind) || tools::isAllowed(allowed, "*")) return true;
  std::string answer;
  if (!in.readLine(tools::kConsentPrompt, &answer)) return false;
  answer = asciiLower(answer);
  if (answer == "a") {
    allowed[kind] = true;
    return true;
  }
  return answer == "y" || answer == "yes";
}

}  // namespace ostrel

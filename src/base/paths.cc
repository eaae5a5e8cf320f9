// The pure path rules.
#include "base/paths.h"

#include <vector>

namespace ostrel {

std::size_t rootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

bool isAbsolutePath(std::string_view path) { return rootLength(path) > 0; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = rootLength(path) > 0;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string parentPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targetPath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  if (isAbsolutePath(base) != isAbsolutePath(targ)) return std::nullopt;
  // Walk both paths element by element past their common beginning.
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 == bl) return targ.substr(t0);
  std::string rel = "..";
  for (std::size_t k = b0; k < bl; ++k)
    if (base[k] == '/') rel.append("/..");
  if (t0 != tl) rel.append("/").append(targ, t0);
  return rel;
}

bool isWithin(const std::string& root, const std::string& path) {
  std::optional<std::string> rel = relativePath(root, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

std::string elidedPath(std::string_view path, std::size_t limit) {
  if (path.size() <= limit) return std::string(path);
  std::size_t headEnd = path.rfind('/', limit / 3);
  std::size_t tailStart = path.find('/', path.size() - limit / 2);
  if (headEnd == std::string_view::npos || headEnd == 0) headEnd = limit / 3;
  if (tailStart == std::string_view::npos) tailStart = path.size() - limit / 2;
  std::string shown(path.substr(0, headEnd));
  shown += "/...";
  if (path[tailStart] != '/') shown += '/';
  shown.append(path.substr(tailStart));
  return shown;
}

}  // namespace ostrel

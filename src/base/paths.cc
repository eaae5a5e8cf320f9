// The pure path rules.
#include "base/paths.h"

#include <vector>

#include "base/text.h"

namespace ostrel {
namespace {

// Short name for "not found" in the find calls below.
constexpr std::size_t npos = std::string_view::npos;

// On Windows both characters separate elements, so every find_first_of and find_last_of here
// searches with this set.
std::string_view separators(PathStyle style) { return style == PathStyle::kWindows ? "\\/" : "/"; }

// ASCII letters only, so "1:" is not a drive.
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:", one drive letter and a colon: the start of a root on Windows.
bool isDrive(std::string_view text) {
  // Exactly two bytes. "C:x" is therefore no drive, and neither is a longer element.
  return text.size() == 2 && isDriveLetter(text[0]) && text[1] == ':';
}

// Where the element starting at `from` ends: at the next separator or the end.
std::size_t elementEnd(std::string_view path, std::size_t from, PathStyle style) {
  // For "ab/cd" from 0 this gives 2. From 3 no separator follows, so it gives the size, 5.
  std::size_t end = path.find_first_of(separators(style), from);
  return end == npos ? path.size() : end;
}

// For "\\srv\share\x": the server ends at 5, the share runs 6..10, and the separator at 11 is
// included, giving 12. "//srv/share" has no trailing separator and gives its whole 11 bytes.
std::size_t windowsRootLength(std::string_view path) {
  auto separatorAt = [&](std::size_t i) {
    return i < path.size() && isPathSeparator(path[i], PathStyle::kWindows);
  };
  if (isDrive(path.substr(0, 2))) {
    if (path.size() == 2) return 2;
    // "C:" alone counts as a root (2), "C:\x" gives 3, and "C:x" gives 0, which makes it relative.
    return separatorAt(2) ? 3 : 0;
  }
  // A share: two separators, a server name, a separator and a share name.
  if (!separatorAt(0) || !separatorAt(1)) return 0;
  std::size_t serverEnd = elementEnd(path, 2, PathStyle::kWindows);
  // An empty server name (a third leading separator) or a server with nothing after it names no
  // share.
  if (serverEnd == 2 || serverEnd == path.size()) return 0;
  std::size_t shareEnd = elementEnd(path, serverEnd + 1, PathStyle::kWindows);
  // An empty share name, as in "\\srv\\", names no root.
  if (shareEnd == serverEnd + 1) return 0;
  return shareEnd == path.size() ? shareEnd : shareEnd + 1;
}

// A root as a cleaned path shows it: its separators the style's own, one at its end.
std::string cleanRoot(std::string_view root, PathStyle style) {
  // The caller must pass a non-empty root, because `back()` is read. "C:" gains its separator to
  // become "C:\", and "//srv/share" becomes "\\srv\share\".
  std::string out(root);
  for (char& c : out)
    if (isPathSeparator(c, style)) c = pathSeparator(style);
  if (!isPathSeparator(out.back(), style)) out.push_back(pathSeparator(style));
  return out;
}

// Whether two pieces of cleaned paths name the same thing: byte for byte, or on Windows
// without regard to ASCII letter case.
bool samePath(std::string_view a, std::string_view b, PathStyle style) {
  // Both pieces come from cleaned paths, so on POSIX a plain byte compare is enough.
  if (style != PathStyle::kWindows) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
  return true;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool isPathSeparator(char c, PathStyle style) {
  // On POSIX a backslash is an ordinary character inside an element.
  return c == '/' || (c == '\\' && style == PathStyle::kWindows);
}

std::size_t rootLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) return windowsRootLength(path);
  // "//a" still has a root of length 1; the extra separator becomes an empty element that cleaning
  // drops.
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  // `b` is appended even when it has a root of its own. On Windows "C:\ws" joined with "\x"
  // doubles the separator, which cleaning later collapses.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!isPathSeparator(out.back(), style)) out += pathSeparator(style);
  out += b;
  return out;
}

bool isAbsolutePath(std::string_view path, PathStyle style) { return rootLength(path, style) > 0; }

std::string cleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  std::size_t root = rootLength(path, style);
  bool rooted = root > 0;
  std::vector<std::string_view> parts;
  for (std::size_t i = root; i < path.size();) {
    std::size_t j = elementEnd(path, i, style);
    std::string_view part = path.substr(i, j - i);
    // Step past the separator. At the last element `j` is the size, so `i` passes the end and the
    // loop stops.
    i = j + 1;
    // Empty elements come from doubled or trailing separators.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it unless that element is itself a "..". Above a root it
      // is dropped. In a relative path it is kept: "a/../../b" pops "a", keeps the second "..",
      // and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // A path that cleans to nothing gives its root alone, or "." when it is relative; a lone "\" on
  // Windows gives ".".
  if (parts.empty()) return rooted ? cleanRoot(path.substr(0, root), style) : ".";
  std::string out = rooted ? cleanRoot(path.substr(0, root), style) : "";
  // "a\..\C:\x" stays relative: a drive as its first element would make it a root.
  if (!rooted && style == PathStyle::kWindows && isDrive(parts[0])) {
    // The "." in front keeps "C:" an ordinary element, so the cleaned path stays relative and
    // cleaning it again gives the same text.
    out.push_back('.');
    out.push_back(pathSeparator(style));
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(pathSeparator(style));
    out.append(parts[k]);
  }
  return out;
}

std::string parentPath(std::string_view path, PathStyle style) {
  std::size_t root = rootLength(path, style);
  // The last separator may be a trailing one, so "/a/b/" gives "/a/b", its own cleaned form.
  std::size_t sep = path.find_last_of(separators(style));
  // When there is no separator beyond the root, the answer is the root itself: "/a" gives "/",
  // "C:" gives "C:\", and "C:x" gives ".".
  if (sep == npos || sep < root) return root > 0 ? cleanPath(path.substr(0, root), style) : ".";
  return cleanPath(path.substr(0, sep + 1), style);
}

std::string baseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  std::size_t root = rootLength(path, style);
  while (path.size() > root && isPathSeparator(path.back(), style)) path.remove_suffix(1);
  if (path.size() <= root) return root > 0 ? cleanPath(path.substr(0, root), style) : ".";
  std::size_t sep = path.find_last_of(separators(style));
  return std::string(sep == npos ? path : path.substr(sep + 1));
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath,
                                        PathStyle style) {
  std::string base = cleanPath(basePath, style);
  std::string targ = cleanPath(targetPath, style);
  if (samePath(targ, base, style)) return ".";
  // A base of "." becomes empty, so the whole target counts as lying below it.
  if (base == ".") base.clear();
  std::size_t baseRoot = rootLength(base, style), targRoot = rootLength(targ, style);
  if ((baseRoot > 0) != (targRoot > 0)) return std::nullopt;
  if (!samePath(std::string_view(base).substr(0, baseRoot),
                std::string_view(targ).substr(0, targRoot), style))
    return std::nullopt;
  // Walk both paths element by element past the root and their common beginning. The
  // cleaned paths use one separator only.
  const char sep = pathSeparator(style);
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = baseRoot, bi = baseRoot, t0 = targRoot, ti = targRoot;
  // Each pass moves both cursors to the end of their next element and compares the two elements.
  // On a match it steps past the separators; `b0` and `t0` keep the start of the first element
  // that differs.
  for (;;) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!samePath(std::string_view(targ).substr(t0, ti - t0),
                  std::string_view(base).substr(b0, bi - b0), style))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base that still has ".." left would need the name of the folder above it, which is not
  // known: ".." to "a" gives nothing.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // Every base element matched, so what is left of the target is the answer.
  if (b0 == bl) return targ.substr(t0);
  // One ".." for each base element that is left. For "/ws/a" to "/ws/b/c": "a" is left, so "..",
  // then "/b/c" is added, giving "../b/c".
  std::string rel = "..";
  for (std::size_t k = b0; k < bl; ++k)
    if (base[k] == sep) rel.append(1, sep).append("..");
  if (t0 != tl) rel.append(1, sep).append(targ, t0);
  return rel;
}

bool isWithin(const std::string& root, const std::string& path, PathStyle style) {
  std::optional<std::string> rel = relativePath(root, path, style);
  // The check looks for ".." as a whole element. "..a" is an ordinary name below the root and so
  // counts as within.
  return rel && *rel != ".." && !rel->starts_with(std::string("..") + pathSeparator(style));
}

std::string elidedPath(std::string_view path, std::size_t limit, PathStyle style) {
  if (path.size() <= limit) return std::string(path);
  // The head ends at the last separator at or before limit/3. The tail starts at the first
  // separator at or after size − limit/2. With a limit of 60 that is a head of at most 20 bytes, 5
  // bytes of "/.../", and a tail of under 30 bytes.
  std::size_t headEnd = path.find_last_of(separators(style), limit / 3);
  std::size_t tailStart = path.find_first_of(separators(style), path.size() - limit / 2);
  // If no separator is found, or only the leading one, the head is cut at limit/3 in the middle of
  // an element.
  if (headEnd == npos || headEnd == 0) headEnd = limit / 3;
  if (tailStart == npos) tailStart = path.size() - limit / 2;
  std::string shown(path.substr(0, headEnd));
  shown.push_back(pathSeparator(style));
  shown += "...";
  shown.push_back(pathSeparator(style));
  // Skip the tail's own separator, because one has just been added after the "...".
  if (isPathSeparator(path[tailStart], style)) ++tailStart;
  shown.append(path.substr(tailStart));
  return shown;
}

}  // namespace ostrel

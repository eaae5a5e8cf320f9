// The pure path rules: joining, cleaning, parent and last element, relative paths and
// the inside-a-folder check. Text only: nothing here looks at the disk, so every rule is
// a table of cases in the tests.
//
// Two forms of path are known, and every rule takes the form as its last argument,
// defaulting to the one of the system the program runs on; the tests name the form, so
// both are checked on any system.
//
// POSIX: "/" is the separator and the one root.
//
// Windows: "\" and "/" both separate elements, and a cleaned path uses "\". A root is a
// drive letter, a colon and a separator ("C:\", "c:/"), or a share "\\server\share\";
// "C:" alone is read as the root of its drive. A path that starts with a separator but
// names no drive ("\x"), or a drive without a separator ("C:x"), is relative: joined
// under a folder it lands below that folder. Paths on Windows compare without regard to
// ASCII letter case, the roots too, and paths on two volumes have no relative path.
//
// The root's form is decided in `rootLength` alone; the other rules build on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class PathStyle { kPosix, kWindows };

// The form of the system the program is built for (in paths_posix.cc or paths_win32.cc).
extern const PathStyle kNativePathStyle;

// The separator a cleaned path uses: "/" or "\".
char pathSeparator(PathStyle style = kNativePathStyle);

// Whether `c` separates elements: "/" alone, or on Windows "\" and "/".
bool isPathSeparator(char c, PathStyle style = kNativePathStyle);

// The length of the path's root prefix, 0 for a relative path: 1 for "/..."; on Windows
// 3 for "C:\...", 2 for "C:" alone, and for "\\server\share\..." up to and including the
// separator after the share (the whole text when none follows).
std::size_t rootLength(std::string_view path, PathStyle style = kNativePathStyle);

bool isAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

// Joins two path pieces with one separator; an empty first piece gives the second.
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

// The root in its cleaned form ("/", "C:\", "\\server\share\", the drive letter as
// given), then one separator between elements, no "." elements, each ".." removed
// together with the element before it (a ".." at the root is dropped), no trailing
// separator; "" gives ".".
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// The path without its last element, cleaned: "/a/b" gives "/a", "/a" gives "/", "a"
// gives "."; a root gives itself ("/", "C:\"), so a caller stepping up knows it is at
// the top.
std::string parentPath(std::string_view path, PathStyle style = kNativePathStyle);

// The last element: "/a/b/" gives "b", "/" gives "/", "" gives "."; a root on Windows
// gives the root cleaned ("C:\").
std::string baseName(std::string_view path, PathStyle style = kNativePathStyle);

// The path of `target` relative to `base`, both cleaned, lexically ("../x" when it lies
// beside; on Windows "..\x", elements and roots compared without regard to case). Nothing
// when no relative path exists (one absolute and one relative, or two different roots).
std::optional<std::string> relativePath(std::string_view base, std::string_view target,
                                        PathStyle style = kNativePathStyle);

// Whether `path` is `root` or lies below it, both clean absolute paths.
bool isWithin(const std::string& root, const std::string& path, PathStyle style = kNativePathStyle);

// The path as an error line names it: unchanged up to `limit` bytes (any path a user
// would type); a longer one (a folder thousands of levels deep) keeps its first and last
// elements around "/..." ("\..." on Windows), cut at separators, so the line stays short.
std::string elidedPath(std::string_view path, std::size_t limit = 1024,
                       PathStyle style = kNativePathStyle);

}  // namespace ostrel

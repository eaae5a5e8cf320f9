// The pure path rules: joining, cleaning, parent and last element, relative paths and
// the inside-a-folder check. Text only: nothing here looks at the disk, so every rule is
// a table of cases in the tests.
//
// Paths use "/" as the separator and "/" as the one root. The root's form is decided in
// `rootLength` alone, so other platforms' forms are new rows there and in the tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The length of the path's root prefix: 1 for "/...", 0 for a relative path.
std::size_t rootLength(std::string_view path);

bool isAbsolutePath(std::string_view path);

// Joins two path pieces with one separator; an empty first piece gives the second.
std::string joinPath(std::string_view a, std::string_view b);

// One separator between elements, no "." elements, each ".." removed together with the
// element before it (a ".." at the root is dropped), no trailing separator; "" gives ".".
std::string cleanPath(std::string_view path);

// The path without its last element, cleaned: "/a/b" gives "/a", "/a" gives "/", "a"
// gives ".".
std::string parentPath(std::string_view path);

// The last element: "/a/b/" gives "b", "/" gives "/", "" gives ".".
std::string baseName(std::string_view path);

// The path of `target` relative to `base`, both cleaned, lexically ("../x" when it lies
// beside). Nothing when no relative path exists (one absolute and one relative).
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

// Whether `path` is `root` or lies below it, both clean absolute paths.
bool isWithin(const std::string& root, const std::string& path);

// The path as an error line names it: unchanged up to `limit` bytes (any path a user
// would type); a longer one (a folder thousands of levels deep) keeps its first and last
// elements around "/...", cut at separators, so the line stays short.
std::string elidedPath(std::string_view path, std::size_t limit = 1024);

}  // namespace ostrel

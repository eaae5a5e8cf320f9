// The file-system operations the program's own state needs: its folders, whole-file
// reads, atomic whole-file writes, removal and folder listing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

// The user's home folder ($HOME), or nothing when it is not set.
std::optional<std::string> homeDir();

// The absolute path of the current working folder, or nothing.
std::optional<std::string> currentDir();

// Joins two path pieces with one separator.
std::string joinPath(std::string_view a, std::string_view b);

// Whether anything exists at the path (a dangling link counts).
bool pathExists(const std::string& path);

// Creates the folder and every missing parent with `mode`; an existing folder is fine.
Error makeDirs(const std::string& path, unsigned mode);

// Reads the whole file with one sized read. A missing file gives a not-found error.
// `spareCapacity` bytes are reserved beyond the content, for parsers that read past it.
Error readFile(const std::string& path, std::string* out, std::size_t spareCapacity = 0);

// Reads at most `limit` bytes of the file.
Error readFilePrefix(const std::string& path, std::size_t limit, std::string* out,
                     std::size_t spareCapacity = 0);

// Replaces the file's content as a whole: the bytes go to a temporary file in the same
// folder, which is synced and renamed over the target, so a crash or a full disk never
// leaves a damaged file in place of a good one. A new file gets `mode`; an existing one
// keeps its own permission bits.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Removes one file (or an empty folder). A missing file gives a not-found error.
Error removeFile(const std::string& path);

// The names of the entries of a folder, sorted by bytes, without "." and "..".
Error listDir(const std::string& path, std::vector<std::string>* names);

}  // namespace ostrel::platform

// The file seam: everything the program does with files and folders, for its own state
// (the data folder's files, written whole) and for the workspace tools (information about
// a path, listings and walks that never follow links, reading regular files only so that
// a named pipe or device is refused, never waited on, writing, copying, renaming and
// recursive removal). The pure path rules are in base/paths.h.
//
// Plain functions without state; any thread may call them. A path holding a NUL byte is
// refused with an error by every operation that touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::platform {

// ---- Where the program runs ----

// The absolute path of the current working folder, as the user reached it when $PWD still
// names it, or nothing.
std::optional<std::string> currentDir();

// Whether anything exists at the path (a dangling link counts).
bool pathExists(const std::string& path);

// ---- Information ----

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  uint64_t size = 0;
  unsigned mode = 0;  // the permission bits (0777 at most)
};

// About the path itself: a symbolic link is described, not followed.
Error linkInfo(const std::string& path, FileInfo* info);

// About what the path leads to, every link followed.
Error fileInfo(const std::string& path, FileInfo* info);

// The path with every symbolic link evaluated, absolute and clean. Fails when any part of
// it does not exist.
Error realPath(const std::string& path, std::string* real);

// The text a symbolic link holds.
Error readLink(const std::string& path, std::string* target);

struct DirEntry {
  std::string name;
  FileType type;  // the entry's own type: a link is kSymlink
};

// The entries of a folder, sorted by name in byte order, without "." and "..".
Error readDirEntries(const std::string& path, std::vector<DirEntry>* entries);

// ---- Walking ----

struct WalkEntry {
  const std::string& path;  // the root joined with the names below it
  std::string_view name;    // the last element; for the root, baseName of it
  FileType type;            // the entry's own type; links are never followed
};

enum class WalkStep {
  kContinue,  // enter a folder; go on after anything else
  kSkip,      // do not enter this folder
  kStop,      // end the whole walk
};

// Visits the root and then, depth first, the entries of each folder sorted by name, each
// folder's contents right after the folder itself. Links are reported, never followed,
// the root included. Entries that cannot be looked at and folders that cannot be read are
// left out silently.
void walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit);

// ---- Reading ----

// Reads a whole regular file, links followed, with one sized read where the size is
// known. Anything else (a folder, a named pipe, a device) is an error; a missing file
// gives a not-found error. `spareCapacity` bytes are reserved beyond the content, for
// parsers that read past it.
Error readFile(const std::string& path, std::string* content, std::size_t spareCapacity = 0);

// Reads the first `limit` bytes of a regular file into `head` and counts every byte of it
// in `total`, so that a large file never sits in memory whole.
Error readFileHead(const std::string& path, std::size_t limit, std::string* head, uint64_t* total);

// Reads a regular file of at most `maxBytes` bytes, not following a link at the path
// itself, into `scratch`, which grows as needed and is never shrunk, so that reading
// many files costs no allocation per file. `content` points into `scratch`. A larger
// file, a link or anything that is not a regular file is an error.
Error readSmallFile(const std::string& path, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content);

// ---- Changing ----

// Creates the folder and every missing parent with `mode`; an existing folder is fine.
Error makeDirs(const std::string& path, unsigned mode);

// Replaces the content of one of the program's own files as a whole: the bytes go to a
// temporary file in the same folder, which is synced and renamed over the target, so a
// crash or a full disk never leaves a damaged file in place of a good one. A new file gets
// `mode`; an existing one keeps its own permission bits.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Replaces the content of the regular file at the path in place (it keeps its permission
// bits and its identity, as a workspace file should), or creates it with `mode` as limited
// by the umask. Links are followed.
Error writeRegularFile(const std::string& path, std::string_view data, unsigned mode);

// Copies the content of the regular file `from` to `to` through a bounded buffer, as
// writeRegularFile would write it.
Error copyRegularFile(const std::string& from, const std::string& to, unsigned mode);

// One rename of the platform: a link is moved itself; an existing destination file is
// replaced.
Error renamePath(const std::string& from, const std::string& to);

// Removes one file (or an empty folder). A missing file gives a not-found error.
Error removeFile(const std::string& path);

// Removes the path and everything below it without following any link. A path that does
// not exist is no failure.
Error removeAll(const std::string& path);

}  // namespace ostrel::platform

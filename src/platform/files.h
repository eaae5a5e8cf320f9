// The file seam: everything the program does with files and folders, for its own state
// (the data folder's files, written whole) and for the workspace tools (information about
// a path, listings and walks that never follow links, reading regular files only so that
// a named pipe or device is refused, never waited on, writing, copying, renaming and
// recursive removal), and the lock files that let several instances of the program share
// one data folder. The pure path rules are in base/paths.h.
//
// Plain functions without state, and one lock type; any thread may call them. A path
// holding a NUL byte is refused with an error by every operation that touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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

// What tells one file or folder from another on the system, whatever names lead to it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const { return id.inode * 31 + id.device; }
};

struct FileInfo {
  FileType type = FileType::kOther;
  FileId id;
  uint64_t size = 0;
  unsigned mode = 0;            // the permission bits (0777 at most)
  int64_t modifiedSeconds = 0;  // the last change of the content, in seconds since 1970 UTC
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

// Whether two descriptions are of one file, unchanged between them as far as its
// identity, size and modification time tell.
inline bool sameVersion(const FileInfo& a, const FileInfo& b) {
  return a.type == b.type && a.id == b.id && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds;
}

struct DirEntry {
  std::string name;
  FileType type;  // the entry's own type: a link is kSymlink
};

// The entries of a folder, sorted by name in byte order, without "." and "..". A folder of
// more than `limit` entries is an error, found without reading the rest of it, so that a
// caller in a hurry pays little for a huge folder.
Error readDirEntries(const std::string& path, std::vector<DirEntry>* entries,
                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// ---- Walking ----

class Dir;

struct WalkEntry {
  const std::string& path;  // the root joined with the names below it
  std::string_view name;    // the last element; for the root, baseName of it
  FileType type;            // the entry's own type; links are never followed
  // The open folder holding the entry; empty for the root. A copy keeps the folder open
  // after the walk has left it, so another thread can open the entry later.
  const std::shared_ptr<const Dir>& dir;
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
// Folders are entered by handle from the folder above, so a tree of any depth is walked in
// time proportional to its size.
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

// ---- Beneath a folder held open ----
//
// The workspace tools act through these: the workspace folder is opened once per tool
// call, and each path below it is opened one element at a time without following any
// link, so that what the confinement checked is what is used, whatever a concurrent
// rename puts in its place. A link met on the way is an error, never followed.

// A folder held open; moves, never copies.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

 private:
  friend struct DirAccess;
  int fd_ = -1;
};

// Opens the folder at an absolute path, links followed (the workspace itself may be
// reached through one).
Error openDir(const std::string& path, Dir* dir);

// Opens the folder `rel` below `root`: a relative path of plain elements (no "..", no
// link anywhere), "." for the root itself. With `create`, missing folders are made with
// `mode` on the way. Errors name `shown`.
Error openDirBeneath(const Dir& root, const std::string& rel, bool create, unsigned mode,
                     const std::string& shown, Dir* out);

// One name in an open folder, and the path that names it in messages.
struct At {
  const Dir& dir;
  std::string name;  // one element, or "." for the folder itself
  const std::string& shown;
};

Error readFileHead(const At& at, std::size_t limit, std::string* head, uint64_t* total);

// As readSmallFile, for a name in an open folder.
Error readSmallFile(const At& at, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content);

// A regular file held open for reading; moves, never copies.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  uint64_t size() const { return info_.size; }
  // As the file was when it was opened.
  const FileInfo& info() const { return info_; }

 private:
  friend struct ReadableAccess;
  int fd_ = -1;
  FileInfo info_;
};

// Opens a regular file, never through a link; anything else is an error.
Error openReadable(const std::string& path, ReadableFile* file);

// Reads a regular file whole, refusing one larger than `maxBytes` before reading it.
Error readFileUpTo(const At& at, std::size_t maxBytes, std::string* content);

Error readDirEntries(const At& at, std::vector<DirEntry>* entries);

// Makes the folder; an existing folder is fine, anything else in its place (a dangling
// link included) is an error.
Error makeDir(const At& at, unsigned mode);

Error writeRegularFile(const At& at, std::string_view data, unsigned mode);

// About the entry itself: a link is described, not followed.
Error linkInfo(const At& at, FileInfo* info);

// About the folder held open.
Error dirInfo(const Dir& dir, FileInfo* info);

// Copies the regular file `from` to `to` as writeRegularFile would write it, the new file
// with the source's permission bits. Only the data is written: the holes of a sparse file
// stay holes. A file copied onto itself is left as it is.
Error copyRegularFile(const At& from, const At& to);

// A link is moved itself; an existing destination file is replaced.
Error renamePath(const At& from, const At& to);

// Removes the entry and everything below it, never following a link, by handle all the
// way down.
Error removeAll(const At& at);

// A walk's place in a tree, holding one open folder at a time: `down` opens a child (never
// through a link) in place of its parent and `up` comes back through "..", checked to be
// the folder the walk came from, so a tree of any depth costs a few descriptors. `jump`
// enters a folder opened some other way (where a link led); the folder it leaves stays
// open until `up` returns to it, since ".." would not lead back there.
class DirCursor {
 public:
  explicit DirCursor(Dir top);

  const Dir& dir() const { return cur_; }
  // The identity of the folder now held.
  const FileId& id() const { return ids_.back(); }

  // Enters the child folder; with `create`, a missing one is made with `mode` first.
  // Errors name `shown`.
  Error down(const std::string& name, bool create, unsigned mode, const std::string& shown);
  Error jump(Dir to, const std::string& shown);
  // Back to the folder held before the last down or jump. Errors name `shown`.
  Error up(const std::string& shown);

 private:
  Error hold(Dir dir, const std::string& shown);

  Dir cur_;
  std::vector<FileId> ids_;
  std::vector<std::optional<Dir>> left_;  // per level: the folder a jump left, kept open
};

// ---- Changing ----

// Creates the folder and every missing parent with `mode`; an existing folder is fine.
Error makeDirs(const std::string& path, unsigned mode);

// What writeFileAtomic does with the permission bits of a file it replaces.
enum class ExistingMode {
  kKeep,     // the user may have chosen them
  kReplace,  // `mode` holds in any case: the content must not be readable by others
};

// One of the program's own files written whole, in as many pieces as the caller likes:
// the bytes go to a temporary file "<name>.tmp-XXXXXX" in the same folder, which is synced
// and then renamed over the target (`replace`) or linked to a name that must still be free
// (`create`), so a crash or a full disk never leaves a damaged file in place of a good one.
// A file that is neither replaced nor created is removed when the object goes away.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Starts the temporary file for `path`. A new file gets `mode`; with kKeep, `replace`
  // keeps the permission bits of the file it replaces.
  Error open(const std::string& path, unsigned mode, ExistingMode existing = ExistingMode::kKeep);
  // Takes up `spare`, a file an earlier `replace` kept, as the temporary file for `path`,
  // provided it is still `expected` (sameVersion) and has no other name: its first `keep`
  // bytes stay, the rest is cut off, and writing goes on after them. It takes the
  // permission bits of the file at `path`. Always fails on Windows, where no `replace`
  // keeps a file.
  Error reopen(const std::string& path, const std::string& spare, const FileInfo& expected,
               uint64_t keep);
  // Appends.
  Error write(std::string_view data);
  // Writes over bytes already written, or kept, starting at `offset`.
  Error writeAt(uint64_t offset, std::string_view data);
  // Appends `length` bytes of `from` starting at `offset`, copied by the system where it
  // can (no pass through the program's memory).
  Error copy(const ReadableFile& from, uint64_t offset, uint64_t length);
  // What the file written so far is, for telling it apart later.
  Error info(FileInfo* info) const;
  // Renames the file over `path`. With `kept`, a regular file it replaces is not removed
  // where the system can swap the two names atomically (Linux): it then lives on under the
  // temporary name, which `*kept` holds (empty otherwise), for a later `reopen`. The swap
  // is on disk before `*kept` is set, so that writing into the kept file later can never
  // touch what a crash would leave under `path`.
  Error replace(std::string* kept = nullptr);
  // Gives the file its name only if no other file has it ("file exists" otherwise). On a
  // file system without hard links the name is checked and the file renamed into place,
  // which leaves a short race.
  Error create();

 private:
  Error finish();
  void drop();

  int fd_ = -1;
  std::string path_;
  std::string tmp_;
};

// Replaces the content of one of the program's own files as a whole, through an
// AtomicFile.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      ExistingMode existing = ExistingMode::kKeep);

// Writes a new file as writeFileAtomic does, but never replaces anything at the path.
Error createFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Replaces the content of the regular file at the path in place (it keeps its permission
// bits and its identity, as a workspace file should), or creates it with `mode` as limited
// by the umask. Links are followed.
Error writeRegularFile(const std::string& path, std::string_view data, unsigned mode);

// One rename of the platform: a link is moved itself; an existing destination file is
// replaced.
Error renamePath(const std::string& from, const std::string& to);

// Removes one file (or an empty folder). A missing file gives a not-found error.
Error removeFile(const std::string& path);

// Removes the path and everything below it without following any link. A path that does
// not exist is no failure.
Error removeAll(const std::string& path);

// ---- Locks ----

enum class LockWait {
  kBlock,  // wait until the holder lets go
  kTry,    // give up at once when someone holds it
};

// An exclusive advisory lock (flock) on a lock file, through which instances of the program
// take turns with a file or tell each other that a thing is in use. The lock file exists
// only while someone holds it: release removes it before letting go, and a locker that
// finds it got the lock of a file already removed tries again with the new one. A lock
// that ends with its process (a crash) leaves the file behind, free for the next locker.
// Moving hands the lock over; the object releases it when it goes away.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Removes the lock file and ends the lock; nothing when it is not held.
  void release();

 private:
  friend Error lockFile(const std::string& path, unsigned mode, LockWait wait, FileLock* lock);
  int fd_ = -1;
  std::string path_;
};

// Locks the file at `path`, created with `mode` when missing, and hands the lock to
// `*lock` (which lets go of what it held before). With kTry, a lock held elsewhere (by
// another process, or by another FileLock of this one) gives no error and `*lock` not
// held. An error means the lock file cannot be made or opened.
Error lockFile(const std::string& path, unsigned mode, LockWait wait, FileLock* lock);

}  // namespace ostrel::platform

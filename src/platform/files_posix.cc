// POSIX bodies of the file seam. Files are opened non-blocking and checked with fstat
// before any read or write, so a named pipe or a device can never make the program wait.
#include <dirent.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/posix_common.h"

namespace ostrel::platform {

// Reaches a Dir's descriptor; the bodies in this file are the only ones that may.
struct ReadableAccess {
  static int fd(const ReadableFile& file) { return file.fd_; }
  static void set(ReadableFile* file, int fd, const FileInfo& info) {
    *file = ReadableFile();
    file->fd_ = fd;
    file->info_ = info;
  }
};

struct DirAccess {
  static int fd(const Dir& dir) { return dir.fd_; }
  static void set(Dir* dir, int fd) {
    *dir = Dir();
    dir->fd_ = fd;
  }
};
namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each round of taking a lock that starts over means another instance removed the lock
// file meanwhile; so many in a row mean something other than the program is at work.
constexpr int kLockRounds = 100;

Error nulError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": the path holds a NUL byte");
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 0777);
  info.modifiedSeconds = static_cast<int64_t>(st.st_mtime);
  return info;
}

// The type from a directory entry, asking the file system only when the entry does not
// say (some file systems leave d_type unknown).
bool entryType(int dirFd, const struct dirent64& e, FileType* type) {
  switch (e.d_type) {
    case DT_REG:
      *type = FileType::kRegular;
      return true;
    case DT_DIR:
      *type = FileType::kDirectory;
      return true;
    case DT_LNK:
      *type = FileType::kSymlink;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      *type = FileType::kOther;
      return true;
  }
  struct stat st;
  if (::fstatat(dirFd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *type = typeOf(st.st_mode);
  return true;
}

// The entries of a folder just opened, sorted by name; entries whose type cannot be found
// are left out when `skipUnknown`, else reported as kOther. More than `limit` entries stop
// the reading with `*tooMany` set and no entries. The entries are read straight from the
// descriptor: a walk lists thousands of folders, and a DIR stream would cost four more
// calls into the system for each.
bool readEntries(int fd, bool skipUnknown, std::vector<DirEntry>* entries,
                 std::size_t limit = std::numeric_limits<std::size_t>::max(),
                 bool* tooMany = nullptr) {
  alignas(struct dirent64) char buf[32 * 1024];
  entries->clear();
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (entries->size() == limit) {
        entries->clear();
        *tooMany = true;
        return true;
      }
      FileType type;
      if (!entryType(fd, *e, &type)) {
        if (skipUnknown) continue;
        type = FileType::kOther;
      }
      entries->push_back(DirEntry{std::string(name), type});
    }
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Reads until `size` bytes are in or the file ends. Returns the count, or -1.
long readFully(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

Error notRegular(std::string_view op, const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return opError(op, path, EISDIR);
  return Error(std::string(op) + " " + path + ": not a regular file");
}

// Checks what `open` gave in `*fd`: a regular file is kept open, anything else is closed
// and refused.
Error keepIfRegular(const char* op, const std::string& path, int* fd, struct stat* st) {
  if (*fd < 0) return opError("open", path, errno);
  if (::fstat(*fd, st) != 0) {
    int err = errno;
    ::close(*fd);
    return opError("stat", path, err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(*fd);
    return notRegular(op, path, st->st_mode);
  }
  return {};
}

// Opens a regular file for reading. O_NONBLOCK keeps the open of a named pipe from
// waiting for a writer; the fstat check then refuses it before any read.
Error openRegular(const std::string& path, bool followLast, int* fd, struct stat* st) {
  if (hasNul(path)) return nulError("open", path);
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLast ? 0 : O_NOFOLLOW);
  *fd = ::open(path.c_str(), flags);
  return keepIfRegular("read", path, fd, st);
}

// Opens a file for replacing its content, created with `mode` when missing and refused
// when it is not a regular file. It is not emptied yet: a copy first checks that it is
// not its own source.
Error openForWrite(const std::string& path, unsigned mode, int* fd, struct stat* st) {
  if (hasNul(path)) return nulError("open", path);
  *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               static_cast<mode_t>(mode));
  return keepIfRegular("write", path, fd, st);
}

Error empty(int fd, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) return opError("write", path, errno);
  return {};
}

// Reads an open regular file whole: one read of the size fstat gave, then on in steps
// while the file grows.
Error readOpenFile(int fd, const std::string& path, const struct stat& st, std::size_t spare,
                   std::string* out) {
  std::size_t want = static_cast<std::size_t>(st.st_size);
  out->clear();
  out->reserve(want + spare);
  out->resize(want);
  std::size_t got = 0;
  for (;;) {
    if (got == out->size()) {
      // The file grew, or its size was unknown: read on in steps.
      out->resize(std::max<std::size_t>(got * 2, got + kChunk));
    }
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return {};
}

// Whether link() failed because the file system has no hard links (some network and FAT
// file systems), rather than because of the name.
bool withoutHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Whether the open file is still the one the path names: a lock taken on a lock file that
// its holder removed meanwhile is worth nothing.
bool stillNamed(int fd, const std::string& path) {
  struct stat open, named;
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Locks the open file exclusively; EWOULDBLOCK when it is held elsewhere and `wait` is kTry.
int lockOpenFile(int fd, LockWait wait) {
  int how = LOCK_EX | (wait == LockWait::kTry ? LOCK_NB : 0);
  for (;;) {
    if (::flock(fd, how) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Reads the first `limit` bytes of an open regular file. The total comes from the file's
// size, so a huge (or sparse) file is never read whole just to be counted; only a file
// that turns out longer than its size said, or that claims no size, is read on, counting.
Error readHead(int fd, const struct stat& st, const std::string& path, std::size_t limit,
               std::string* head, uint64_t* total) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  head->clear();
  head->resize(static_cast<std::size_t>(std::min<uint64_t>(size, limit)));
  long n = readFully(fd, head->data(), head->size());
  if (n < 0) return opError("read", path, errno);
  head->resize(static_cast<std::size_t>(n));
  *total = static_cast<uint64_t>(n);
  if (size > limit && head->size() == limit) {
    *total = size;
    return {};
  }
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    ssize_t got = ::read(fd, chunk.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return opError("read", path, errno);
    }
    if (got == 0) return {};
    std::size_t room = limit - head->size();
    head->append(chunk.get(), std::min(room, static_cast<std::size_t>(got)));
    *total += static_cast<uint64_t>(got);
  }
}

// One folder on the way down of a removal: its name in its parent, its identity (to
// check that ".." still leads back to the parent), and the folders in it still to remove.
struct RemovalFrame {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subfolders;
};

// The path of the frame's folder for an error line, kept short however deep the tree.
std::string framePath(const std::string& top, const std::vector<RemovalFrame>& stack,
                      std::string_view child) {
  constexpr std::size_t kShortest = 3, kLongest = 240;
  std::string path = top;
  if (stack.size() > kShortest) path += "/...";
  for (std::size_t k = std::max<std::size_t>(1, stack.size() - std::min(stack.size(), kShortest));
       k < stack.size(); ++k)
    path += "/" + stack[k].name;
  if (!child.empty()) path.append("/").append(child);
  if (path.size() > kLongest) path = top + "/.../" + std::string(child);
  return path;
}

// Removes every entry of the open folder that is not a folder, and notes the folders.
Error emptyOfFiles(int fd, const std::string& top, std::vector<RemovalFrame>* stack) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return opError("open", framePath(top, *stack, ""), errno);
  stack->back().dev = st.st_dev;
  stack->back().ino = st.st_ino;
  std::vector<DirEntry> entries;
  if (!readEntries(fd, false, &entries)) return opError("open", framePath(top, *stack, ""), errno);
  for (DirEntry& e : entries) {
    if (e.type == FileType::kDirectory) {
      stack->back().subfolders.push_back(std::move(e.name));
    } else if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return opError("remove", framePath(top, *stack, e.name), errno);
    }
  }
  return {};
}

// Removes everything inside the open folder `dirFd` (named `top` in messages) without
// following links. It goes down one folder at a time holding a single descriptor, and back
// up through "..", checked to be the folder it came from, so a tree of any depth costs time
// in proportion to its size and never more than a few descriptors.
Error removeContents(int dirFd, const std::string& top) {
  Fd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return opError("open", top, errno);
  std::vector<RemovalFrame> stack(1);
  if (Error err = emptyOfFiles(cur.get(), top, &stack)) return err;
  while (true) {
    RemovalFrame& frame = stack.back();
    if (!frame.subfolders.empty()) {
      std::string name = std::move(frame.subfolders.back());
      frame.subfolders.pop_back();
      int child = ::openat(cur.get(), name.c_str(), kDirFlags);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return opError("open", framePath(top, stack, name), errno);
      }
      cur = Fd(child);
      stack.emplace_back();
      stack.back().name = std::move(name);
      if (Error err = emptyOfFiles(cur.get(), top, &stack)) return err;
      continue;
    }
    if (stack.size() == 1) return {};
    Fd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    const RemovalFrame& above = stack[stack.size() - 2];
    if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0 || st.st_dev != above.dev ||
        st.st_ino != above.ino)
      return Error("remove " + framePath(top, stack, "") + ": moved while it was being removed");
    std::string path = framePath(top, stack, "");
    if (::unlinkat(parent.get(), frame.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return opError("remove", path, errno);
    cur = std::move(parent);
    stack.pop_back();
  }
}

// Creates the folder and its missing parents, parents first.
Error makeDirsFrom(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  std::size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirsFrom(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Something may have appeared meanwhile; only a folder will do (a dangling link won't).
    if (err != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return opError("mkdir", path, err);
  }
  return {};
}

}  // namespace

std::optional<std::string> currentDir() {
  // The folder as the user reached it, links included, when $PWD still names it.
  const char* pwd = ::getenv("PWD");
  struct stat here, there;
  if (pwd != nullptr && pwd[0] == '/' && ::stat(".", &here) == 0 && ::stat(pwd, &there) == 0 &&
      here.st_dev == there.st_dev && here.st_ino == there.st_ino)
    return std::string(pwd);
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool pathExists(const std::string& path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (hasNul(path)) return nulError("mkdir", path);
  return makeDirsFrom(path, mode);
}

Error linkInfo(const std::string& path, FileInfo* info) {
  if (hasNul(path)) return nulError("lstat", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return opError("lstat", path, errno);
  *info = infoOf(st);
  return {};
}

Error fileInfo(const std::string& path, FileInfo* info) {
  if (hasNul(path)) return nulError("stat", path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return opError("stat", path, errno);
  *info = infoOf(st);
  return {};
}

Error realPath(const std::string& path, std::string* real) {
  if (hasNul(path)) return nulError("realpath", path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return opError("realpath", path, errno);
  *real = resolved.get();
  return {};
}

Error readLink(const std::string& path, std::string* target) {
  if (hasNul(path)) return nulError("readlink", path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return opError("readlink", path, errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      *target = std::move(buf);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

Error readDirEntries(const std::string& path, std::vector<DirEntry>* entries, std::size_t limit) {
  if (hasNul(path)) return nulError("open", path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool tooMany = false;
  if (fd.get() < 0 || !readEntries(fd.get(), false, entries, limit, &tooMany))
    return opError("open", path, errno);
  if (tooMany) return Error("read " + path + ": more than " + std::to_string(limit) + " entries");
  return {};
}

namespace {

// A depth-first walk by handle. Each level keeps its sorted entries, the place it has
// reached and, for the deepest kHeldLevels levels, its folder open. A level above those
// lets go of its folder, and the walk comes back to it through "..", which must still be
// the folder the walk came down from. So a tree of any depth costs a bounded number of
// descriptors, while in the usual tree a folder costs no calls beyond its own listing.
class TreeWalker {
 public:
  explicit TreeWalker(std::string path) : path_(std::move(path)) {}

  void run(Dir root, const std::function<WalkStep(const WalkEntry&)>& visit) {
    if (!enter(std::make_shared<const Dir>(std::move(root)))) return;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        if (!leave()) return;
        continue;
      }
      const DirEntry& e = level.entries[level.next++];
      path_.resize(level.pathSize);
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(e.name);
      WalkStep step = visit(WalkEntry{path_, e.name, e.type, level.dir});
      if (step == WalkStep::kStop) return;
      if (step == WalkStep::kContinue && e.type == FileType::kDirectory) descend(level, e.name);
    }
  }

 private:
  static constexpr std::size_t kHeldLevels = 32;

  struct Level {
    std::shared_ptr<const Dir> dir;  // empty once let go
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    std::size_t pathSize = 0;
    FileId id;  // the folder's identity, taken when it is let go
  };

  static int fdOf(const Level& level) { return DirAccess::fd(*level.dir); }

  // Lists the folder and makes it the deepest level; false when it cannot be read (it is
  // then left out).
  bool enter(std::shared_ptr<const Dir> dir) {
    Level level;
    if (!readEntries(DirAccess::fd(*dir), true, &level.entries)) return false;
    level.dir = std::move(dir);
    level.pathSize = path_.size();
    levels_.push_back(std::move(level));
    if (levels_.size() > kHeldLevels) letGo(levels_[levels_.size() - 1 - kHeldLevels]);
    return true;
  }

  static void letGo(Level& level) {
    struct stat st;
    if (::fstat(fdOf(level), &st) != 0) return;  // kept open: it cannot be checked later
    level.id = infoOf(st).id;
    level.dir.reset();
  }

  void descend(const Level& level, const std::string& name) {
    int fd = ::openat(fdOf(level), name.c_str(), kDirFlags);
    if (fd < 0) return;
    enter(holdDir(fd));
  }

  // Back to the level above, taking its folder again through ".." if it was let go;
  // false when that is gone or is no longer the one the walk came from, which ends the
  // walk.
  bool leave() {
    std::shared_ptr<const Dir> below = std::move(levels_.back().dir);
    levels_.pop_back();
    if (levels_.empty() || levels_.back().dir) return true;
    int fd = ::openat(DirAccess::fd(*below), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::shared_ptr<const Dir> parent = holdDir(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || infoOf(st).id != levels_.back().id) return false;
    levels_.back().dir = std::move(parent);
    return true;
  }

  static std::shared_ptr<const Dir> holdDir(int fd) {
    auto dir = std::make_shared<Dir>();
    DirAccess::set(dir.get(), fd);
    return dir;
  }

  std::string path_;
  std::vector<Level> levels_;
};

}  // namespace

void walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit) {
  if (hasNul(root)) return;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return;
  std::string path = root;
  std::string name = baseName(root);
  const std::shared_ptr<const Dir> noFolder;
  WalkStep step = visit(WalkEntry{path, name, typeOf(st.st_mode), noFolder});
  if (step != WalkStep::kContinue || !S_ISDIR(st.st_mode)) return;
  Dir top;
  if (!openDir(root, &top).ok()) return;
  TreeWalker(std::move(path)).run(std::move(top), visit);
}

Error readFile(const std::string& path, std::string* content, std::size_t spareCapacity) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegular(path, true, &raw, &st)) return err;
  Fd fd(raw);
  return readOpenFile(fd.get(), path, st, spareCapacity, content);
}

Error readFileHead(const std::string& path, std::size_t limit, std::string* head, uint64_t* total) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegular(path, true, &raw, &st)) return err;
  Fd fd(raw);
  return readHead(fd.get(), st, path, limit, head, total);
}

namespace {

// Writes all of `data` at `offset`, retrying short and interrupted writes.
bool writeAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Reads an open regular file of at most `maxBytes` bytes into `scratch`.
Error readSmallOpenFile(int fd, uint64_t size, const std::string& path, std::size_t maxBytes,
                        std::string* scratch, std::string_view* content) {
  if (size > maxBytes) return Error("read " + path + ": too large");
  // The size fstat gave is what is read, a snapshot that saves a second read per file.
  // A file that claims no size (as some special file systems do) is read to its end,
  // with one byte of room beyond the limit to tell when it holds more.
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) : maxBytes + 1;
  if (scratch->size() < want) scratch->resize(want);
  long n = readFully(fd, scratch->data(), want);
  if (n < 0) return opError("read", path, errno);
  std::size_t got = static_cast<std::size_t>(n);
  if (got > maxBytes) return Error("read " + path + ": too large");
  *content = std::string_view(scratch->data(), got);
  return {};
}

}  // namespace

Error readSmallFile(const std::string& path, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegular(path, false, &raw, &st)) return err;
  Fd fd(raw);
  return readSmallOpenFile(fd.get(), static_cast<uint64_t>(st.st_size), path, maxBytes, scratch,
                           content);
}

AtomicFile::~AtomicFile() { drop(); }

void AtomicFile::drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Error AtomicFile::open(const std::string& path, unsigned mode, ExistingMode existing) {
  drop();
  if (hasNul(path)) return nulError("write", path);
  struct stat st;
  if (existing == ExistingMode::kKeep && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  path_ = path;
  tmp_ = path + ".tmp-XXXXXX";
  fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd_ < 0) return opError("open", path, errno);
  if (::fchmod(fd_, mode) != 0) {
    int err = errno;
    drop();
    return opError("write", path, err);
  }
  return {};
}

Error AtomicFile::reopen(const std::string& path, const std::string& spare,
                         const FileInfo& expected, uint64_t keep) {
  drop();
  if (hasNul(path) || hasNul(spare)) return nulError("write", path);
  path_ = path;
  tmp_ = spare;
  fd_ = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) return opError("open", path, errno);
  struct stat st;
  struct stat target;
  int err = 0;
  if (::fstat(fd_, &st) != 0) {
    err = errno;
  } else if (!sameVersion(infoOf(st), expected) || st.st_nlink != 1) {
    // Changed since it was kept, or reachable under another name too, which must not see
    // it rewritten.
    err = ESTALE;
  } else if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0 ||
             ::lseek(fd_, static_cast<off_t>(keep), SEEK_SET) < 0) {
    err = errno;
  } else if (::stat(path.c_str(), &target) == 0 &&
             ::fchmod(fd_, target.st_mode & 07777) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  drop();
  return opError("open", path, err);
}

Error AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return opError("write", path_, EBADF);
  if (writeAll(fd_, data)) return {};
  int err = errno;
  drop();
  return opError("write", path_, err);
}

Error AtomicFile::writeAt(uint64_t offset, std::string_view data) {
  if (fd_ < 0) return opError("write", path_, EBADF);
  if (writeAllAt(fd_, data, static_cast<off_t>(offset))) return {};
  int err = errno;
  drop();
  return opError("write", path_, err);
}

Error AtomicFile::copy(const ReadableFile& from, uint64_t offset, uint64_t length) {
  if (fd_ < 0) return opError("write", path_, EBADF);
  int in = ReadableAccess::fd(from);
  loff_t at = static_cast<loff_t>(offset);
  while (length > 0) {
    ssize_t n = ::copy_file_range(in, &at, fd_, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not here (another file system, an old kernel), or the source ended
    length -= static_cast<uint64_t>(n);
  }
  std::unique_ptr<char[]> chunk;
  while (length > 0) {
    if (!chunk) chunk.reset(new char[kChunk]);
    ssize_t n = ::pread(in, chunk.get(), std::min<uint64_t>(length, kChunk), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;  // the source is shorter than it was
      drop();
      return opError("write", path_, err);
    }
    if (Error err = write(std::string_view(chunk.get(), static_cast<std::size_t>(n)))) return err;
    at += n;
    length -= static_cast<uint64_t>(n);
  }
  return {};
}

Error AtomicFile::info(FileInfo* info) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return opError("stat", path_, fd_ < 0 ? EBADF : errno);
  *info = infoOf(st);
  return {};
}

// Syncs and closes the temporary file; it is removed on failure.
Error AtomicFile::finish() {
  if (fd_ < 0) return opError("write", path_, EBADF);
  int err = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  ::unlink(tmp_.c_str());
  return opError("write", path_, err);
}

namespace {

// Swaps the names of the file at `from` and the regular file at `to` in one step. False
// when nothing was swapped.
bool swapWithRegular(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

// Writes the folder holding `path` to disk, and with it the names in it.
bool syncFolderOf(const std::string& path) {
  Fd folder(::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() >= 0 && ::fsync(folder.get()) == 0;
}

}  // namespace

Error AtomicFile::replace(std::string* kept) {
  if (Error err = finish()) return err;
  if (kept != nullptr) {
    kept->clear();
    if (swapWithRegular(tmp_, path_)) {
      // The swap is made durable before anything may write into the file it kept: on disk
      // that file must no longer be the one under the path.
      if (syncFolderOf(path_)) {
        *kept = tmp_;
      } else {
        ::unlink(tmp_.c_str());
      }
      return {};
    }
    // A file system that cannot swap names, or no regular file at the path to swap with:
    // the plain replacement below.
  }
  if (::rename(tmp_.c_str(), path_.c_str()) == 0) return {};
  int err = errno;
  ::unlink(tmp_.c_str());
  return opError("write", path_, err);
}

Error AtomicFile::create() {
  if (Error err = finish()) return err;
  int err = ::link(tmp_.c_str(), path_.c_str()) == 0 ? 0 : errno;
  if (err != 0 && withoutHardLinks(err)) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(tmp_.c_str(), path_.c_str()) == 0) {
      return {};
    } else {
      err = errno;
    }
  }
  ::unlink(tmp_.c_str());
  if (err != 0) return opError("create", path_, err);
  return {};
}

Error writeRegularFile(const std::string& path, std::string_view data, unsigned mode) {
  int raw = -1;
  struct stat st;
  if (Error err = openForWrite(path, mode, &raw, &st)) return err;
  Fd fd(raw);
  if (Error err = empty(fd.get(), path)) return err;
  if (!writeAll(fd.get(), data)) return opError("write", path, errno);
  if (fd.close() != 0) return opError("write", path, errno);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return nulError("rename", from + " " + to);
  if (::rename(from.c_str(), to.c_str()) != 0) return opError("rename", from + " " + to, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  // Like unlink, but an empty folder in the file's place goes too.
  if (::remove(path.c_str()) != 0) return opError("remove", path, errno);
  return {};
}

Error removeAll(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return opError("remove", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return opError("remove", path, errno);
    return {};
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return opError("open", path, errno);
  Fd fd(raw);
  if (Error err = removeContents(fd.get(), path)) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return opError("remove", path, errno);
  return {};
}

// ---- Beneath a folder held open ----

namespace {

// The next element of a relative path, or false at its end; "." elements are skipped.
bool nextElement(std::string_view* rest, std::string_view* element) {
  while (!rest->empty()) {
    std::size_t slash = rest->find('/');
    *element = rest->substr(0, slash);
    rest->remove_prefix(slash == std::string_view::npos ? rest->size() : slash + 1);
    if (!element->empty() && *element != ".") return true;
  }
  return false;
}

// One element below an open folder, as a folder, never through a link; with `create`, a
// missing one is made first.
int openChildDir(int parent, const std::string& name, bool create, unsigned mode) {
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (::mkdirat(parent, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), kDirFlags);
}

// The kernel's own confined lookup where it has one: no link, no magic link, nothing
// above the root. Returns -1 with errno ENOSYS where the call is missing.
int openat2Beneath(int rootFd, const std::string& rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kDirFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
#else
  (void)rootFd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// Opens the folder element by element; the fallback of openat2 and the way to create.
int walkBeneath(int rootFd, std::string_view rel, bool create, unsigned mode) {
  int cur = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  std::string_view element;
  while (cur >= 0 && nextElement(&rel, &element)) {
    if (element == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    int next = openChildDir(cur, std::string(element), create, mode);
    int err = errno;
    ::close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

// An entry's own type and size, links not followed.
bool statAt(const At& at, struct stat* st) {
  return ::fstatat(DirAccess::fd(at.dir), at.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

Error openRegularAt(const At& at, int flags, const char* op, unsigned mode, int* fd,
                    struct stat* st) {
  if (hasNul(at.name)) return nulError("open", at.shown);
  *fd = ::openat(DirAccess::fd(at.dir), at.name.c_str(),
                 flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, static_cast<mode_t>(mode));
  return keepIfRegular(op, at.shown, fd, st);
}

// Where a copy of file content failed: reading the source or writing the destination.
struct CopyFault {
  bool reading = false;
  int err = 0;
};

// Copies the bytes [from, to) of `in` to the same place in `out`, or on to the end of `in`
// when `to` is -1. Returns where the copy ended, or -1 with `*fault` filled in.
off_t copyRange(int in, int out, off_t from, off_t to, char* buf, CopyFault* fault) {
  while (to < 0 || from < to) {
    std::size_t want = kChunk;
    if (to >= 0) want = static_cast<std::size_t>(std::min<off_t>(kChunk, to - from));
    ssize_t n = ::pread(in, buf, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *fault = {true, errno};
      return -1;
    }
    if (n == 0) break;
    if (!writeAllAt(out, std::string_view(buf, static_cast<std::size_t>(n)), from)) {
      *fault = {false, errno};
      return -1;
    }
    from += n;
  }
  return from;
}

// Copies the content of the regular file `in` into the empty file `out`: of its first
// `size` bytes only the data regions (where the system tells them apart), so the holes of
// a sparse file stay holes; whatever the file holds past `size` follows.
Error copyData(int in, int out, off_t size, const std::string& from, const std::string& to) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  CopyFault fault;
  auto failed = [&] {
    return fault.reading ? opError("read", from, fault.err) : opError("write", to, fault.err);
  };
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
    if (data < 0) data = pos;  // the system cannot tell: all of it is data
    if (hole < 0 || hole > size) hole = size;
    if (copyRange(in, out, data, hole, buf.get(), &fault) < 0) return failed();
    pos = hole;
  }
  off_t end = copyRange(in, out, size, -1, buf.get(), &fault);
  if (end < 0) return failed();
  // A hole at the end has no data to write; the size makes it.
  if (::ftruncate(out, end) != 0) return opError("write", to, errno);
  return {};
}

}  // namespace

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Error openDir(const std::string& path, Dir* dir) {
  if (hasNul(path)) return nulError("open", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return opError("open", path, errno);
  DirAccess::set(dir, fd);
  return {};
}

Error openDirBeneath(const Dir& root, const std::string& rel, bool create, unsigned mode,
                     const std::string& shown, Dir* out) {
  if (hasNul(rel)) return nulError("open", shown);
  int fd = create ? -1 : openat2Beneath(DirAccess::fd(root), rel);
  if (create || (fd < 0 && errno == ENOSYS))
    fd = walkBeneath(DirAccess::fd(root), rel, create, mode);
  if (fd < 0) return opError(create ? "mkdir" : "open", shown, errno);
  DirAccess::set(out, fd);
  return {};
}

Error readFileHead(const At& at, std::size_t limit, std::string* head, uint64_t* total) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegularAt(at, O_RDONLY, "read", 0, &raw, &st)) return err;
  Fd fd(raw);
  return readHead(fd.get(), st, at.shown, limit, head, total);
}

Error readSmallFile(const At& at, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegularAt(at, O_RDONLY, "read", 0, &raw, &st)) return err;
  Fd fd(raw);
  return readSmallOpenFile(fd.get(), static_cast<uint64_t>(st.st_size), at.shown, maxBytes, scratch,
                           content);
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
  }
  return *this;
}

Error openReadable(const std::string& path, ReadableFile* file) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegular(path, false, &raw, &st)) return err;
  ReadableAccess::set(file, raw, infoOf(st));
  return {};
}

Error readFileUpTo(const At& at, std::size_t maxBytes, std::string* content) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegularAt(at, O_RDONLY, "read", 0, &raw, &st)) return err;
  Fd fd(raw);
  auto tooLarge = [&] {
    return Error("read " + at.shown + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  uint64_t total = 0;
  if (Error err = readHead(fd.get(), st, at.shown, maxBytes, content, &total)) return err;
  if (total > maxBytes) return tooLarge();
  return {};
}

Error readDirEntries(const At& at, std::vector<DirEntry>* entries) {
  if (hasNul(at.name)) return nulError("open", at.shown);
  Fd fd(::openat(DirAccess::fd(at.dir), at.name.c_str(), kDirFlags));
  if (fd.get() < 0 || !readEntries(fd.get(), false, entries)) return opError("open", at.shown, errno);
  return {};
}

Error makeDir(const At& at, unsigned mode) {
  if (hasNul(at.name)) return nulError("mkdir", at.shown);
  int dirFd = DirAccess::fd(at.dir);
  if (::mkdirat(dirFd, at.name.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  struct stat st;
  if (err != EEXIST || !statAt(at, &st)) return opError("mkdir", at.shown, err);
  if (S_ISDIR(st.st_mode)) return {};
  // A link to a folder is a folder already there; a dangling one is in the way.
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::fstatat(dirFd, at.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) return {};
    return opError("mkdir", at.shown, EEXIST);
  }
  return opError("mkdir", at.shown, ENOTDIR);
}

Error writeRegularFile(const At& at, std::string_view data, unsigned mode) {
  int raw = -1;
  struct stat st;
  if (Error err = openRegularAt(at, O_WRONLY | O_CREAT, "write", mode, &raw, &st)) return err;
  Fd fd(raw);
  if (Error err = empty(fd.get(), at.shown)) return err;
  if (!writeAll(fd.get(), data)) return opError("write", at.shown, errno);
  if (fd.close() != 0) return opError("write", at.shown, errno);
  return {};
}

Error linkInfo(const At& at, FileInfo* info) {
  if (hasNul(at.name)) return nulError("stat", at.shown);
  struct stat st;
  if (!statAt(at, &st)) return opError("stat", at.shown, errno);
  *info = infoOf(st);
  return {};
}

Error dirInfo(const Dir& dir, FileInfo* info) {
  struct stat st;
  if (::fstat(DirAccess::fd(dir), &st) != 0) return opError("stat", "an open folder", errno);
  *info = infoOf(st);
  return {};
}

Error copyRegularFile(const At& from, const At& to) {
  int rawIn = -1;
  struct stat st;
  if (Error err = openRegularAt(from, O_RDONLY, "read", 0, &rawIn, &st)) return err;
  Fd in(rawIn);
  int rawOut = -1;
  struct stat outSt;
  if (Error err =
          openRegularAt(to, O_WRONLY | O_CREAT, "write", st.st_mode & 0777, &rawOut, &outSt))
    return err;
  Fd outFd(rawOut);
  // A file copied onto itself (or onto a hard link of it) already holds its content;
  // emptying it first would lose it.
  if (st.st_dev == outSt.st_dev && st.st_ino == outSt.st_ino) return {};
  if (Error err = empty(outFd.get(), to.shown)) return err;
  if (Error err = copyData(in.get(), outFd.get(), st.st_size, from.shown, to.shown)) return err;
  if (outFd.close() != 0) return opError("write", to.shown, errno);
  return {};
}

Error renamePath(const At& from, const At& to) {
  std::string both = from.shown + " " + to.shown;
  if (hasNul(from.name) || hasNul(to.name)) return nulError("rename", both);
  if (::renameat(DirAccess::fd(from.dir), from.name.c_str(), DirAccess::fd(to.dir),
                 to.name.c_str()) != 0)
    return opError("rename", both, errno);
  return {};
}

Error removeAll(const At& at) {
  if (hasNul(at.name)) return nulError("remove", at.shown);
  int dirFd = DirAccess::fd(at.dir);
  struct stat st;
  if (!statAt(at, &st)) {
    if (errno == ENOENT) return {};
    return opError("remove", at.shown, errno);
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    int raw = ::openat(dirFd, at.name.c_str(), kDirFlags);
    if (raw < 0) return opError("open", at.shown, errno);
    Fd fd(raw);
    if (Error err = removeContents(fd.get(), at.shown)) return err;
    flags = AT_REMOVEDIR;
  }
  if (::unlinkat(dirFd, at.name.c_str(), flags) != 0 && errno != ENOENT)
    return opError("remove", at.shown, errno);
  return {};
}

DirCursor::DirCursor(Dir top) : cur_(std::move(top)) {
  // An open folder can always be looked at; its identity is only compared with others.
  FileInfo info;
  (void)dirInfo(cur_, &info);
  ids_.push_back(info.id);
}

Error DirCursor::hold(Dir dir, const std::string& shown) {
  FileInfo info;
  if (!dirInfo(dir, &info).ok()) return opError("stat", shown, errno);
  cur_ = std::move(dir);
  ids_.push_back(info.id);
  return {};
}

Error DirCursor::down(const std::string& name, bool create, unsigned mode,
                      const std::string& shown) {
  if (hasNul(name)) return nulError("open", shown);
  // The folder itself: ".." would lead above it, so it is entered as a jump.
  if (name == ".") {
    int same = ::fcntl(DirAccess::fd(cur_), F_DUPFD_CLOEXEC, 0);
    if (same < 0) return opError("open", shown, errno);
    Dir folder;
    DirAccess::set(&folder, same);
    return jump(std::move(folder), shown);
  }
  int fd = openChildDir(DirAccess::fd(cur_), name, create, mode);
  if (fd < 0) return opError(create ? "mkdir" : "open", shown, errno);
  Dir child;
  DirAccess::set(&child, fd);
  Dir parent = std::exchange(cur_, Dir());
  if (Error err = hold(std::move(child), shown)) {
    cur_ = std::move(parent);
    return err;
  }
  left_.emplace_back();
  return {};
}

Error DirCursor::up(const std::string& shown) {
  if (left_.empty()) return Error("up " + elidedPath(shown) + ": the walk is at its top");
  std::optional<Dir> left = std::move(left_.back());
  left_.pop_back();
  ids_.pop_back();
  if (left) {
    cur_ = std::move(*left);
    return {};
  }
  int fd = ::openat(DirAccess::fd(cur_), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Dir parent;
  if (fd >= 0) DirAccess::set(&parent, fd);
  FileInfo info;
  if (fd < 0 || !dirInfo(parent, &info).ok() || !(info.id == ids_.back()))
    return Error(elidedPath(shown) + ": moved while it was being walked");
  cur_ = std::move(parent);
  return {};
}

void FileLock::release() {
  if (fd_ < 0) return;
  // Removed while still held, so that a locker waiting on this file finds it gone and
  // starts over with a new one instead of taking a lock no one else can see.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Error lockFile(const std::string& path, unsigned mode, LockWait wait, FileLock* lock) {
  lock->release();
  if (hasNul(path)) return nulError("lock", path);
  for (int round = 0; round < kLockRounds; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                    static_cast<mode_t>(mode));
    if (fd < 0) return opError("open", path, errno);
    int err = lockOpenFile(fd, wait);
    if (err == 0 && stillNamed(fd, path)) {
      lock->fd_ = fd;
      lock->path_ = path;
      return {};
    }
    ::close(fd);
    if (err == EWOULDBLOCK) return {};
    if (err != 0) return opError("lock", path, err);
  }
  return Error("lock " + path + ": the lock file keeps being replaced");
}

}  // namespace ostrel::platform

// POSIX bodies of the file-system helpers for the program's own state.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/io.h"
#include "platform/posix_common.h"

namespace ostrel::platform {
namespace {

// Sizes the buffer from fstat, then reads until end of file or `limit`. A regular file is read in
// one go; a pipe or other non-regular file starts empty and grows in steps.
Error readOpenFile(int fd, const std::string& path, std::size_t limit, std::size_t spare,
                   std::string* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return opError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return opError("read", path, EISDIR);
  // Only a regular file's st_size is taken as its length; for anything else the loop starts at
  // zero and grows the buffer.
  std::size_t want = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  out->clear();
  // Reserving before the resize keeps `spare` bytes of capacity past the content when no growth
  // step is needed; the final resize to `got` only shrinks the size.
  out->reserve(std::min(want, limit) + spare);
  out->resize(std::min(want, limit));
  std::size_t got = 0;
  for (;;) {
    if (got == out->size()) {
      if (got >= limit) break;
      // The file grew, or its size was unknown: read on in steps.
      out->resize(std::min(limit, std::max<std::size_t>(got * 2, got + 65536)));
    }
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Trims the unused tail when the file was shorter than its reported size or than the last growth
  // step.
  out->resize(got);
  return {};
}

}  // namespace

std::optional<std::string> homeDir() {
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return std::nullopt;
}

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
    // getcwd fails with ERANGE when the buffer is too small, so it retries with twice the size:
    // 4096, then 8192, and so on.
    buf.resize(buf.size() * 2);
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // A separator is added only when `a` lacks one, so "a" with "b" and "a/" with "b" both give
  // "a/b".
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  std::size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Something may have appeared meanwhile; only a folder will do (a dangling link won't).
    if (err != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return opError("mkdir", path, err);
  }
  return {};
}

Error readFile(const std::string& path, std::string* out, std::size_t spareCapacity) {
  // The largest size_t stands for no limit.
  return readFilePrefix(path, static_cast<std::size_t>(-1), out, spareCapacity);
}

Error readFilePrefix(const std::string& path, std::size_t limit, std::string* out,
                     std::size_t spareCapacity) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return opError("open", path, errno);
  return readOpenFile(fd.get(), path, limit, spareCapacity, out);
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  struct stat st;
  // Keeps an existing target's permission bits, including setuid, setgid and sticky, which a fresh
  // mkstemp file would not have.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // mkstemp fills in the X's in place. Keeping the temporary file beside the target keeps the
  // rename within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkstemp(tmp.data()));
  if (fd.get() < 0) return opError("open", path, errno);
  // Each failure after the temporary file exists removes it before reporting.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return opError("write", path, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!writeAll(fd.get(), data)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

Error removeFile(const std::string& path) {
  // Like unlink, but an empty folder in the file's place goes too.
  if (::remove(path.c_str()) != 0) return opError("remove", path, errno);
  return {};
}

Error listDir(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return opError("open", path, errno);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  ::closedir(dir);
  // readdir returns entries in no set order, so the names are sorted here.
  std::sort(names->begin(), names->end());
  return {};
}

}  // namespace ostrel::platform

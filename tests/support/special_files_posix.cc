/*
 * POSIX versions of the special-file helpers: each one wraps a single system call, mkfifo, stat or
 * umask.
 */
#include "support/special_files.h"

#include <sys/stat.h>

namespace ostrel::testing {

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

unsigned permissionBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  return static_cast<unsigned>(st.st_mode & 07777);
}

// umask hands back the mask it replaced, and the destructor puts that mask back.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

}  // namespace ostrel::testing

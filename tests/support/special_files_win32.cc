// Windows has no named pipes in the file system, no umask and no POSIX permission bits;
// these stand in so that shared tests compile, and the tests that need the real thing
// live in the *_posix_test.cc files.
#include "platform/files.h"
#include "support/special_files.h"

namespace ostrel::testing {

bool makeFifo(const std::string&) { return false; }

unsigned permissionBits(const std::string& path) {
  platform::FileInfo info;
  if (!platform::fileInfo(path, &info).ok()) return 0;
  return info.mode;
}

ScopedUmask::ScopedUmask(unsigned mask) : previous_(mask) {}

ScopedUmask::~ScopedUmask() = default;

}  // namespace ostrel::testing

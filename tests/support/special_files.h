// File-system helpers for tests that need what the standard library cannot make: named
// pipes, a fixed umask, permission bits.
#pragma once

#include <string>

namespace ostrel::testing {

// Creates a named pipe; false when the system refuses.
bool makeFifo(const std::string& path);

// The permission bits of the path, links followed.
unsigned permissionBits(const std::string& path);

// Sets the process's umask for as long as the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned previous_;
};

}  // namespace ostrel::testing

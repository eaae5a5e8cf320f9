// What the POSIX bodies of the platform layer share: error values from errno ("open /a/b:
// no such file or directory") and an owned file descriptor. Internal to src/platform/.
#pragma once

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"

namespace ostrel::platform {

// The system's text for an errno value, with a lower-case first letter.
inline std::string errnoText(int err) {
  std::string text = ::strerror(err);
  if (!text.empty()) text[0] = asciiLowerChar(text[0]);
  return text;
}

inline Error opError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.append(op).append(" ").append(elidedPath(path)).append(": ").append(errnoText(err));
  return Error(std::move(message), err == ENOENT);
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now and reports the failure of close itself, which can carry a write error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A descriptor that is readable while an interruption is pending (see signals.h), for
// waits that poll.
int interruptFd();

// A C string would silently end at the first NUL byte, so such paths are refused whole.
inline bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace ostrel::platform

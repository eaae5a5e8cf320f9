// What the Windows bodies of the platform layer share: UTF-8 at the seam and UTF-16 for
// the system, error values from Windows error codes in the same words the POSIX bodies
// use ("open C:\a: no such file or directory"), owned handles, and the event that is set
// while an interruption is pending. Internal to src/platform/.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::platform {

// UTF-8 to UTF-16 and back; bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The text for a Windows error code: the POSIX wording for the common ones (so that tool
// results read the same on every platform), else the system's message, lower-case first
// letter, without its final full stop.
std::string winErrorText(DWORD code);

// "op path: text"; the error counts as "does not exist" for a missing file or folder.
Error winError(std::string_view op, std::string_view path, DWORD code);

// A handle closed when it goes out of scope; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (ok()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A C string would silently end at the first NUL byte, so such paths are refused whole.
inline bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A manual-reset event, set while an interruption (or a request to end) is pending: the
// waits of the console reader and of the command runner include it.
HANDLE interruptEvent();

// The standard handle for a descriptor number of io.h (0 input, 1 output).
HANDLE stdHandle(int fd);

}  // namespace ostrel::platform

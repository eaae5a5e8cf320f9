// The error value every fallible operation returns: one line of text, empty on success.
// `if (Error err = f())` reads "if f failed"; `f().ok()` reads "if f succeeded".
#pragma once

#include <string>
#include <utility>

namespace ostrel {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, bool notFound = false)
      : message_(std::move(message)), failed_(true), notFound_(notFound) {}

  // An error that means "the file or folder does not exist".
  static Error notFound(std::string message) { return Error(std::move(message), true); }

  bool ok() const { return !failed_; }
  // True when the operation failed.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  bool isNotFound() const { return notFound_; }

 private:
  std::string message_;
  bool failed_ = false;
  bool notFound_ = false;
};

}  // namespace ostrel

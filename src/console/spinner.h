// The progress spinner: a status line redrawn on a background thread while the program
// waits for the service. It is the one thread of the program besides the main thread.
// While a spinner runs, callers print nothing except the message request's retry notice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel {

struct SpinnerSettings {
  std::chrono::milliseconds period{120};  // between drawings; the first comes after one period
};

// The status line of one drawing: erase the line, the cyan frame character, the label,
// and in dim the whole seconds elapsed and `tok` of the token count. No line feed.
std::string spinnerLine(std::size_t frame, int64_t elapsedSeconds, std::string_view label,
                        int64_t tokens);

class Spinner {
 public:
  // Starts the thread at once; nothing is drawn before the first period has passed.
  Spinner(std::string label, int64_t tokens, SpinnerSettings settings = {});
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Returns only after the thread has erased the status line and ended. Safe to call
  // more than once; called from the thread that started the spinner.
  void stop();

 private:
  void run();

  const std::string label_;
  const int64_t tokens_;
  const SpinnerSettings settings_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // started last, so it sees every other member ready
};

}  // namespace ostrel

// The progress spinner's status line and its drawing thread.
#include "console/spinner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "console/console.h"

namespace ostrel {
namespace {

constexpr std::array<std::string_view, 4> kFrames = {"|", "/", "-", "\\"};

}  // namespace

std::string spinnerLine(std::size_t frame, int64_t elapsedSeconds, std::string_view label,
                        int64_t tokens) {
  return fmt::format("{}{}{}{} {}... {}({}s - sent ~{} tokens){}", color::kEraseLine, color::kCyan,
                     kFrames[frame % kFrames.size()], color::kReset, label, color::kDim,
                     elapsedSeconds, tok(tokens), color::kReset);
}

Spinner::Spinner(std::string label, int64_t tokens, SpinnerSettings settings)
    : label_(std::move(label)),
      tokens_(tokens),
      settings_(settings),
      start_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Ticks fall on whole periods after the start; ticks missed while the thread was held up
// are skipped rather than drawn in a burst.
void Spinner::run() {
  std::size_t frame = 0;
  const auto period = std::max(settings_.period, std::chrono::milliseconds(1));
  auto nextTick = start_ + period;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, nextTick, [this] { return stopping_; })) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    out(spinnerLine(frame++, elapsed.count(), label_, tokens_));
    while (nextTick <= now) nextTick += period;
  }
  out(color::kEraseLine);
}

}  // namespace ostrel

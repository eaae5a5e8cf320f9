// The spinner's status line, and its thread's drawings against the real clock.
#include "console/spinner.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;

// Counts occurrences by restarting the search one byte past each hit, so overlapping matches count
// too; the tests count the erase sequence, which begins every drawing and the final erase alike.
std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SpinnerLine, DrawsFrameLabelSecondsAndTokens) {
  struct Case {
    std::size_t frame;
    int64_t seconds;
    std::string_view label;
    int64_t tokens;
    std::string_view want;
  };
  // Frame 4 shows "|" again because 4 % 4 wraps to the first frame, and 1234 tokens appear as
  // "~1.2k" through tok.
  const Case kCases[] = {
      {0, 0, "Thinking", 5,
       "\r\x1b[2K\x1b[36m|\x1b[0m Thinking... \x1b[2m(0s - sent ~5 tokens)\x1b[0m"},
      {1, 0, "Thinking", 5,
       "\r\x1b[2K\x1b[36m/\x1b[0m Thinking... \x1b[2m(0s - sent ~5 tokens)\x1b[0m"},
      {2, 1, "Thinking", 5,
       "\r\x1b[2K\x1b[36m-\x1b[0m Thinking... \x1b[2m(1s - sent ~5 tokens)\x1b[0m"},
      {3, 2, "Thinking", 5,
       "\r\x1b[2K\x1b[36m\\\x1b[0m Thinking... \x1b[2m(2s - sent ~5 tokens)\x1b[0m"},
      {4, 0, "Thinking", 5,
       "\r\x1b[2K\x1b[36m|\x1b[0m Thinking... \x1b[2m(0s - sent ~5 tokens)\x1b[0m"},
      {0, 0, "Checking key", 10,
       "\r\x1b[2K\x1b[36m|\x1b[0m Checking key... \x1b[2m(0s - sent ~10 tokens)\x1b[0m"},
      {0, 75, "Thinking", 1234,
       "\r\x1b[2K\x1b[36m|\x1b[0m Thinking... \x1b[2m(75s - sent ~1.2k tokens)\x1b[0m"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(spinnerLine(c.frame, c.seconds, c.label, c.tokens), c.want);
  }
}

TEST(Spinner, StoppedBeforeTheFirstPeriodOnlyErases) {
  CapturedOutput output;
  // With a two-second period, stop comes long before the first tick, so run's wait ends on
  // stopping_ and the loop body never draws.
  Spinner spinner("Thinking", 5, SpinnerSettings{2s});
  std::this_thread::sleep_for(50ms);
  spinner.stop();
  EXPECT_EQ(output.text(), "\r\x1b[2K");
  // The thread has been joined, so it is no longer joinable and stop returns at once without
  // writing.
  spinner.stop();  // a second stop does nothing
  EXPECT_EQ(output.text(), "\r\x1b[2K");
}

TEST(Spinner, DrawsOncePerPeriodThenErases) {
  CapturedOutput output;
  auto start = std::chrono::steady_clock::now();
  Spinner spinner("Thinking", 1234, SpinnerSettings{120ms});
  // The frame shows "|", "/", "-", "\" in turn; stop once four have been drawn.
  while (countOf(output.text(), "\r\x1b[2K") < 4) std::this_thread::sleep_for(1ms);
  spinner.stop();
  // Ticks fall 120, 240, 360 and 480 ms after construction, so the fourth drawing cannot come
  // earlier than 480 ms.
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string want;
  // All four drawings show 0 seconds, since the latest, about 480 ms in, truncates to 0 whole
  // seconds.
  for (std::size_t frame = 0; frame < 4; ++frame) want += spinnerLine(frame, 0, "Thinking", 1234);
  want += "\r\x1b[2K";
  EXPECT_EQ(output.text(), want);
  EXPECT_GE(elapsed, 480ms);  // nothing is drawn before a period has passed
}

TEST(Spinner, CountsWholeSecondsTruncated) {
  CapturedOutput output;
  {
    Spinner spinner("Thinking", 1, SpinnerSettings{700ms});
    while (countOf(output.text(), "\r\x1b[2K") < 2) std::this_thread::sleep_for(1ms);
  }  // the destructor stops it
  // Drawn at 0.7 s and 1.4 s.
  std::string text = output.text();
  // The second drawing, about 1.4 s in, truncates to 1 second through the cast to whole seconds.
  EXPECT_NE(text.find(spinnerLine(0, 0, "Thinking", 1)), std::string::npos) << text;
  EXPECT_NE(text.find(spinnerLine(1, 1, "Thinking", 1)), std::string::npos) << text;
  // The five characters are the erase that run writes as it ends.
  EXPECT_EQ(text.substr(text.size() - 5), "\r\x1b[2K");
}

}  // namespace
}  // namespace ostrel

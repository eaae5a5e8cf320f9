/*
 * Tests console output and the line reader through captured output. errf must colour only the
 * label and the message and print its argument literally, and the banner must keep its opening and
 * closing sequences around five art lines. The line reader must return trimmed lines of any
 * length, keep NUL bytes, accept a last line without a line feed, and keep reporting end of input
 * while still printing each prompt.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "console/line_reader.h"
#include "support/pipe_input.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

TEST(Errf, ColoursTheLabelAndKeepsArgumentsLiteral) {
  testing::CapturedOutput captured;
  // The argument holds a percent sign and fmt braces. They reach the output unchanged because only
  // the format string is interpreted.
  errf("{}", "100% done {}");
  EXPECT_EQ(captured.text(), "\x1b[31m\x1b[1merror: \x1b[0m\x1b[31m100% done {}\x1b[0m\n");
}

TEST(Banner, ArtTaglineAndEmptyLine) {
  testing::CapturedOutput captured;
  printBanner();
  std::string text = captured.text();
  ASSERT_TRUE(text.starts_with("\x1b[36m\x1b[1m\n"));
  EXPECT_TRUE(text.ends_with(
      "\x1b[0m\n\x1b[2m  Ostrel Code - AI coding in your terminal. Type /help for commands."
      "\x1b[0m\n\n"));
  // Five art lines between the opening sequence and the reset line.
  std::string art = text.substr(10, text.find("\x1b[0m") - 10);
  // The art starts after the 10-byte prefix (cyan, bold, line feed) and stops at the first reset.
  EXPECT_EQ(std::count(art.begin(), art.end(), '\n'), 5);
}

TEST(LineReader, ReadsLinesOfAnyLengthAndTheLastWithoutLineFeed) {
  std::string longLine(1 << 20, 'x');
  // A line of 1 MiB checks that lines far longer than one read are joined whole.
  testing::PipeInput pipe("  one \r\n" + longLine + "\n\n" + std::string("nul\0byte", 8) +
                          "\nlast");
  testing::CapturedOutput captured;
  std::string line;
  auto& r = pipe.reader();
  ASSERT_TRUE(r.readLine("> ", &line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(r.readLine("", &line));
  EXPECT_EQ(line, longLine);
  ASSERT_TRUE(r.readLine("", &line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(r.readLine("", &line));
  EXPECT_EQ(line, std::string("nul\0byte", 8));
  ASSERT_TRUE(r.readLine("", &line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(r.readLine("? ", &line));
  EXPECT_FALSE(r.readLine("? ", &line));
  // The empty prompts print nothing, and each failed call still prints "? ", which gives "> ? ? ".
  EXPECT_EQ(captured.text(), "> ? ? ");
}

}  // namespace
}  // namespace ostrel

/*
 * Checks the text helpers against tables of inputs and exact outputs: token counts, byte-count
 * truncation, white-space folding and trimming, the quoted form, the two terminal-safe visible
 * forms, and the small ASCII and duration conversions. Each table case runs under SCOPED_TRACE, so
 * a failure names its input. The visible cases trace the quoted input, because the raw one could
 * itself drive the terminal. Inputs that contain a NUL byte are built with an explicit length,
 * because a C string would stop at the NUL.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "support/terminal_text.h"

namespace ostrel {
namespace {

TEST(Tok, FormsOfCounts) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The rounding shows in 1250 giving "1.2k" but 1350 giving "1.4k", and in 999999 reaching
  // "1000.0k" instead of a larger unit. Negative counts stay unformatted, even -5000.
  const Case kCases[] = {
      {0, "0"},         {999, "999"},        {-5, "-5"},           {-5000, "-5000"},
      {1000, "1.0k"},   {1234, "1.2k"},      {1250, "1.2k"},       {1350, "1.4k"},
      {15678, "15.7k"}, {999999, "1000.0k"}, {1000000, "1000.0k"}, {5600, "5.6k"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(tok(c.n), c.want);
  }
}

TEST(Truncate, CutsAtTheByteCountWithTheMarker) {
  std::string exact(30000, 'a');
  EXPECT_EQ(truncate(exact, 30000), exact);
  // This input is one byte over the limit: the 30000 a's are kept, and the note counts 1 dropped
  // byte.
  EXPECT_EQ(truncate(exact + "b", 30000), exact + "\n...[truncated 1 bytes]");
  // The cut falls inside a multi-byte character without regard to it.
  EXPECT_EQ(truncate("\xC3\xA9", 1), "\xC3\n...[truncated 1 bytes]");
  // An empty text with a limit of 0 is not over the limit, so no note is added.
  EXPECT_EQ(truncate("", 0), "");
}

TEST(OneLine, FoldsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cases cover ASCII white space, white space encoded in two and three bytes, an invalid byte
  // that stays inside its word, and the zero-width space U+200B, which is a format character and
  // not white space.
  const Case kCases[] = {
      {"  a\tb\r\n\n c  ", "a b c"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"x\xC2\x85y\xC2\xA0z", "x y z"},  // U+0085, U+00A0
      {"a\xE2\x80\x83"
       "b\xE3\x80\x80"
       "c",
       "a b c"},  // U+2003, U+3000
      {"a\xE2\x80\xA8"
       "b",
       "a b"},                   // U+2028
      {"\xFF bad", "\xFF bad"},  // invalid bytes are not white space
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},  // U+200B is not white space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // A leading no-break space is removed just like the ASCII blanks and the line ending.
  EXPECT_EQ(trimSpace("\xC2\xA0 x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

TEST(Quote, EscapesLikeThePercentQForm) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"a.txt", R"("a.txt")"},
      {"", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Visible, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in;
    std::string shown;    // visible()
    std::string oneLine;  // visibleOneLine()
  };
  // Each case gives the input, the visible form and the one-line form. Only the case with a line
  // feed and a tab differs between the two forms.
  const Case kCases[] = {
      {"plain text", "plain text", "plain text"},
      {"", "", ""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a\nb\tc", "a\nb\tc", R"(a\nb\tc)"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\x07)", R"(\x1b]0;title\x07)"},
      {"\x1b]52;c;Y3VybA==\x07", R"(\x1b]52;c;Y3VybA==\x07)", R"(\x1b]52;c;Y3VybA==\x07)"},
      {"\x1b[2J", R"(\x1b[2J)", R"(\x1b[2J)"},
      {std::string(testing::kHostileText), std::string(testing::kHostileShown),
       std::string(testing::kHostileShown)},
      {"ok\rforged", R"(ok\rforged)", R"(ok\rforged)"},
      {std::string("\x00\x08\x0b\x0c\x1f\x7f", 6), R"(\x00\x08\x0b\x0c\x1f\x7f)",
       R"(\x00\x08\x0b\x0c\x1f\x7f)"},
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", R"(\u0080\u0085\u009b\u009f)",
       R"(\u0080\u0085\u009b\u009f)"},
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", R"(\u202a\u202e\u2066\u2069)",
       R"(\u202a\u202e\u2066\u2069)"},
      // The neighbours of the escaped ranges pass.
      {"\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA~",
       "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA~",
       "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA~"},
      // Invalid UTF-8 stays byte for byte, also a lone C1 byte; a control after it is
      // still found.
      {"\xff\x9b\xC2\xE2\x80\x1b", "\xff\x9b\xC2\xE2\x80\\x1b", "\xff\x9b\xC2\xE2\x80\\x1b"},
      {"back\\slash \\x1b", "back\\slash \\x1b", "back\\slash \\x1b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(visible(c.in), c.shown);
    EXPECT_EQ(visibleOneLine(c.in), c.oneLine);
  }
}

TEST(SmallConversions, AsciiOnlyAndExact) {
  // The non-ASCII bytes of Ä stay unchanged, because only the bytes A-Z are lowered.
  EXPECT_EQ(asciiLower("Y-Es \xC3\x84"), "y-es \xC3\x84");  // non-ASCII bytes stay
  EXPECT_EQ(trimTrailingSlashes("http://x//"), "http://x");
  // A lone slash trims to the empty string.
  EXPECT_EQ(trimTrailingSlashes("/"), "");
  EXPECT_EQ(durationText(std::chrono::seconds(120)), "120s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(truncatedNote(7), "\n...[truncated 7 bytes]");
}

}  // namespace
}  // namespace ostrel

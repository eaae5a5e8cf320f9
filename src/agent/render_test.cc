/*
 * Tests the streaming renderer by collecting each sink call: table cases for every kind of line,
 * escaping of hostile text in each display form, the span transform alone, when writes happen,
 * state kept across Flush, the default console sink, a two-mebibyte line fed byte by byte, and
 * random chunkings that must give the same bytes as one whole write.
 */
#include "agent/render.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/terminal_text.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

// A renderer whose output is collected in `printed`, one entry per sink call.
struct Rendered {
  std::vector<std::string> printed;
  // The sink captures `this`, so a Rendered must stay where it was built: a copy's renderer would
  // still append to the original's `printed`.
  streamRender renderer{[this](std::string_view text) { printed.emplace_back(text); }};

  std::string text() const {
    std::string all;
    for (const auto& p : printed) all += p;
    return all;
  }
};

// With flush false only lines already ended by a line feed are rendered, which is what the
// chunking test compares against.
std::string renderWhole(std::string_view reply, bool flush = true) {
  Rendered r;
  r.renderer.Write(reply);
  if (flush) r.renderer.Flush();
  return r.text();
}

TEST(StreamRender, Lines) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // Trailing carriage returns are cut only from lines ended by a line feed; Flush renders its rest
  // as it is, so "abc\r" shows the escape, while a rest of carriage returns alone counts as white
  // space and is dropped. Any trimmed line starting with "<tool" opens a call, "<tools" and
  // "<tool_result" included, and only a line holding "</tool>" closes it; "</tool_result>" does
  // not. Any line starting with three backticks toggles a block, so "```python" closes one, and
  // the label is what follows the first three: "````  go" gives "`  go".
  const Case kCases[] = {
      {"plain lines", "one\ntwo\n", "one\ntwo\n"},
      {"carriage returns at the end are removed", "abc\r\r\n", "abc\n"},
      {"carriage returns inside are shown escaped", "a\rb\r\n", "a\\rb\n"},
      {"an unfinished last line is flushed", "a\nlast", "a\nlast\n"},
      {"a white-space rest is dropped", "a\n  \r", "a\n"},
      {"only carriage returns", "\r\r\r", ""},
      {"carriage returns before a line feed make an empty line", "\r\r\r\n", "\n"},
      {"the flushed rest is rendered as it is", "abc\r", "abc\\r\n"},
      {"blank lines print as they are", "a\n   \n\nb\n", "a\n   \n\nb\n"},
      {"empty reply", "", ""},

      {"a tool call shows one summary line",
       "  <tool name=\"write_file\" path=\"src/a.txt\">\nbody\n```\n# h\n</tool>\nafter\n",
       "\x1b[2m  > write_file src/a.txt\x1b[0m\nafter\n"},
      {"a call on one line leaves the rest shown",
       "<tool name=\"list_dir\" path=\".\"></tool>\nnext\n",
       "\x1b[2m  > list_dir .\x1b[0m\nnext\n"},
      {"a call without a path keeps the blank", "<tool name=\"run_command\">\n",
       "\x1b[2m  > run_command \x1b[0m\n"},
      {"a call without attributes", "<tool>\nx\n</tool>\n", "\x1b[2m  >  \x1b[0m\n"},
      {"the first name and path count",
       "<tool path=\"p1\" name=\"n1\" name=\"n2\" path=\"p2\"></tool>\n",
       "\x1b[2m  > n1 p1\x1b[0m\n"},
      {"attributes on the next line are not shown",
       "<tool name=\"w\"\npath=\"p\">\nbody\n</tool>\nx\n", "\x1b[2m  > w \x1b[0m\nx\n"},
      {"the closing line is hidden with any text on it",
       "<tool name=\"a\">\n</tool> and more text\nshown\n", "\x1b[2m  > a \x1b[0m\nshown\n"},
      {"a tool tag later in the line is plain text", "see <tool name=\"x\"></tool>\n",
       "see <tool name=\"x\"></tool>\n"},
      {"a tool result line hides up to the next </tool>",
       "<tool_result name=\"a\">\nhidden\n</tool_result>\nstill hidden\n</tool>\nshown\n",
       "\x1b[2m  > a \x1b[0m\nshown\n"},
      {"an unclosed call hides the rest of the reply", "<tools name=\"a\">\nhidden\nrest",
       "\x1b[2m  > a \x1b[0m\n"},
      {"white space of any kind before the tag", "\xC2\xA0\t<tool name=\"a\"></tool>\n",
       "\x1b[2m  > a \x1b[0m\n"},

      {"a fence with a language", "```sh\necho hi\n```\n",
       "\x1b[2m  ,-- sh\x1b[0m\n\x1b[2m  |\x1b[0m \x1b[36mecho hi\x1b[0m\n\x1b[2m  `--\x1b[0m\n"},
      {"a bare fence, indentation kept, any closing fence", "```\n  indented\r\n```python\nafter\n",
       "\x1b[2m  ,-- \x1b[0m\n\x1b[2m  |\x1b[0m \x1b[36m  indented\x1b[0m\n"
       "\x1b[2m  `--\x1b[0m\nafter\n"},
      {"the fence label is the trimmed line after the backticks", "  ````  go  \n",
       "\x1b[2m  ,-- `  go\x1b[0m\n"},
      {"markup inside code is code", "```\n# not a heading\n**x**\n<tool name=\"x\">\n```\nshown\n",
       "\x1b[2m  ,-- \x1b[0m\n"
       "\x1b[2m  |\x1b[0m \x1b[36m# not a heading\x1b[0m\n"
       "\x1b[2m  |\x1b[0m \x1b[36m**x**\x1b[0m\n"
       "\x1b[2m  |\x1b[0m \x1b[36m<tool name=\"x\">\x1b[0m\n"
       "\x1b[2m  `--\x1b[0m\nshown\n"},
      {"an unclosed block ends with the reply", "```\ncode",
       "\x1b[2m  ,-- \x1b[0m\n\x1b[2m  |\x1b[0m \x1b[36mcode\x1b[0m\n"},

      {"a heading keeps trailing hashes", "## Title ##\n", "\x1b[1m\x1b[34mTitle ##\x1b[0m\n"},
      {"a heading is trimmed", " \t###   spaced  \n", "\x1b[1m\x1b[34mspaced\x1b[0m\n"},
      {"a lone hash is an empty heading", "#\n", "\x1b[1m\x1b[34m\x1b[0m\n"},
      {"unicode white space around a heading", "#\xC2\xA0H\xE3\x80\x80\n",
       "\x1b[1m\x1b[34mH\x1b[0m\n"},

      {"bold and code spans", "Use **a** and `b`\n", "Use \x1b[1ma\x1b[0m and \x1b[33mb\x1b[0m\n"},
      {"spans keep the line untrimmed", "  **a**  \n", "  \x1b[1ma\x1b[0m  \n"},
      {"incomplete spans stay", "**a*b** and a `b\n", "**a*b** and a `b\n"},
      {"code inside bold", "**`x`**\n", "\x1b[1m\x1b[33mx\x1b[0m\x1b[0m\n"},
      {"invalid UTF-8 is kept byte for byte", "\xff **\xfe** `\x80`\n\xc3\n",
       "\xff \x1b[1m\xfe\x1b[0m \x1b[33m\x80\x1b[0m\n\xc3\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderWhole(c.reply), c.want);
  }
}

// Whatever kind of line it is in, foreign text reaches the screen escaped, inside the
// renderer's own colours.
TEST(StreamRender, ControlCharactersShowEscaped) {
  const std::string h(testing::kHostileText), v(testing::kHostileShown);
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "say " + h + "\n", "say " + v + "\n"},
      {"spans", "**" + h + "** `" + h + "`\n",
       "\x1b[1m" + v + "\x1b[0m \x1b[33m" + v + "\x1b[0m\n"},
      {"heading", "## " + h + "\n", "\x1b[1m\x1b[34m" + v + "\x1b[0m\n"},
      {"fence label and code", "```" + h + "\n" + h + "\n```\n",
       "\x1b[2m  ,-- " + v + "\x1b[0m\n\x1b[2m  |\x1b[0m \x1b[36m" + v +
           "\x1b[0m\n\x1b[2m  `--\x1b[0m\n"},
      {"tool summary", "<tool name=\"" + h + "\" path=\"" + h + "\"></tool>\n",
       "\x1b[2m  > " + v + " " + v + "\x1b[0m\n"},
      {"flushed rest", h, v + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderWhole(c.reply), c.want);
  }
}

TEST(RenderPlainSpans, Passes) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Bold is replaced before code. In "***a***" no match can start at the first asterisk, since its
  // next but one character is also an asterisk, so it starts one later and an asterisk stays on
  // each side; "****" has nothing between its pairs and stays. The classes also take line feeds,
  // so a span can cross one here, though the renderer never passes one.
  const Case kCases[] = {
      {"", ""},
      {"no spans", "no spans"},
      {"**a** **b**", "\x1b[1ma\x1b[0m \x1b[1mb\x1b[0m"},
      {"****", "****"},
      {"***a***", "*\x1b[1ma\x1b[0m*"},
      {"``", "``"},
      {"`a` `b", "\x1b[33ma\x1b[0m `b"},
      {"`**a**`", "\x1b[33m\x1b[1ma\x1b[0m\x1b[0m"},
      {"**line\nfeed**", "\x1b[1mline\nfeed\x1b[0m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(renderPlainSpans(c.raw), c.want);
  }
}

TEST(StreamRender, EachLineIsOneWriteMadeWhenItsLineFeedArrives) {
  Rendered r;
  r.renderer.Write("fir");
  EXPECT_TRUE(r.printed.empty());
  // Nothing is written until a line feed arrives; then the line joined from both chunks goes out
  // in one sink call.
  r.renderer.Write("st\nsec");
  EXPECT_EQ(r.printed, std::vector<std::string>{"first\n"});
  r.renderer.Write("ond\nthird\n");
  EXPECT_EQ(r.printed, (std::vector<std::string>{"first\n", "second\n", "third\n"}));
  r.renderer.Flush();
  // A second Flush with nothing held writes nothing.
  r.renderer.Flush();
  EXPECT_EQ(r.printed.size(), 3u);
}

TEST(StreamRender, FlushKeepsTheState) {
  Rendered r;
  r.renderer.Write("```\na");
  // Flush renders the held "a" as a code line but leaves the block open, so the next line is still
  // code.
  r.renderer.Flush();
  r.renderer.Write("b\n");
  EXPECT_EQ(r.text(),
            "\x1b[2m  ,-- \x1b[0m\n\x1b[2m  |\x1b[0m \x1b[36ma\x1b[0m\n"
            "\x1b[2m  |\x1b[0m \x1b[36mb\x1b[0m\n");
}

TEST(StreamRender, WritesThroughTheConsoleByDefault) {
  testing::CapturedOutput captured;
  streamRender renderer;
  renderer.Write("# Hi\n");
  EXPECT_EQ(captured.text(), "\x1b[1m\x1b[34mHi\x1b[0m\n");
}

TEST(StreamRender, LongLineByteByByte) {
  // 2 << 20 bytes, fed one per Write; only the new byte is searched for a line feed, so this stays
  // linear. The asterisk pairs at 1000 and at the end make one bold span from index 1002 to size -
  // 3, that is size - 1004 characters.
  std::string line(2 << 20, 'x');
  line[1000] = '*';
  line[1001] = '*';
  line[line.size() - 2] = '*';
  line[line.size() - 1] = '*';
  Rendered r;
  for (char c : line) r.renderer.Write(std::string_view(&c, 1));
  EXPECT_TRUE(r.printed.empty());
  // The carriage return before the line feed is cut, and the whole line goes out as one write.
  r.renderer.Write("\r\n");
  ASSERT_EQ(r.printed.size(), 1u);
  EXPECT_EQ(r.printed[0], std::string(1000, 'x') + "\x1b[1m" +
                              std::string(line.size() - 1004, 'x') + "\x1b[0m\n");
}

// Whatever the chunk boundaries, the output is the same bytes, and after every chunk it
// is exactly the rendering of the lines completed so far.
TEST(StreamRender, ChunkingDoesNotChangeTheOutput) {
  const std::vector<std::string> pieces = {
      "\n",  "\n",    "\r",     "\r\n",       " ",          "\t",  "\xC2\xA0", "a",
      "é",   "\xff",  "**",     "*",          "`",          "```", "```sh",    "#",
      "## ", "<tool", "<tool ", "name=\"n\"", "path=\"p\"", ">",   "</tool>",  "<tool_result ",
  };
  // A fixed seed makes every round repeatable, and SCOPED_TRACE names the reply that failed.
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string reply;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) reply += pieces[rng() % pieces.size()];
    SCOPED_TRACE(reply);
    const std::string whole = renderWhole(reply);

    Rendered r;
    std::size_t pos = 0;
    while (pos < reply.size()) {
      // Chunks of 0 to 7 bytes, so empty writes are exercised too.
      const std::size_t len = std::min<std::size_t>(rng() % 8, reply.size() - pos);
      r.renderer.Write(std::string_view(reply).substr(pos, len));
      pos += len;
      // The expected output covers only up to the last line feed among the bytes written so far.
      // With pos 0 the search starts at index 0 and can find a feed there that is not yet written,
      // hence lastFeed >= pos; for "a\nb" at pos 3 it finds index 1 and expects the rendering of
      // "a\n".
      const std::size_t lastFeed = reply.rfind('\n', pos == 0 ? 0 : pos - 1);
      const std::string complete =
          lastFeed == std::string::npos || lastFeed >= pos ? "" : reply.substr(0, lastFeed + 1);
      ASSERT_EQ(r.text(), renderWhole(complete, false));
    }
    r.renderer.Flush();
    ASSERT_EQ(r.text(), whole);

    Rendered bytes;
    for (char c : reply) bytes.renderer.Write(std::string_view(&c, 1));
    bytes.renderer.Flush();
    ASSERT_EQ(bytes.text(), whole);
  }
}

}  // namespace
}  // namespace ostrel

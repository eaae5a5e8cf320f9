/*
 * Checks the tool-call parser in four ways: tables of replies with the calls they must give,
 * tables of DSML rewrites, very large or hostile inputs that must still finish quickly, and a
 * randomized comparison against a reference that takes every group from capturing matches in RE2's
 * UTF-8 mode. Results are compared as strings made by describe, so a failure prints every call
 * side by side.
 */
#include "agent/parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// The marker written out byte by byte, to pin the encoding of the "｜" literals below.
const std::string kMarker =
    "\xEF\xBD\x9C"
    "DSML"
    "\xEF\xBD\x9C";

// Writes each call on one line as name, attributes and body. The std::map gives the attributes in
// key order, so two lists give the same string when their calls match one for one and in order.
std::string describe(const std::vector<Call>& calls) {
  std::string s;
  for (const auto& c : calls) {
    s += "{Name=" + c.Name + " Attr={";
    for (const auto& [k, v] : c.Attr) s += k + "=" + v + ";";
    s += "} Body=" + c.Body + "}\n";
  }
  return s;
}

TEST(ParseCalls, Grammar) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<Call> want;
  };
  // As an example of the trimming, the carriage-return case body "\r\n\n\r \r\nx\t\n\r\r" loses
  // line ends from the front up to the space and from the back up to the tab, leaving " \r\nx\t".
  // In the "a value cannot hold >" case, the tag ends at the ">" inside the quotes, so the
  // attribute text name="a holds no whole attribute and the body is b">x.
  const Case kCases[] = {
      {"no markup", "Just an answer.", {}},
      {"bare tag", "<tool>x</tool>", {}},
      {"longer tag names", R"(<tools name="a">x</tool><tool_result name="b">y</tool>)", {}},
      {"case matters", R"(<TOOL name="a">x</tool>)", {}},
      {"vertical tab is not white space", "<tool\vname=\"a\">x</tool>", {}},
      {"no closing tag", R"(<tool name="a">body)", {}},
      {"simple call",
       R"(<tool name="read_file" path="a.txt"></tool>)",
       {{"read_file", {{"name", "read_file"}, {"path", "a.txt"}}, ""}}},
      {"body on its own lines",
       "<tool name=\"w\">\n\r\nline one\nline two\n\n</tool>",
       {{"w", {{"name", "w"}}, "line one\nline two"}}},
      {"blanks at the ends of a body stay",
       "<tool name=\"w\">  x  </tool>",
       {{"w", {{"name", "w"}}, "  x  "}}},
      {"carriage returns and line feeds in any mix",
       "<tool name=\"w\">\r\n\n\r \r\nx\t\n\r\r</tool>",
       {{"w", {{"name", "w"}}, " \r\nx\t"}}},
      {"several calls on one line",
       R"(a <tool name="one"></tool> b <tool name="two">2</tool>)",
       {{"one", {{"name", "one"}}, ""}, {"two", {{"name", "two"}}, "2"}}},
      {"several calls on several lines",
       "<tool name=\"one\">\n1\n</tool>\ntext\n<tool name=\"two\">\n2\n</tool>\n",
       {{"one", {{"name", "one"}}, "1"}, {"two", {{"name", "two"}}, "2"}}},
      {"a body ends at the first closing tag",
       R"(<tool name="a">x</tool>y</tool>)",
       {{"a", {{"name", "a"}}, "x"}}},
      {"an unclosed call swallows the next one",
       R"(<tool name="a">open <tool name="b">inner</tool> after)",
       {{"a", {{"name", "a"}}, R"(open <tool name="b">inner)"}}},
      {"single quotes and blanks around = are not attributes",
       "<tool name='x'></tool><tool name = \"x\"></tool>",
       {{"", {}, ""}, {"", {}, ""}}},
      {"a later duplicate wins",
       R"(<tool name="a" name="b"></tool>)",
       {{"b", {{"name", "b"}}, ""}}},
      {"a key is the word before =\"",
       R"(<tool name="n" data-x="1"></tool>)",
       {{"n", {{"name", "n"}, {"x", "1"}}, ""}}},
      {"keys are case-sensitive",
       R"(<tool Name="a" name="b"></tool>)",
       {{"b", {{"Name", "a"}, {"name", "b"}}, ""}}},
      {"a call without a name", R"(<tool path="p">b</tool>)", {{"", {{"path", "p"}}, "b"}}},
      {"empty attribute text", "<tool \n\t></tool>", {{"", {}, ""}}},
      {"attributes over several lines, values kept as written",
       "<tool\n  name=\"e\"\n  old=\"a &amp; \\n b\"\n  new=\"\"\n>x</tool>",
       {{"e", {{"name", "e"}, {"old", "a &amp; \\n b"}, {"new", ""}}, "x"}}},
      {"a value cannot hold >", R"(<tool name="a>b">x</tool>)", {{"", {}, R"(b">x)"}}},
      {"a call inside a code fence counts",
       "```xml\n<tool name=\"list_dir\" path=\".\"></tool>\n```\n",
       {{"list_dir", {{"name", "list_dir"}, {"path", "."}}, ""}}},
      {"invalid UTF-8 is kept byte for byte",
       "\xff<tool name=\"\xfe\xc3\" p=\"\x80\">\n\xc0\xaf body \xed\xa0\x80\n</tool>\xf8",
       {{"\xfe\xc3", {{"name", "\xfe\xc3"}, {"p", "\x80"}}, "\xc0\xaf body \xed\xa0\x80"}}},
      {"multi-byte text",
       "<tool name=\"écrire\" path=\"日本/ü.txt\">｜ä｜</tool>",
       {{"écrire", {{"name", "écrire"}, {"path", "日本/ü.txt"}}, "｜ä｜"}}},
  };
  // SCOPED_TRACE labels any failure with the case name, and EXPECT_EQ lets the loop go on to
  // report every failing row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseCalls(c.reply)), describe(c.want));
  }
}

// These replies go through normalizeDSML before any call is read. In the first case, the invoke
// body runs to the closing invoke tag. Deleting the wrapper and parameter tags then leaves
// "\nhi\n", which trims to "hi". With no white space after invoke, the invoke pattern fails and
// both tags are simply deleted, so no "<tool" ever appears.
TEST(ParseCalls, DsmlMarkup) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<Call> want;
  };
  const Case kCases[] = {
      {"an invoke with parameters inside a wrapper",
       "<｜DSML｜function_calls>\n<｜DSML｜invoke name=\"write_file\" path=\"a.txt\">\n"
       "<｜DSML｜parameter name=\"content\">hi</｜DSML｜parameter>\n</｜DSML｜invoke>\n"
       "</｜DSML｜function_calls>",
       {{"write_file", {{"name", "write_file"}, {"path", "a.txt"}}, "hi"}}},
      {"an invoke closed by </tool>",
       "<｜DSML｜invoke name=\"a\">x</tool>",
       {{"a", {{"name", "a"}}, "x"}}},
      {"the marker spelled out in bytes",
       "<" + kMarker + " invoke name=\"a\">x</" + kMarker + " invoke>",
       {{"a", {{"name", "a"}}, "x"}}},
      {"no white space after invoke: no call", "<｜DSML｜invoke>x</｜DSML｜invoke>", {}},
      {"the marker without an invoke tag keeps ordinary calls",
       "<｜DSML｜function_calls><tool name=\"b\">y</tool></｜DSML｜function_calls>",
       {{"b", {{"name", "b"}}, "y"}}},
      {"ASCII bars are not the marker", "<|DSML|invoke name=\"a\">x</|DSML|invoke>", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseCalls(c.reply)), describe(c.want));
  }
}

TEST(NormalizeDSML, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The nested case works like this: the outer opener's attribute text stops at its first ">", and
  // its lazy body stops at the first closer. The body is therefore the inner opener plus x, and
  // that opener and the remaining closer are deleted as stray tags. Partial marker bytes never
  // form the marker, so they stay as they are.
  const Case kCases[] = {
      {"no marker: unchanged", "<tool name=\"a\"></tool> |DSML| <x>",
       "<tool name=\"a\"></tool> |DSML| <x>"},
      {"invoke and closing invoke", "<｜DSML｜invoke name=\"a\">b</｜DSML｜invoke>",
       "<tool name=\"a\">b</tool>"},
      {"white space around invoke",
       "<｜DSML｜ \n invoke \t name=\"a\" x=\"1\">b</｜DSML｜\ninvoke>",
       "<tool name=\"a\" x=\"1\">b</tool>"},
      {"the first of the two closers ends the body",
       "<｜DSML｜invoke name=\"a\">b</tool>c</｜DSML｜invoke>", "<tool name=\"a\">b</tool>c"},
      {"wrappers and parameters leave their inner text",
       "<｜DSML｜function_calls>\n<｜DSML｜invoke name=\"x\">\n"
       "<｜DSML｜parameter name=\"path\">a</｜DSML｜parameter>\n</｜DSML｜invoke>\n"
       "</｜DSML｜function_calls>",
       "\n<tool name=\"x\">\na\n</tool>\n"},
      {"no white space after invoke: only deleted", "<｜DSML｜invoke>body</tool>", "body</tool>"},
      {"a word glued to invoke: only deleted", "<｜DSML｜invokename=\"a\">b</｜DSML｜invoke>", "b"},
      {"an unclosed invoke is deleted", "<｜DSML｜invoke name=\"a\">no close", "no close"},
      {"a stray closing tag is deleted", "a</｜DSML｜invoke>b", "ab"},
      {"a tag without > stays", "a<｜DSML｜invoke name=\"x\"", "a<｜DSML｜invoke name=\"x\""},
      {"nested invokes: the inner closer ends the outer body",
       "<｜DSML｜invoke name=\"o\"><｜DSML｜invoke name=\"i\">x</｜DSML｜invoke></｜DSML｜invoke>",
       "<tool name=\"o\">x</tool>"},
      {"DSML tags inside an ordinary call vanish",
       "<tool name=\"a\"><｜DSML｜b>x</｜DSML｜b></tool>", "<tool name=\"a\">x</tool>"},
      {"broken marker bytes around a real one stay",
       "\xEF\xBD<｜DSML｜invoke name=\"a\">b</tool>\x9C"
       "DSML\xff",
       "\xEF\xBD<tool name=\"a\">b</tool>\x9C"
       "DSML\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeDSML(c.in), c.want);
  }
}

TEST(ParseCalls, BadInputStaysBounded) {
  // Each of these must finish promptly and give a sane result; a quadratic parse would
  // make the test time out.
  std::string unclosed;
  for (int i = 0; i < 200000; ++i) unclosed += "<tool ";
  EXPECT_TRUE(parseCalls(unclosed).empty());
  EXPECT_TRUE(parseCalls(unclosed + ">" + unclosed + "</tool").empty());
  // The first "<tool " opens the call; the other 199999 are its attribute text, which
  // holds no attribute.
  EXPECT_EQ(describe(parseCalls(unclosed + "></tool>")), describe(std::vector<Call>{{"", {}, ""}}));

  std::string many;
  // Ten thousand calls in a row check that each search starts after the previous match, and the
  // last name checks the order.
  for (int i = 0; i < 10000; ++i) many += "<tool name=\"n" + std::to_string(i) + "\">b</tool>\n";
  const auto calls = parseCalls(many);
  ASSERT_EQ(calls.size(), 10000u);
  EXPECT_EQ(calls.back().Name, "n9999");

  std::string nested;
  // 50000 openers, then 50000 groups of closing invoke, "</tool>" and an unterminated DSML tag.
  for (int i = 0; i < 50000; ++i) nested += "<｜DSML｜invoke name=\"x\">";
  for (int i = 0; i < 50000; ++i) nested += "</｜DSML｜invoke></tool><｜DSML｜y";
  // The first invoke runs to the first closer and swallows the other openers, which then
  // vanish as stray DSML tags, as does each "<｜DSML｜y</｜DSML｜invoke>"; the leftover
  // "</tool>" tags close nothing.
  EXPECT_EQ(describe(parseCalls(nested)), describe(std::vector<Call>{{"x", {{"name", "x"}}, ""}}));

  std::string junk;
  std::mt19937 rng(7);
  // 1<<20 random bytes from a fixed seed give the same input on every run. The assertion below
  // makes sure the input truly holds no closer, so an empty result is the only correct one.
  for (int i = 0; i < 1 << 20; ++i) junk.push_back(static_cast<char>(rng()));
  ASSERT_EQ(junk.find("</tool>"), std::string::npos);
  EXPECT_TRUE(parseCalls(junk).empty());
  // Line ends alone or an empty reply hold no closer, so no call is read.
  EXPECT_TRUE(parseCalls("\r\r\r").empty());
  EXPECT_TRUE(parseCalls("").empty());
}

// The reference: the four patterns in RE2's UTF-8 mode, every group taken from capturing
// matches, the steps followed word for word. On valid UTF-8 the parser must agree with it.
struct Reference {
  // With error logging off, a pattern that fails to compile shows up only through ok(), which the
  // comparison test asserts before using the reference.
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 tool{R"((?s)<tool\s+([^>]*?)>(.*?)</tool>)", options()};
  RE2 attr{R"re((\w+)="([^"]*)")re", options()};
  // Written with the literal "｜" so that the pattern compiles in default UTF-8 mode, unlike the
  // parser's byte-mode patterns.
  RE2 invoke{"(?s)<｜DSML｜\\s*invoke\\s+([^>]*)>(.*?)(?:</tool>|</｜DSML｜\\s*invoke>)",
             options()};
  RE2 tag{"</?｜DSML｜[^>]*>", options()};

  std::string normalize(std::string text) const {
    if (text.find("｜DSML｜") == std::string::npos) return text;
    RE2::GlobalReplace(&text, invoke, "<tool \\1>\\2</tool>");
    RE2::GlobalReplace(&text, tag, "");
    return text;
  }

  std::vector<Call> parse(const std::string& reply) const {
    const std::string text = normalize(reply);
    std::vector<Call> calls;
    re2::StringPiece g[3];
    std::size_t pos = 0;
    // Three submatches give the whole match, the attribute text and the body, which is the
    // capturing search the parser avoids.
    while (pos <= text.size() && tool.Match(text, pos, text.size(), RE2::UNANCHORED, g, 3)) {
      Call call;
      re2::StringPiece attrs = g[1];
      std::string k, v;
      while (RE2::FindAndConsume(&attrs, attr, &k, &v)) call.Attr[k] = v;
      if (call.Attr.count("name")) call.Name = call.Attr["name"];
      std::string body(g[2]);
      // When the body is all line ends, find_first_not_of returns npos and the whole body is
      // erased. For example, "\r\n" becomes empty, and then find_last_not_of gives npos, whose +1
      // wraps to 0, so erasing from 0 changes nothing.
      body.erase(0, body.find_first_not_of("\r\n"));
      body.erase(body.find_last_not_of("\r\n") + 1);
      call.Body = body;
      calls.push_back(call);
      // The next search starts after the whole match. A match always holds "<tool", so pos
      // strictly grows and the loop ends.
      pos = static_cast<std::size_t>(g[0].data() - text.data()) + g[0].size();
    }
    return calls;
  }
};

TEST(ParseCalls, AgreesWithCapturingUtf8Matches) {
  const Reference ref;
  ASSERT_TRUE(ref.tool.ok() && ref.attr.ok() && ref.invoke.ok() && ref.tag.ok());
  // Pieces that build tags, the white space "\s" accepts, "\f" included, multi-byte characters and
  // the marker. Each piece is valid UTF-8, so every concatenation is too, which is the condition
  // under which the two must agree.
  const std::vector<std::string> pieces = {
      "<tool",
      "<tool ",
      " ",
      "\n",
      "\r",
      "\t",
      "\f",
      ">",
      "</tool>",
      "</tool",
      "name=\"",
      "path=\"",
      "\"",
      "a",
      "x-y=\"",
      "=",
      "<",
      "/",
      "<tool_result ",
      "é",
      "日",
      "｜",
      "｜DSML｜",
      "<｜DSML｜",
      "</｜DSML｜",
      "invoke",
      " invoke ",
      "<｜DSML｜invoke ",
      "</｜DSML｜invoke>",
      "*",
      "```",
      "<tool name=\"",
      "\">",
      "</tool>",
  };
  // The fixed seed makes the 20000 replies identical on every run. Each reply joins 0 to 39
  // pieces.
  std::mt19937 rng(2024);
  int withCalls = 0, rewritten = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string reply;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) reply += pieces[rng() % pieces.size()];
    SCOPED_TRACE(reply);
    // ASSERT stops at the first disagreement, and the trace above prints the reply that caused it.
    ASSERT_EQ(normalizeDSML(reply), ref.normalize(reply));
    const auto want = ref.parse(reply);
    ASSERT_EQ(describe(parseCalls(reply)), describe(want));
    withCalls += !want.empty();
    std::string invokes = reply;
    // GlobalReplace returns the number of replacements, so this counts the replies whose raw text
    // holds at least one whole invoke.
    rewritten += RE2::GlobalReplace(&invokes, ref.invoke, "") > 0;
  }
  // The pieces must make calls and invokes often enough for the comparison to mean much.
  EXPECT_GT(withCalls, 2000);
  // Both thresholds ask for more than a tenth of the 20000 rounds.
  EXPECT_GT(rewritten, 2000);
}

}  // namespace
}  // namespace ostrel

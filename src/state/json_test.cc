/*
 * Tests appendJsonString's escapes, JsonWriter's compact and indented layouts, keyMatches, and the
 * repair of invalid text by parseJson and parsePaddedJson. The escape tests go through jsonString,
 * which returns one text's JSON form with its quotes. The offset test puts special bytes at the
 * edges of the 16-byte SSE2 step and of the 4096-byte block on the valid-text path. The reading
 * tests check that invalid bytes and lone surrogate escapes come back as U+FFFD, through both
 * parse entry points.
 */
#include "state/json.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(&out, text);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"<tool name=\"a\">&", R"("\u003ctool name=\"a\"\u003e\u0026")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                      // a character cut short
      {"\xE6\x97", R"("\ufffd\ufffd")"},            // each byte of it
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

// Long texts are escaped sixteen bytes and four kilobytes at a time: every escape must come
// out the same wherever it falls, a line separator split across a block included.
TEST(JsonString, EscapesAtEveryOffsetOfALongText) {
  // The fourth special has the same lead byte 0xE2 as the line separators, so careMask16 flags it.
  // escapeValid finds no separator after that byte and copies all three bytes unchanged.
  const std::string kSpecials[] = {"\n", "<", "\xE2\x80\xA8", "\xE2\x80\x99", "\x01"};
  const std::string kEscaped[] = {"\\n", "\\u003c", "\\u2028", "\xE2\x80\x99", "\\u0001"};
  for (std::size_t k = 0; k < std::size(kSpecials); ++k) {
    // Offsets 15 to 17 straddle the first 16-byte step, and 4093 to 4096 the end of the first
    // block. At 4094 or 4095 a line separator starts in one block and ends in the next.
    // escapeValid checks the text's end, not the block's stop, so it reads the whole character and
    // the next block starts after it.
    for (std::size_t at : {0, 1, 15, 16, 17, 4093, 4094, 4095, 4096, 8190}) {
      // The forty trailing bytes keep sixteen bytes available past the special one, so the 16-byte
      // path stays in use around it.
      std::string text = std::string(at, 'a') + kSpecials[k] + std::string(40, 'b');
      SCOPED_TRACE(testing::Message() << k << " at " << at);
      std::string want(1, '"');
      want.append(at, 'a').append(kEscaped[k]).append(40, 'b').push_back('"');
      EXPECT_EQ(jsonString(text), want);
    }
  }
}

TEST(JsonWriter, CompactAndIndentedForms) {
  auto build = [](int indent) {
    std::string out;
    JsonWriter w(&out, indent);
    w.beginObject();
    w.key("a");
    w.number(-7);
    w.key("list");
    w.beginArray();
    w.string("x");
    w.beginObject();
    w.endObject();
    w.endArray();
    w.key("empty");
    w.beginArray();
    w.endArray();
    w.endObject();
    return out;
  };
  EXPECT_EQ(build(0), R"({"a":-7,"list":["x",{}],"empty":[]})");
  // An empty object or array stays "{}" or "[]" on one line, because close adds a newline only to
  // a level that received a member.
  EXPECT_EQ(build(2),
            "{\n  \"a\": -7,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": []\n}");
}

TEST(JsonRead, KeysMatchWithoutCaseAndInvalidUtf8BecomesReplacement) {
  EXPECT_TRUE(keyMatches("API_KEY", "api_key"));
  EXPECT_TRUE(keyMatches("Api_Key", "api_key"));
  EXPECT_FALSE(keyMatches("api_keys", "api_key"));
  EXPECT_FALSE(keyMatches("api-key", "api_key"));

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The 0xFF byte makes simdjson report a UTF-8 error, so parseBytes replaces the byte and parses
  // the text again.
  ASSERT_TRUE(parseJson(parser, "{\"a\":\"x\xFFy\"}", &root).ok());
  std::string_view value;
  ASSERT_EQ(root["a"].get_string().get(value), simdjson::SUCCESS);
  EXPECT_EQ(value, "x\xEF\xBF\xBDy");
  // The repair replaces only bytes and escapes, so a cut-off document and empty input still fail.
  EXPECT_FALSE(parseJson(parser, "{\"a\":", &root).ok());
  EXPECT_FALSE(parseJson(parser, "", &root).ok());
}

TEST(JsonRead, LoneSurrogateEscapesBecomeReplacement) {
  struct Case {
    const char* name;
    std::string doc;
    std::string key;
    std::string want;
  };
  const Case kCases[] = {
      {"lone high", R"({"a":"x\uD800y"})", "a", "x\xEF\xBF\xBDy"},
      {"lone low", R"({"a":"\udc00"})", "a", "\xEF\xBF\xBD"},
      {"high before another escape", R"({"a":"\ud800\u0058\n"})", "a", "\xEF\xBF\xBDX\n"},
      {"high at the end", R"({"a":"ab\udbff"})", "a", "ab\xEF\xBF\xBD"},
      {"pair", R"({"a":"\ud83d\ude00 \ud800\ud83d\ude00"})", "a",
       "\xF0\x9F\x98\x80 \xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped backslash before a low", R"({"a":"\\ud800\udc00"})", "a", "\\ud800\xEF\xBF\xBD"},
      {"high before an escaped backslash", R"({"a":"\ud800\\udc00"})", "a", "\xEF\xBF\xBD\\udc00"},
      {"with an invalid byte", "{\"a\":\"\xFF\\ud800\"}", "a", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"other members", R"({"api_key":"sk-1","\udc00":"\ud800","base_url":"https://h/v1"})",
       "base_url", "https://h/v1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string padded = c.doc;
    // The reserved capacity leaves simdjson's padding behind the content, so parsePaddedJson
    // parses without copying. Both entry points must give the same value.
    padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    for (bool usePadding : {false, true}) {
      Error err =
          usePadding ? parsePaddedJson(parser, padded, &root) : parseJson(parser, c.doc, &root);
      ASSERT_TRUE(err.ok()) << err.message();
      std::string_view value;
      ASSERT_EQ(root[c.key].get_string().get(value), simdjson::SUCCESS);
      EXPECT_EQ(value, c.want);
    }
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_FALSE(parseJson(parser, R"({"a":"\ud80"})", &root).ok());
  EXPECT_FALSE(parseJson(parser, R"({"a":"\ud800)", &root).ok());
}

}  // namespace
}  // namespace ostrel

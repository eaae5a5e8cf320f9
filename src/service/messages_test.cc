// The message request against the scripted fake service on loopback.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "console/console.h"
#include "service/service.h"
#include "support/fake_service.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BodyPiece;
using testing::CapturedOutput;
using testing::FakeService;
using testing::Framing;
using testing::RawServer;
using testing::Route;
using testing::Scripted;

const std::vector<Msg> kHello = {{"user", "hi"}};

// Short waits, so that no test sits through the real ones.
RequestTimings quick() {
  // The idle limit drops to 300ms, a figure several error texts below quote, and each retry pause
  // drops to 1ms. The reply limit keeps its default.
  RequestTimings t;
  t.idleTimeout = 300ms;
  t.retryPauses = {1ms, 1ms, 1ms};
  return t;
}

Config configFor(const std::string& baseURL) {
  Config cfg;
  cfg.BaseURL = baseURL;
  cfg.APIKey = "sk-test";
  return cfg;
}

struct Collected {
  std::vector<std::string> chunks;
  ChunkFn fn() {
    // Each chunk is copied because the view points into ReplyLines' buffer, which later appends,
    // and the dropping of leading blank lines, move or overwrite.
    return [this](std::string_view c) { chunks.emplace_back(c); };
  }
};

// The same bytes split three ways: whole with a length, one byte per chunk, and at random.
std::vector<Scripted> splittings(const std::string& body, std::mt19937* rng) {
  // Every case runs against each of the three scripts, so a line feed, a multi-byte character or a
  // NUL split across pieces must still give the same chunks and text.
  std::vector<Scripted> out;
  out.push_back(Scripted::text(200, body));
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  out.push_back(Scripted::pieces(bytes));
  std::vector<std::string> random;
  for (std::size_t i = 0; i < body.size();) {
    // Each piece takes the next 1 to 7 bytes. The last piece may be shorter, since substr stops at
    // the end of the body.
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(*rng);
    random.push_back(body.substr(i, n));
    i += n;
  }
  out.push_back(Scripted::pieces(random));
  return out;
}

TEST(RequestOnce, PostsTheExactBodyAndHeadersToTheTrimmedAddress) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  // The trailing slashes on the base are expected to vanish: the target is checked as exactly
  // "/v1/messages".
  Config cfg = configFor(svc.baseURL() + "///");
  std::vector<Msg> msgs = {{"user", "a<b> & \"c\"\n"}, {"assistant", "\xff ok"}};
  Reply r = requestOnce(cfg, msgs, 64000, nullptr, quick());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(r.status, 200);
  auto got = svc.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/messages");
  EXPECT_EQ(got[0].body,
            "{\"max_tokens\":64000,\"messages\":[{\"role\":\"user\",\"content\":"
            "\"a\\u003cb\\u003e \\u0026 \\\"c\\\"\\n\"},{\"role\":\"assistant\",\"content\":"
            "\"\\ufffd ok\"}]}");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-api-key"), "sk-test");
  // No Expect header is sent, so the POST does not wait for a 100 Continue.
  EXPECT_FALSE(got[0].hasHeader("expect"));
}

TEST(RequestOnce, HandsEachLineOverBeforeTheNextIsSent) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted s;
  s.body = {{"first line\n"}, {"second "}, {"line\n"}, {"third"}};
  s.body[1].awaitGate = true;
  s.body[3].awaitGate = true;
  svc.push(Route::kMessages, s);
  std::vector<std::pair<std::string, int64_t>> seen;  // each chunk, with pieces sent by then
  auto onChunk = [&](std::string_view c) {
    // Each chunk is paired with the number of pieces sent by then. "first line\n" comes after
    // piece 1, and "second line\n" only once piece 3 brings its line feed. "third" has no line
    // feed, so it comes only from finish(), after all four pieces.
    seen.emplace_back(std::string(c), svc.piecesSent());
    svc.releaseGate();
  };
  Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, onChunk, quick());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.text, "first line\nsecond line\nthird");
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"first line\n", 1}, {"second line\n", 3}, {"third", 4}};
  EXPECT_EQ(seen, want);
}

TEST(RequestOnce, GathersLinesTheSameWayHoweverTheStreamIsSplit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> chunks;
    std::string text;
    int status;
    std::string err;
  };
  // Chunks keep each line feed and any blank lines once the text has begun, while the text is
  // trimmed at both ends. With the NULs removed, "\0\0\n \0\n a\0b\n" becomes "\n \n ab\n", whose
  // first two lines are blank and dropped. An empty or all-blank body is refused as 502, and so is
  // a trimmed reply that begins with the interruption marker. That message is the text without its
  // outer brackets.
  const Case kCases[] = {
      {"blank lines before the text are dropped, after it kept",
       "\n \n\t\r\nHello\n\n  \nworld\n",
       {"Hello\n", "\n", "  \n", "world\n"},
       "Hello\n\n  \nworld",
       200,
       ""},
      {"NUL bytes removed; a NUL-only line dropped",
       std::string("\0\0\n \0\n a\0b\n", 11),
       {" ab\n"},
       "ab",
       200,
       ""},
      {"last line without a line feed", "a\nb", {"a\n", "b"}, "a\nb", 200, ""},
      {"Unicode white space counts as blank", "\xc2\xa0\n\xe2\x80\x83\nx\n", {"x\n"}, "x", 200, ""},
      {"invalid UTF-8 passes unchanged", "\xff\xfe\n", {"\xff\xfe\n"}, "\xff\xfe", 200, ""},
      {"Unicode white space trimmed at the end",
       "x\xe3\x80\x80\xc2\xa0 \n",
       {"x\xe3\x80\x80\xc2\xa0 \n"},
       "x",
       200,
       ""},
      {"stray continuation bytes at the end are kept",
       "x\xa0\x80\xa0\x80\n",
       {"x\xa0\x80\xa0\x80\n"},
       "x\xa0\x80\xa0\x80",
       200,
       ""},
      {"a cut character at the end is kept", "x\xe3\x80", {"x\xe3\x80"}, "x\xe3\x80", 200, ""},
      {"empty body", "", {}, "", 502, "HTTP 502: empty response from the server"},
      {"blank lines only", "\n  \n\t\n", {}, "", 502, "HTTP 502: empty response from the server"},
      {"interruption marker",
       "[stream interrupted: upstream reset]\n",
       {"[stream interrupted: upstream reset]\n"},
       "",
       502,
       "HTTP 502: stream interrupted: upstream reset"},
      {"marker after text is part of the reply",
       "text\n[stream interrupted: x]\n",
       {"text\n", "[stream interrupted: x]\n"},
       "text\n[stream interrupted: x]",
       200,
       ""},
  };
  // One fixed seed serves all cases, so every run splits the bodies the same way.
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    FakeService svc;
    ASSERT_FALSE(svc.start());
    // Each case gets a fresh service. Its three scripts are pushed one at a time, and each is used
    // by the single request that follows.
    for (const Scripted& s : splittings(c.body, &rng)) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(s.body.size()) + " pieces");
      svc.push(Route::kMessages, s);
      Collected got;
      Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, got.fn(), quick());
      EXPECT_EQ(got.chunks, c.chunks);
      // In the continuation-byte case, the search for the last character steps back at most three
      // bytes, from the final \x80 to the first \xa0. That byte starts no white space, so nothing
      // is trimmed. The cut "\xe3\x80" is likewise not taken for white space.
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

TEST(RequestOnce, MarkerWithLeadingBracketsIsNotTheMarker) {
  // "[[stream interrupted:" does not begin with the marker, so the reply stands.
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kMessages, Scripted::text(200, "[[stream interrupted: a [b]]]"));
  Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, nullptr, quick());
  EXPECT_EQ(r.text, "[[stream interrupted: a [b]]]");
  svc.push(Route::kMessages, Scripted::text(200, " \n[stream interrupted: a [b]]] \n"));
  r = requestOnce(configFor(svc.baseURL()), kHello, 100, nullptr, quick());
  // After trimming, the text starts with the marker. Brackets are then cut from both ends, so the
  // leading "[" and the final "]]]" go, and the message ends in "a [b".
  EXPECT_EQ(r.err.message(), "HTTP 502: stream interrupted: a [b");
}

TEST(RequestOnce, ReadsALineFarLongerThanTheBuffer) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  BodyPiece block{std::string(64 * 1024, 'y')};
  block.repeat = 96;  // 6 MiB, within the reply limit
  Scripted s;
  s.body = {block, {"\n"}};
  svc.push(Route::kMessages, s);
  std::vector<std::size_t> sizes;
  Reply r = requestOnce(
      configFor(svc.baseURL()), kHello, 100, [&](std::string_view c) { sizes.push_back(c.size()); },
      quick());
  EXPECT_FALSE(r.err) << r.err.message();
  // The single chunk is the whole line with its line feed, 6291457 bytes, handed over once. The
  // reply text drops that line feed.
  EXPECT_EQ(sizes, std::vector<std::size_t>{6 * 1024 * 1024 + 1});
  EXPECT_EQ(r.text.size(), 6u * 1024 * 1024);
}

TEST(RequestOnce, AReplyPastTheLimitFailsAndIsNeverRepeated) {
  constexpr std::size_t kLimit = 1024 * 1024;
  const std::string kTooLong = "the reply exceeds 1 MiB; it was not kept";
  struct Case {
    const char* name;
    std::vector<BodyPiece> body;
    std::string err;
  };
  BodyPiece line{std::string(1023, 'a') + "\n"};
  line.repeat = 1024;  // exactly the limit
  BodyPiece endless{std::string(64 * 1024, 'b')};
  endless.repeat = 1 << 14;  // 1 GiB if it were all read
  // The limit counts every byte received, including the blank lines dropped before the text. 1024
  // lines of 1024 bytes fill 1 MiB exactly and pass. One byte more, an endless line, or 1 MiB of
  // line feeds followed by "x" each goes over.
  const Case kCases[] = {
      {"exactly the limit", {line}, ""},
      {"one byte more", {line, {"c"}}, kTooLong},
      {"one line without end", {endless}, kTooLong},
      {"blank lines count too", {{std::string(kLimit, '\n')}, {"x"}}, kTooLong},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ASSERT_FALSE(svc.start());
    Scripted s;
    s.body = c.body;
    svc.push(Route::kMessages, s);
    RequestTimings t = quick();
    t.replyLimit = kLimit;
    Reply r = request(configFor(svc.baseURL()), kHello, 100, nullptr, out, t);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 200 : 0);
    // A reply within the limit loses only its final line feed to trimming, hence kLimit - 1. A
    // reply over the limit keeps no text and gets status 0, which request() does not repeat.
    EXPECT_EQ(r.text.size(), c.err.empty() ? kLimit - 1 : 0);
    EXPECT_EQ(svc.requests().size(), 1u);
    // The body callback returns false as soon as the count exceeds the limit, so fewer than 2000
    // pieces are sent, even of the 16384-piece endless body.
    EXPECT_LT(svc.piecesSent(), 2000);  // the transfer stopped soon after the limit
  }
}

TEST(RequestOnce, ALimitOfNoWholeMebibytesIsNamedInBytes) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kMessages, Scripted::text(200, std::string(1001, 'x')));
  RequestTimings t = quick();
  t.replyLimit = 1000;
  Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, nullptr, t);
  // 1000 is not a whole number of mebibytes, so the limit is written in bytes. The body of 1001
  // bytes is one byte over it.
  EXPECT_EQ(r.err.message(), "the reply exceeds 1000 bytes; it was not kept");
}

TEST(RequestOnce, ErrorDetailComesFromTheJsonErrorOrTheTrimmedBody) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  // The detail is the string under "error", or the string under its "message". Key names match in
  // any case, and the value is kept untrimmed. For any other shape, the whole body is used,
  // trimmed. That covers a non-string error or message and a top-level array, so "  not json \n"
  // reads "not json" and an empty body leaves "HTTP 404: ".
  const Case kCases[] = {
      {401, R"({"error":{"message":"invalid key"}})", "HTTP 401: invalid key"},
      {503, R"({"error":"busy"})", "HTTP 503: busy"},
      {400, R"({"error":{"message":"  spaced  "}})", "HTTP 400:   spaced  "},
      {400, R"({"Error":{"MESSAGE":"any case"}})", "HTTP 400: any case"},
      {400, R"({"error":5})", R"(HTTP 400: {"error":5})"},
      {400, R"({"error":{"code":1}})", R"(HTTP 400: {"error":{"code":1}})"},
      {400, R"({"error":{"message":7}})", R"(HTTP 400: {"error":{"message":7}})"},
      {400, R"(["error"])", R"(HTTP 400: ["error"])"},
      {500, "  not json \n", "HTTP 500: not json"},
      {404, "", "HTTP 404: "},
      {301, "moved", "HTTP 301: moved"},
  };
  FakeService svc;
  ASSERT_FALSE(svc.start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    svc.push(Route::kMessages, Scripted::text(c.status, c.body));
    Collected got;
    Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, got.fn(), quick());
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, "");
    // With an error status the body goes to the error buffer, never to the line gatherer, so
    // onChunk gets nothing and the text stays empty.
    EXPECT_TRUE(got.chunks.empty());
  }
}

TEST(RequestOnce, ReadsOnlyTheFirstMebibyteOfAnErrorBody) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  BodyPiece block{std::string(1 << 20, 'z')};
  block.repeat = 1024;  // 1 GiB
  Scripted s;
  s.status = 500;
  s.body = {block};
  svc.push(Route::kMessages, s);
  // Once the gathered error body fills the 1048576-byte cap, appendUpTo returns false and the
  // transfer stops. The whole cap becomes the detail.
  Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, nullptr, quick());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.err.message(), "HTTP 500: " + std::string(1048576, 'z'));
  EXPECT_LT(svc.piecesSent(), 100);
}

TEST(RequestOnce, IdleTimeOutBeforeTheHeadersMeansNoAnswer) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted s = Scripted::text(200, "late\n");
  s.stall = 10s;
  svc.push(Route::kMessages, s);
  Config cfg = configFor(svc.baseURL() + "/");
  // Status 0 is not repeatable, so only one attempt is made. The message names the base as
  // configured, trailing slash included, followed by the idle time-out text.
  Reply r = request(cfg, kHello, 100, nullptr, out, quick());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "cannot reach " + svc.baseURL() + "/: idle time-out: nothing received for 300ms");
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(RequestOnce, SilenceOrACutInTheStreamLosesTheConnection) {
  Scripted silent = Scripted::pieces({"a\n", "b\n"}, 10s);
  Scripted cut = Scripted::pieces({"abc\n", "de"});
  cut.cutShort = true;
  Scripted cutLength = cut;
  cutLength.framing = Framing::kLength;
  struct Case {
    const char* name;
    Scripted script;
    std::vector<std::string> chunks;
    std::string errPrefix;
  };
  // Every failure inside the stream has status 0, so none is repeated and the text is empty.
  // Chunks already handed over stay with the caller. On a cut, the partial "de" is still given as
  // the last line, because the gatherer is finished before the body failure is reported.
  const Case kCases[] = {
      {"silent", silent, {"a\n"}, "connection lost: idle time-out: nothing received for 300ms"},
      {"chunked, closed mid-line", cut, {"abc\n", "de"}, "connection lost: "},
      {"sized, closed mid-line", cutLength, {"abc\n", "de"}, "connection lost: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ASSERT_FALSE(svc.start());
    svc.push(Route::kMessages, c.script);
    Collected got;
    Reply r = request(configFor(svc.baseURL()), kHello, 100, got.fn(), out, quick());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.err.message().substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_GT(r.err.message().size(), std::string("connection lost: ").size());
    EXPECT_EQ(got.chunks, c.chunks);
    EXPECT_EQ(svc.requests().size(), 1u);  // never repeated
  }
}

TEST(RequestOnce, BodiesWithoutALengthEndAtTheClose) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted s = Scripted::pieces({"one\n", "two"});
  // With close framing, the body ends when the server closes the connection. The final "two",
  // which has no line feed, still belongs to the text.
  s.framing = Framing::kClose;
  svc.push(Route::kMessages, s);
  Reply r = requestOnce(configFor(svc.baseURL()), kHello, 100, nullptr, quick());
  EXPECT_EQ(r.text, "one\ntwo") << r.err.message();

  // This HTTP/1.0 answer has neither a length nor chunking. Its leading blank line is dropped, so
  // the first chunk is "old\n".
  RawServer http10("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\nold\nserver\n");
  ASSERT_FALSE(http10.start());
  Collected got;
  r = requestOnce(configFor(http10.baseURL()), kHello, 100, got.fn(), quick());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.text, "old\nserver");
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"old\n", "server\n"}));
}

TEST(RequestOnce, NamesTheAddressAsConfiguredWhenItCannotReachIt) {
  FakeService gone;
  ASSERT_FALSE(gone.start());
  std::string closed = gone.baseURL();
  gone.stop();
  struct Case {
    std::string base;
    std::string prefix;
  };
  // Each message starts with "cannot reach " and the base exactly as configured, "///" included,
  // followed by a non-empty reason.
  const Case kCases[] = {
      {closed + "///", "cannot reach " + closed + "///: "},
      {"http://no-such-host.invalid/", "cannot reach http://no-such-host.invalid/: "},
      {"ftp://127.0.0.1", "cannot reach ftp://127.0.0.1: "},
  };
  RequestTimings t = quick();
  t.idleTimeout = 5s;  // a slow resolver still ends
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    Reply r = request(configFor(c.base), kHello, 100, nullptr, out, t);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.message().substr(0, c.prefix.size()), c.prefix);
    EXPECT_GT(r.err.message().size(), c.prefix.size());
  }
}

TEST(RequestOnce, AMalformedAddressGivesTheBuildingErrorAlone) {
  // Each base is malformed as a URL, so nothing is sent. The message is the request-building
  // error, which contains "invalid address", without the "cannot reach" prefix.
  for (std::string base : {"ht tp://x", "http://exa mple.com", "http://[::1"}) {
    SCOPED_TRACE(base);
    Reply r = request(configFor(base), kHello, 100, nullptr, out, quick());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.err.message().find("cannot reach"), std::string::npos);
    EXPECT_NE(r.err.message().find("invalid address"), std::string::npos);
  }
}

TEST(RequestOnce, WellFormedAddressesThatReachNothing) {
  struct Case {
    std::string base;
    std::string error;
  };
  // These bases fail as unreachable rather than malformed. Without "://", the text before the
  // first colon, or nothing at all, is reported as the scheme. Port 99999 lies above 65535.
  const Case kCases[] = {
      {"", "cannot reach : unsupported protocol scheme \"\""},
      {"localhost:8080", "cannot reach localhost:8080: unsupported protocol scheme \"localhost\""},
      {"mailto:x", "cannot reach mailto:x: unsupported protocol scheme \"mailto\""},
      {"http://127.0.0.1:99999", "cannot reach http://127.0.0.1:99999: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    Reply r = request(configFor(c.base), kHello, 100, nullptr, out, quick());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.message().substr(0, c.error.size()), c.error);
  }
}

TEST(Request, RepeatsOverloadFourAttemptsInAll) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  for (int i = 0; i < 4; ++i)
    svc.push(Route::kMessages, Scripted::text(503, R"({"error":"busy"})"));
  CapturedOutput output;
  RequestTimings t = quick();
  t.retryPauses = {40ms, 80ms, 160ms};
  auto start = std::chrono::steady_clock::now();
  Reply r = request(configFor(svc.baseURL()), kHello, 100, nullptr, out, t);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.err.message(), "HTTP 503: busy");
  EXPECT_EQ(svc.requests().size(), 4u);
  // The notices count retries, not attempts: 1/3 to 3/3 after the first three failures, and none
  // after the last.
  EXPECT_EQ(output.text(),
            "  provider returned 503, retrying (1/3)...\n"
            "  provider returned 503, retrying (2/3)...\n"
            "  provider returned 503, retrying (3/3)...\n");
  // The three pauses add up to 40 + 80 + 160 = 280ms, all taken in full since nothing cancels.
  EXPECT_GE(elapsed, 280ms);  // the three pauses were all taken
}

TEST(Request, RepeatsOnlyTheOverloadStatuses) {
  struct Case {
    const char* name;
    std::vector<Scripted> answers;
    std::string notices;
    std::size_t attempts;
    int status;
  };
  // An empty or interrupted 200 stream becomes a 502 reply and is repeated like a 502 answer. 401
  // and 500 are not among 429, 502, 503 and 504, so they end at the first attempt.
  const Case kCases[] = {
      {"429 then success",
       {Scripted::text(429, "slow down"), Scripted::text(200, "fine\n")},
       "  provider returned 429, retrying (1/3)...\n",
       2,
       200},
      {"502 and 504",
       {Scripted::text(502, ""), Scripted::text(504, ""), Scripted::text(200, "x")},
       "  provider returned 502, retrying (1/3)...\n  provider returned 504, retrying (2/3)...\n",
       3,
       200},
      {"empty stream",
       {Scripted::text(200, "\n\n"), Scripted::text(200, "y")},
       "  provider returned 502, retrying (1/3)...\n",
       2,
       200},
      {"interrupted stream",
       {Scripted::text(200, "[stream interrupted: reset]"), Scripted::text(200, "z")},
       "  provider returned 502, retrying (1/3)...\n",
       2,
       200},
      {"401 is final", {Scripted::text(401, "no")}, "", 1, 401},
      {"500 is final", {Scripted::text(500, "no")}, "", 1, 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ASSERT_FALSE(svc.start());
    for (const Scripted& s : c.answers) svc.push(Route::kMessages, s);
    CapturedOutput output;
    Reply r = request(configFor(svc.baseURL()), kHello, 100, nullptr, out, quick());
    EXPECT_EQ(output.text(), c.notices);
    EXPECT_EQ(svc.requests().size(), c.attempts);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Request, DefaultWaitsAreTheProgramsOwn) {
  RequestTimings t;
  // These are the program's defaults: a 600s idle limit, pauses doubling from 2s, and an 8 MiB
  // reply limit.
  EXPECT_EQ(t.idleTimeout, 600s);
  EXPECT_EQ(t.retryPauses[0], 2s);
  EXPECT_EQ(t.retryPauses[1], 4s);
  EXPECT_EQ(t.retryPauses[2], 8s);
  EXPECT_EQ(t.replyLimit, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace ostrel

// The HTTP wrapper against real servers on loopback.
#include "service/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_service.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Framing;
using testing::RawServer;
using testing::Route;
using testing::Scripted;

// A port on which nothing listens: taken from a server that was started and stopped.
int closedPort() {
  FakeService svc;
  // The port is read while the server is still listening on it.
  EXPECT_FALSE(svc.start());
  int port = svc.port();
  // Once the server is stopped, connections to this port are refused. The "refused" case below
  // expects that to end as kNoAnswer with status 0.
  svc.stop();
  return port;
}

TEST(EscapePathSegment, KeepsUnreservedAndSubDelimitersEscapesTheRest) {
  struct Case {
    std::string_view in, want;
  };
  // Letters, digits and "-_.~$&+:=@" pass unchanged. '%' itself and every other byte, including
  // NUL and bytes of 0x80 and above, each become one "%XX" in upper-case hex, so "\xc3\xa9" turns
  // into "%C3%A9". The NUL case is built with an explicit length of 3 so that the NUL is kept.
  const Case kCases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"42", "42"},
      {"-7", "-7"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"?#%[]!'()*,;\"<>\\^`{|}",
       "%3F%23%25%5B%5D%21%27%28%29%2A%2C%3B%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string_view("\0\n\x7f", 3), "%00%0A%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.want);
  }
}

TEST(PerformHttp, GathersStatusHeadersAndBodyUpToTheLimit) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted skill = Scripted::text(200, "# Review\nbody text\n");
  // The header arrives twice. header() returns only the first value, looked up by its lower-case
  // name with the surrounding spaces stripped, so "  Reviews code " reads back as "Reviews code".
  skill.headers = {{"X-Skill-Summary", "  Reviews code "}, {"X-Skill-Summary", "second"}};
  svc.push(Route::kSkills, skill);
  // Answers are used in the order they were pushed: the first request gets the text, the second
  // gets these two pieces, and the third finds none left.
  svc.push(Route::kSkills, Scripted::pieces({"0123456789", "abcdef"}));

  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/review";
  req.headers = {{"X-Api-Key", "k1"}};
  req.timeout = 30s;
  HttpResponse whole = performHttp(req);
  EXPECT_EQ(whole.outcome, HttpOutcome::kComplete);
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "# Review\nbody text\n");
  EXPECT_EQ(whole.header("x-skill-summary"), "Reviews code");
  EXPECT_EQ(whole.header("x-missing"), "");

  // With a cap of 12 bytes the body keeps "0123456789" plus "ab" from the second piece. Stopping
  // at the cap still counts as kComplete.
  req.bodyLimit = 12;
  HttpResponse cut = performHttp(req);
  EXPECT_EQ(cut.outcome, HttpOutcome::kComplete);
  EXPECT_EQ(cut.body, "0123456789ab");

  // No scripted answer is left, so the fake service answers 404. An error status that arrives with
  // a readable answer is still kComplete, not a failed outcome.
  HttpResponse missing = performHttp(req);
  EXPECT_EQ(missing.outcome, HttpOutcome::kComplete);
  EXPECT_EQ(missing.status, 404);
}

TEST(PerformHttp, SendsOnlyTheCallersHeadersWithoutWaitingForContinue) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_FALSE(raw.start());
  const std::string host = "Host: " + raw.baseURL().substr(7) + "\r\n";

  HttpRequest post;
  post.method = "POST";
  post.url = raw.baseURL() + "/v1/messages";
  // An empty value must still be sent, written as "X-Api-Key:" with no space after the colon.
  post.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", ""}};
  post.body = std::string(2 << 20, 'x');  // large enough for libcurl to want "Expect"
  EXPECT_EQ(performHttp(post).status, 200);

  HttpRequest del;
  del.method = "DELETE";
  del.url = raw.baseURL() + "/v1/chats/7";
  del.headers = {{"X-Api-Key", "key"}};
  EXPECT_EQ(performHttp(del).status, 200);

  HttpRequest get;
  get.url = raw.baseURL() + "/v1/skills/x";
  EXPECT_EQ(performHttp(get).status, 200);

  // Each head holds only the request line, Host and the caller's headers in their order. The POST
  // alone also carries Content-Length 2097152 (2 << 20). No Expect, Accept or User-Agent line
  // appears, and the DELETE and GET, which have no body, carry no length.
  const std::vector<std::string> want = {
      "POST /v1/messages HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nX-Api-Key:\r\nContent-Length: 2097152\r\n\r\n",
      "DELETE /v1/chats/7 HTTP/1.1\r\n" + host + "X-Api-Key: key\r\n\r\n",
      "GET /v1/skills/x HTTP/1.1\r\n" + host + "\r\n",
  };
  EXPECT_EQ(raw.requestHeads(), want);
}

TEST(PerformHttp, LoopbackIsNeverReachedThroughAProxy) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kSkills, Scripted::text(200, "direct"));
  HttpResponse r;
  {
    // The proxy points at port 9 on loopback, yet the exchange must still reach the fake service
    // directly.
    testing::ScopedEnv proxy{{{"http_proxy", "http://127.0.0.1:9"}}};
    HttpRequest req;
    req.url = svc.baseURL() + "/v1/skills/x";
    r = performHttp(req);
  }
  EXPECT_EQ(r.outcome, HttpOutcome::kComplete) << r.err.message();
  EXPECT_EQ(r.body, "direct");
}

TEST(PerformHttp, RefusesMalformedRequestsBeforeSendingAnything) {
  struct Case {
    std::string url;
    HttpHeader header;
  };
  // Each case is malformed in exactly one way: a space in the scheme or the host, no scheme, an
  // unclosed IPv6 bracket, or a NUL inside the URL (19 bytes with the "\0x" tail). The last two
  // cases have a line break in a header value that would start a header of its own, and a space in
  // a header name.
  const Case kCases[] = {
      {"ht tp://127.0.0.1/", {"X-Api-Key", "k"}},
      {"http://exa mple.com/v1", {"X-Api-Key", "k"}},
      {"127.0.0.1:8080/v1/messages", {"X-Api-Key", "k"}},
      {"http://[::1/v1", {"X-Api-Key", "k"}},
      {std::string("http://127.0.0.1/\0x", 19), {"X-Api-Key", "k"}},
      {"http://127.0.0.1:1/", {"X-Api-Key", "k\r\nX-Evil: 1"}},
      {"http://127.0.0.1:1/", {"Bad Name", "k"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url + " " + c.header.name);
    HttpRequest req;
    req.url = c.url;
    req.headers = {c.header};
    HttpResponse r = performHttp(req);
    EXPECT_EQ(r.outcome, HttpOutcome::kInvalidRequest);
    EXPECT_TRUE(r.err);
    // The header cases aim at port 1, where nothing is expected to listen, so status 0 shows that
    // no answer was read.
    EXPECT_EQ(r.status, 0);
  }
}

TEST(PerformHttp, TellsNoAnswerFromAFailedBody) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted stalled = Scripted::text(200, "late\n");
  stalled.stall = 10s;
  svc.push(Route::kSkills, stalled);
  svc.push(Route::kSkills, Scripted::pieces({"first\n", "never\n"}, 10s));
  Scripted cut = Scripted::pieces({"abc"});
  cut.cutShort = true;
  svc.push(Route::kSkills, cut);
  Scripted cutLength = Scripted::pieces({"abc"});
  cutLength.framing = Framing::kLength;
  cutLength.cutShort = true;
  svc.push(Route::kSkills, cutLength);

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout, idle;
    HttpOutcome outcome;
    std::string body;
  };
  const std::string skill = svc.baseURL() + "/v1/skills/x";
  // The first four cases consume the scripted answers in the order they were pushed, so this table
  // and the pushes must stay aligned. A stall before the headers gives kNoAnswer. A gap, a chunked
  // cut or a sized cut inside the body gives kBodyFailed, and the bytes already read are kept.
  // Names under ".invalid" never resolve, and the 5s idle limit bounds a slow resolver.
  const Case kCases[] = {
      {"idle before the headers", skill, 0ms, 300ms, HttpOutcome::kNoAnswer, ""},
      {"idle inside the body", skill, 0ms, 300ms, HttpOutcome::kBodyFailed, "first\n"},
      {"chunked body cut short", skill, 0ms, 0ms, HttpOutcome::kBodyFailed, "abc"},
      {"sized body cut short", skill, 0ms, 0ms, HttpOutcome::kBodyFailed, "abc"},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", 0ms, 0ms,
       HttpOutcome::kNoAnswer, ""},
      {"unsupported scheme", "ftp://127.0.0.1/x", 0ms, 0ms, HttpOutcome::kNoAnswer, ""},
      {"unknown host", "http://no-such-host.invalid/", 0ms, 5s, HttpOutcome::kNoAnswer, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    req.timeout = c.timeout;
    req.idleTimeout = c.idle;
    HttpResponse r = performHttp(req);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.message().empty());
    EXPECT_EQ(r.body, c.body);
    // A body failure keeps the 200 it already received, so status 0 is checked only for kNoAnswer.
    if (c.outcome == HttpOutcome::kNoAnswer) {
      EXPECT_EQ(r.status, 0);
    }
  }
}

TEST(PerformHttp, IdleTimeOutNamesItsLength) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted stalled = Scripted::text(200, "late\n");
  stalled.stall = 10s;
  svc.push(Route::kSkills, stalled);
  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/x";
  req.idleTimeout = 250ms;
  // The message names the idle length as it was set, written in milliseconds.
  EXPECT_EQ(performHttp(req).err.message(), "idle time-out: nothing received for 250ms");
}

TEST(PerformHttp, TimeSpentInTheBodyCallbackIsNotIdleness) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kSkills, Scripted::pieces({"first\n", "second\n"}));
  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/x";
  req.idleTimeout = 200ms;
  std::string body;
  // Each call sleeps 400ms, twice the 200ms idle limit. The exchange still completes because the
  // idle clock restarts only after the callback has returned.
  HttpResponse r = performHttp(req, [&](const HttpResponse&, std::string_view piece) {
    std::this_thread::sleep_for(400ms);
    body.append(piece);
    return true;
  });
  EXPECT_EQ(r.outcome, HttpOutcome::kComplete) << r.err.message();
  EXPECT_EQ(body, "first\nsecond\n");
}

TEST(PerformHttp, WholeExchangeTimeOutCoversTheBody) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kSkills, Scripted::pieces({"first\n", "second\n"}, 10s));
  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/x";
  // The 300ms limit ends the exchange while the second piece is still 10s away. The status 200 and
  // the first piece are kept, and the outcome is kBodyFailed.
  req.timeout = 300ms;
  HttpResponse r = performHttp(req);
  EXPECT_EQ(r.outcome, HttpOutcome::kBodyFailed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first\n");
}

TEST(PerformHttp, CancelledFromAnotherThread) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted stalled = Scripted::text(200, "late\n");
  stalled.stall = 10s;
  svc.push(Route::kSkills, stalled);
  std::atomic<bool> cancel{false};
  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/x";
  req.cancel = &cancel;
  // The flag is set after 100ms while the server stalls for 10s before sending its headers, so the
  // cancellation counts as no answer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  HttpResponse r = performHttp(req);
  // The thread is joined before the checks, so it never outlives the flag it writes.
  canceller.join();
  EXPECT_EQ(r.outcome, HttpOutcome::kNoAnswer);
  EXPECT_EQ(r.err.message(), "request cancelled");
}

TEST(PerformHttp, BodyCallbackSeesStatusAndCanStopEarly) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  testing::BodyPiece endless{std::string(65536, 'e')};
  endless.repeat = 1 << 20;  // 64 GiB if it were all read
  Scripted huge;
  huge.status = 500;
  huge.body = {endless};
  svc.push(Route::kSkills, huge);
  HttpRequest req;
  req.url = svc.baseURL() + "/v1/skills/x";
  std::size_t seen = 0;
  int status = 0;
  // The head passed to the callback already carries status 500 before any body arrives. Returning
  // false once 200000 bytes have been seen stops the transfer, and the result is kComplete with no
  // error. Because a callback was given, nothing is gathered into r.body.
  HttpResponse r = performHttp(req, [&](const HttpResponse& head, std::string_view piece) {
    status = head.status;
    seen += piece.size();
    return seen < 200000;
  });
  EXPECT_EQ(r.outcome, HttpOutcome::kComplete);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(status, 500);
  EXPECT_GE(seen, 200000u);
  EXPECT_TRUE(r.body.empty());
}

TEST(PerformHttp, ReadsAnswersHttplibWouldNotSend) {
  struct Case {
    const char* name;
    std::string answer;
    HttpOutcome outcome;
    int status;
    std::string body;
    std::string header;  // value of "x-a"
  };
  // The raw server sends each answer byte for byte. An HTTP/1.0 body without a length ends at the
  // close. The headers of the 100 Continue are discarded, so X-A reads "2". A folded line is
  // joined with one space into "a b", and the chunked trailer does not replace "head". Text that
  // is not HTTP, about 580000 bytes of headers (20000 lines of 29 bytes), or a close with nothing
  // sent all end as kNoAnswer with status 0.
  const Case kCases[] = {
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nline one\nline two",
       HttpOutcome::kComplete, 200, "line one\nline two", "1"},
      {"informational answer first",
       "HTTP/1.1 100 Continue\r\nX-A: early\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
       "2\r\nX-A: 2\r\n\r\nok",
       HttpOutcome::kComplete, 201, "ok", "2"},
      {"folded header", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: a\r\n  b\r\n\r\n",
       HttpOutcome::kComplete, 200, "", "a b"},
      {"trailer after a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: head\r\n\r\n3\r\nabc\r\n0\r\nX-A: "
       "tail\r\n\r\n",
       HttpOutcome::kComplete, 200, "abc", "head"},
      {"not HTTP", "hello there\n", HttpOutcome::kNoAnswer, 0, "", ""},
      {"endless headers",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string many;
             for (int i = 0; i < 20000; ++i) many += "X-Pad: " + std::string(20, 'p') + "\r\n";
             return many;
           }(),
       HttpOutcome::kNoAnswer, 0, "", ""},
      {"closed at once", "", HttpOutcome::kNoAnswer, 0, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.answer);
    ASSERT_FALSE(raw.start());
    HttpRequest req;
    req.url = raw.baseURL() + "/";
    req.timeout = 10s;
    HttpResponse r = performHttp(req);
    EXPECT_EQ(r.outcome, c.outcome) << r.err.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("x-a"), c.header);
  }
}

}  // namespace
}  // namespace ostrel

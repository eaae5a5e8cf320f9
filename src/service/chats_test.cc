// Server chat records against the scripted fake service on loopback.
#include <gtest/gtest.h>

#include "service/service.h"
#include "support/fake_service.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Route;
using testing::Scripted;

// The base URL is used exactly as given. The tests add "/" or "//" to show that the request target
// and the error text come out right.
Config configFor(const std::string& baseURL) {
  Config cfg;
  cfg.BaseURL = baseURL;
  cfg.APIKey = "sk-test";
  return cfg;
}

TEST(CreateChat, SendsTheTitleOnOneLineCutAtSixtyBytes) {
  struct Case {
    const char* name;
    std::string title;
    std::string body;
  };
  const std::string a60(60, 'a');
  const Case kCases[] = {
      {"folded", "  fix\tthe   build  ", R"({"title":"fix the build"})"},
      {"exactly 60 bytes", a60, R"({"title":")" + a60 + R"("})"},
      {"61 bytes", a60 + "b", R"({"title":")" + a60 + R"(\n...[truncated 1 bytes]"})"},
      {"cut inside a character", std::string(59, 'a') + "\xc3\xa9",
       R"({"title":")" + std::string(59, 'a') + R"(\ufffd\n...[truncated 1 bytes]"})"},
      {"escaped", "<a & b>", R"({"title":"\u003ca \u0026 b\u003e"})"},
      {"empty", "", R"({"title":""})"},
  };
  FakeService svc;
  // start() returns an Error that is false on success.
  ASSERT_FALSE(svc.start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No reply is scripted here, so the fake service gives its default chat answer (201 {"id":
    // 1}).
    ChatResult r = createChat(configFor(svc.baseURL() + "/"), c.title);
    EXPECT_FALSE(r.err) << r.err.message();
    // Each case sends one request, so the last logged one is this case's.
    auto got = svc.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chats");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("x-api-key"), "sk-test");
  }
}

// The cases cover both int64 bounds, one past the maximum, non-integer and non-number ids,
// trailing text, and statuses outside 200/201. Error messages carry the answer with its
// surrounding blanks trimmed.
TEST(CreateChat, AcceptsOnlyANonZeroSigned64BitId) {
  struct Case {
    int status;
    std::string body;
    std::string id;
    std::string err;
  };
  const Case kCases[] = {
      {201, R"({"id": 42})", "42", ""},
      {200, R"({"id": -7})", "-7", ""},
      {200, R"({"ID": 5, "title": "x"})", "5", ""},
      {200, R"({"id": 9223372036854775807})", "9223372036854775807", ""},
      {200, R"({"id": -9223372036854775808})", "-9223372036854775808", ""},
      {200, R"({"id": 0})", "", R"(unexpected response: {"id": 0})"},
      {200, R"({})", "", "unexpected response: {}"},
      {200, R"({"id": "42"})", "", R"(unexpected response: {"id": "42"})"},
      {200, R"({"id": 4.5})", "", R"(unexpected response: {"id": 4.5})"},
      {200, R"({"id": 42.0})", "", R"(unexpected response: {"id": 42.0})"},
      {200, R"({"id": 9223372036854775808})", "",
       R"(unexpected response: {"id": 9223372036854775808})"},
      {200, R"({"id": null})", "", R"(unexpected response: {"id": null})"},
      {200, "[42]", "", "unexpected response: [42]"},
      {200, R"({"id": 1} x)", "", R"(unexpected response: {"id": 1} x)"},
      {201, "  not json\n", "", "unexpected response: not json"},
      {201, "", "", "unexpected response: "},
      {202, R"({"id": 42})", "", R"(HTTP 202: {"id": 42})"},
      {500, "  boom \n", "", "HTTP 500: boom"},
      {401, R"({"error":"bad key"})", "", R"(HTTP 401: {"error":"bad key"})"},
  };
  FakeService svc;
  ASSERT_FALSE(svc.start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // Each push queues one reply for the route, which the next request consumes.
    svc.push(Route::kChats, Scripted::json(c.status, c.body));
    ChatResult r = createChat(configFor(svc.baseURL()), "t");
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.err.message(), c.err);
  }
}

// The body is over 100000 bytes. Only the first 65536 are kept, which ends inside the padding, so
// parsing fails and the message holds exactly those bytes.
TEST(CreateChat, ReadsAtMost64KiBOfTheAnswer) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  std::string big = "{\"id\": 1, \"pad\": \"" + std::string(100000, 'p') + "\"}";
  svc.push(Route::kChats, Scripted::json(200, big));
  ChatResult r = createChat(configFor(svc.baseURL()), "t");
  EXPECT_EQ(r.err.message(), "unexpected response: " + big.substr(0, 65536));
}

// The stall outlasts the 300 ms time-out before any header arrives, so the outcome is no answer,
// reported against the base URL with its "//" kept. rfind(..., 0) == 0 tests for a prefix.
TEST(CreateChat, CannotReachAfterTheTimeOutOrWithoutAServer) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  Scripted slow = Scripted::json(201, R"({"id": 1})");
  slow.stall = 10s;
  svc.push(Route::kChats, slow);
  ChatResult r = createChat(configFor(svc.baseURL() + "//"), "t", 300ms);
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.err.message().rfind("cannot reach " + svc.baseURL() + "//: ", 0), 0u)
      << r.err.message();

  // After stop() the same address has no listener, which gives the same "cannot reach" form.
  std::string closed = svc.baseURL();
  svc.stop();
  r = createChat(configFor(closed), "t");
  EXPECT_EQ(r.err.message().rfind("cannot reach " + closed + ": ", 0), 0u) << r.err.message();

  // A space in the host fails to parse but names neither no scheme nor another scheme, so it is an
  // invalid request and returned unwrapped.
  r = createChat(configFor("http://exa mple"), "t");
  EXPECT_EQ(r.err.message().rfind("invalid address", 0), 0u) << r.err.message();
}

TEST(DeleteChat, EscapesTheIdAndSendsOnlyTheKey) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  EXPECT_TRUE(deleteChat(configFor(svc.baseURL() + "/"), "a/b c").ok());
  auto got = svc.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].target, "/v1/chats/a%2Fb%20c");
  EXPECT_EQ(got[0].body, "");
  std::vector<std::string> names;
  for (const auto& h : got[0].headers) names.push_back(h.first);
  // Only Host and X-Api-Key arrive because the blank "expect:", "accept:" and "content-type:"
  // entries suppress libcurl's own, and an empty DELETE body sets no POST fields.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Api-Key"}));
  EXPECT_EQ(got[0].header("x-api-key"), "sk-test");
}

// 404 succeeds, while 204 fails with an empty text after "HTTP 204: ".
TEST(DeleteChat, SucceedsWhenTheRecordIsGoneWhateverTheCause) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  const Case kCases[] = {
      {200, "", ""},
      {200, R"({"deleted": true})", ""},
      {404, "no such chat", ""},
      {204, "", "HTTP 204: "},
      {500, " \tdatabase down\n", "HTTP 500: database down"},
      {401, R"({"error":"bad key"})", R"(HTTP 401: {"error":"bad key"})"},
  };
  FakeService svc;
  ASSERT_FALSE(svc.start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    svc.push(Route::kDeleteChat, Scripted::text(c.status, c.body));
    EXPECT_EQ(deleteChat(configFor(svc.baseURL()), "42").message(), c.err);
  }
  // A stalled delete past its 300 ms time-out reports "cannot reach" in the same way as
  // createChat.
  Scripted slow = Scripted::text(200, "");
  slow.stall = 10s;
  svc.push(Route::kDeleteChat, slow);
  Error err = deleteChat(configFor(svc.baseURL()), "42", 300ms);
  EXPECT_EQ(err.message().rfind("cannot reach " + svc.baseURL() + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace ostrel

// The scripted fake service that the service and end-to-end tests stand on: its script
// files, as the standalone ostrel-fake-service program reads them, and its request log.
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include "service/http.h"

namespace ostrel {
namespace {

using testing::FakeService;

// Sends no headers or body, under a 10 s overall time-out.
HttpResponse fetch(const std::string& method, const std::string& url) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  return performHttp(req);
}

// A body array's pieces are concatenated, with "repeat" sending a piece several times ("ab" three
// times gives "ababab"). "cut_short" ends the body early, so the outcome is a failed body that
// keeps status 200 and the bytes sent.
TEST(FakeServiceScript, QueuesEachRoutesResponsesInOrder) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  ASSERT_FALSE(testing::pushScript(svc, R"({
    "messages": [{"body": ["Hello\n", {"data": "ab", "repeat": 3}, {"data": "\n", "delay_ms": 5}],
                  "delay_ms": 1},
                 {"status": 503, "body": "{\"error\":\"busy\"}", "framing": "close"},
                 {"body": ["cut"], "cut_short": true}],
    "chats": [{"status": 201, "body": "{\"id\": 7}", "headers": {"Content-Type": "application/json"}}],
    "delete_chat": [{"status": 404}],
    "skills": [{"headers": {"x-skill-summary": "Reviews code"}, "body": "# Review\n"}]
  })"));
  const std::string base = svc.baseURL();
  struct Case {
    std::string method, path;
    HttpOutcome outcome;
    int status;
    std::string body;
  };
  // Once a route's queue is empty its default reply follows: "ok\n" for messages, 201 {"id": 1}
  // for chats, 200 for delete, and 404 for skills. An unknown path gets 404 "no such route\n".
  const Case kCases[] = {
      {"POST", "/v1/messages", HttpOutcome::kComplete, 200, "Hello\nababab\n"},
      {"POST", "/v1/messages", HttpOutcome::kComplete, 503, "{\"error\":\"busy\"}"},
      {"POST", "/v1/messages", HttpOutcome::kBodyFailed, 200, "cut"},
      {"POST", "/v1/messages", HttpOutcome::kComplete, 200, "ok\n"},
      {"POST", "/v1/chats", HttpOutcome::kComplete, 201, "{\"id\": 7}"},
      {"POST", "/v1/chats", HttpOutcome::kComplete, 201, "{\"id\": 1}"},
      {"DELETE", "/v1/chats/7", HttpOutcome::kComplete, 404, ""},
      {"DELETE", "/v1/chats/7", HttpOutcome::kComplete, 200, ""},
      {"GET", "/v1/skills/review", HttpOutcome::kComplete, 200, "# Review\n"},
      {"GET", "/v1/skills/review", HttpOutcome::kComplete, 404, "{\"error\": \"no such skill\"}"},
      {"GET", "/elsewhere", HttpOutcome::kComplete, 404, "no such route\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResponse r = fetch(c.method, base + c.path);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Every request is logged, including the unrouted one, which makes 11 in all.
  EXPECT_EQ(svc.requests().size(), std::size(kCases));
}

// A scripted header value keeps its tab. A skill answer without a scripted Content-Type gets
// text/plain; a scripted one is kept.
TEST(FakeServiceScript, SkillHeaderAndContentTypeComeThrough) {
  FakeService svc;
  ASSERT_FALSE(svc.start());
  ASSERT_FALSE(testing::pushScript(svc, R"({"skills": [{"headers": {"X-Skill-Summary": "a\tb"},
                                                        "body": "text"}],
                                            "chats": [{"headers": {"Content-Type": "application/json"},
                                                       "body": "{}"}]})"));
  HttpResponse skill = fetch("GET", svc.baseURL() + "/v1/skills/a");
  EXPECT_EQ(skill.header("x-skill-summary"), "a\tb");
  EXPECT_EQ(skill.header("content-type"), "text/plain; charset=utf-8");
  HttpResponse chat = fetch("POST", svc.baseURL() + "/v1/chats");
  EXPECT_EQ(chat.header("content-type"), "application/json");
}

// The bad scripts are: an empty script, a non-object, a route that is not an array, an unknown
// route name, a non-object entry, a string status, a non-string body or piece, an unknown framing,
// and a non-string header value.
TEST(FakeServiceScript, RefusesMalformedScripts) {
  const char* const kBad[] = {
      "",
      "[]",
      R"({"messages": {}})",
      R"({"message": []})",
      R"({"messages": [5]})",
      R"({"messages": [{"status": "200"}]})",
      R"({"messages": [{"body": 5}]})",
      R"({"messages": [{"body": [5]}]})",
      R"({"messages": [{"framing": "zip"}]})",
      R"({"skills": [{"headers": {"a": 1}}]})",
  };
  for (const char* script : kBad) {
    SCOPED_TRACE(script);
    // A fresh, unstarted service for each case shows that pushScript checks the script without a
    // running server.
    FakeService svc;
    Error err = testing::pushScript(svc, script);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.message().rfind("script: ", 0), 0u);
  }
}

TEST(FakeServiceLog, PrintsEachRequestAsOneJsonLine) {
  testing::Received r{"DELETE", "/v1/chats/a%2Fb", {{"X-Api-Key", "k<"}, {"Host", "h"}}, ""};
  EXPECT_EQ(testing::receivedJson(r),
            R"({"method":"DELETE","target":"/v1/chats/a%2Fb","headers":{"host":"h",)"
            R"("x-api-key":"k\u003c"},"body":""})");
}

}  // namespace
}  // namespace ostrel

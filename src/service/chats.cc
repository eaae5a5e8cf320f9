// Server chat records: created at a session's first turn, deleted with the session.
#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "service/service.h"
#include "service/wire.h"
#include "state/json.h"

namespace ostrel {
namespace {

// Titles longer than this are cut. Per the tests, a 61-byte title is sent as its first 60 bytes
// followed by "\n...[truncated 1 bytes]".
constexpr std::size_t kTitleLimit = 60;
// Becomes the body limit of both exchanges. writeCallback keeps this many bytes and then ends the
// transfer, so an oversized answer reaches chatID cut short and fails to parse.
constexpr std::size_t kAnswerLimit = 65536;

// Builds a one-key object {"title": ...}. The title has its runs of blanks and line breaks folded
// before the cut, so the limit counts folded bytes.
std::string chatBody(const std::string& title) {
  std::string body;
  JsonWriter w(&body);
  w.beginObject();
  w.key("title");
  w.string(truncate(oneLine(title), kTitleLimit));
  w.endObject();
  return body;
}

// The "id" of a JSON object answer: a signed 64-bit integer, nothing else.
std::optional<int64_t> chatID(std::string_view answer) {
  // The answer must parse whole and be an object. Trailing text after the object, or a top-level
  // array, gives nullopt.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (!parseJson(parser, answer, &root).ok() || root.get_object().get(object) != simdjson::SUCCESS)
    return std::nullopt;
  std::optional<int64_t> id;
  // Every key that keyMatches accepts as "id" is examined; the tests show "ID" is accepted too.
  for (auto field : object) {
    if (!keyMatches(field.key, "id")) continue;
    int64_t value = 0;
    // Each match overwrites `id`, so the last matching key decides. A non-integer, a float such as
    // 42.0, a string or a value past int64 range sets nullopt.
    id = field.value.get_int64().get(value) == simdjson::SUCCESS ? std::optional<int64_t>(value)
                                                                 : std::nullopt;
  }
  return id;
}

// Takes the request by value so that it can set the overall time-out and the body cap before
// handing it on.
HttpResponse exchange(HttpRequest req, std::chrono::milliseconds timeout) {
  req.timeout = timeout;
  req.bodyLimit = kAnswerLimit;
  return performHttp(req);
}

}  // namespace

// Failures map in order: a request that cannot be built returns its own error, no answer becomes
// "cannot reach <base URL as configured>", then the status is checked, then the id.
ChatResult createChat(const Config& cfg, const std::string& title,
                      std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  HttpRequest req = serviceRequest(cfg.BaseURL, cfg.APIKey, "POST", "/v1/chats", chatBody(title));
  req.cancel = cancel;
  HttpResponse resp = exchange(std::move(req), timeout);
  if (resp.outcome == HttpOutcome::kInvalidRequest) return {"", resp.err};
  if (resp.outcome == HttpOutcome::kNoAnswer) return {"", cannotReach(cfg.BaseURL, resp.err)};
  // Trimmed text is only for error messages; chatID gets the raw body.
  std::string_view answer = trimSpace(resp.body);
  // Only 200 and 201 count as created, so 202 with a valid id is still reported as "HTTP 202:
  // ...".
  if (resp.status != 200 && resp.status != 201) return {"", httpFailure(resp.status, answer)};
  std::optional<int64_t> id = chatID(resp.body);
  // A zero id is refused like a missing one, with the trimmed answer in the message.
  if (!id || *id == 0) return {"", Error(fmt::format("unexpected response: {}", answer))};
  // The id leaves as decimal text, for example -7 becomes "-7".
  return {std::to_string(*id), {}};
}

// The id is escaped as one path segment, so "a/b c" is sent as "/v1/chats/a%2Fb%20c". No cancel
// flag is passed.
Error deleteChat(const Config& cfg, const std::string& id, std::chrono::milliseconds timeout) {
  HttpResponse resp = exchange(
      serviceRequest(cfg.BaseURL, cfg.APIKey, "DELETE", "/v1/chats/" + escapePathSegment(id), ""),
      timeout);
  if (resp.outcome == HttpOutcome::kInvalidRequest) return resp.err;
  if (resp.outcome == HttpOutcome::kNoAnswer) return cannotReach(cfg.BaseURL, resp.err);
  // 404 counts as success because the record is gone either way. Other 2xx codes such as 204 are
  // failures.
  if (resp.status == 200 || resp.status == 404) return {};
  return httpFailure(resp.status, trimSpace(resp.body));
}

}  // namespace ostrel

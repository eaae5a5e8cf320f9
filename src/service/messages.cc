// The message request: the request body, the reply read line by line as it streams, the
// service's error texts, and the repeats on overload.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include "base/text.h"
#include "service/service.h"
#include "service/wire.h"
#include "state/json.h"

namespace ostrel {
namespace {

constexpr std::size_t kErrorBodyLimit = 1048576;
constexpr int kAttempts = 4;
constexpr std::string_view kInterrupted = "[stream interrupted:";

// The body is reserved whole up front: grown step by step, a body of the context's size
// would be copied and its fresh memory faulted in several times over.
std::string messagesBody(int64_t maxTokens, const std::vector<Msg>& msgs) {
  constexpr std::size_t kMarkupPerMessage = 64;
  std::size_t size = kMarkupPerMessage;
  for (const Msg& m : msgs) size += m.Role.size() + m.Content.size() + kMarkupPerMessage;
  std::string body;
  body.reserve(size + size / 8);
  JsonWriter w(&body);
  w.beginObject();
  w.key("max_tokens");
  w.number(maxTokens);
  w.key("messages");
  writeMsgs(w, msgs);
  w.endObject();
  return body;
}

// Whether the text holds a character that is not white space; stops at the first one.
bool hasText(std::string_view text) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    if (!isSpaceAt(text, i, &len)) return true;
  }
  return false;
}

// Gathers a streamed reply and hands each complete line to `onChunk` the moment its line
// feed arrives. Only the reply itself is held: blank lines before the first text are
// dropped as soon as they are complete, and a line is never copied out for `onChunk`.
class ReplyLines {
 public:
  explicit ReplyLines(const ChunkFn& onChunk) : onChunk_(onChunk) {}

  void feed(std::string_view piece) {
    appendWithoutNul(piece);
    while (const void* nl = std::memchr(text_.data() + scanned_, '\n', text_.size() - scanned_)) {
      takeLine(static_cast<const char*>(nl) - text_.data() + 1);
      scanned_ = lineStart_;
    }
    scanned_ = text_.size();
    if (!started_ && lineStart_ > 0) dropLeading();
  }

  // The end of the stream, or a failure: what is left forms the last line.
  void finish() {
    if (lineStart_ < text_.size()) takeLine(text_.size());
  }

  std::string& text() { return text_; }

 private:
  void appendWithoutNul(std::string_view piece) {
    if (std::memchr(piece.data(), '\0', piece.size()) == nullptr) {
      text_.append(piece);
      return;
    }
    std::remove_copy(piece.begin(), piece.end(), std::back_inserter(text_), '\0');
  }

  void dropLeading() {
    text_.erase(0, lineStart_);
    scanned_ -= std::min(scanned_, lineStart_);
    lineStart_ = 0;
  }

  void takeLine(std::size_t end) {
    std::string_view line(text_.data() + lineStart_, end - lineStart_);
    if (!started_) {
      if (!hasText(line)) {
        lineStart_ = end;
        return;
      }
      started_ = true;
      end -= lineStart_;
      dropLeading();
      line = std::string_view(text_.data(), end);
    }
    if (onChunk_) onChunk_(line);
    lineStart_ = end;
  }

  const ChunkFn& onChunk_;
  std::string text_;           // the gathered reply, then the line still being received
  std::size_t lineStart_ = 0;  // where the line not yet complete begins
  std::size_t scanned_ = 0;    // bytes already searched for a line feed
  bool started_ = false;       // a line with more than white space has been gathered
};

Reply failure(int status, Error err) { return Reply{"", status, std::move(err)}; }

// Whether the text ends in a white-space character; sets `*len` to its length. UTF-8
// synchronises itself, so the last character is found by stepping back over at most three
// continuation bytes.
bool endsInSpace(std::string_view text, std::size_t* len) {
  std::size_t lead = text.size() - 1;
  while (lead > 0 && text.size() - lead < 4 &&
         (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  return isSpaceAt(text, lead, len) && lead + *len == text.size();
}

// The text without white space at either end. Unlike a forward scan to the end, this
// costs only the white space it removes, which matters for a reply of many megabytes.
std::string_view trimReply(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && isSpaceAt(text, 0, &len)) text.remove_prefix(len);
  while (!text.empty() && endsInSpace(text, &len)) text.remove_suffix(len);
  return text;
}

// The reply's text when the stream ended: trimmed, refused when empty or interrupted.
Reply finishedReply(std::string* text) {
  std::string_view trimmed = trimReply(*text);
  if (trimmed.empty()) return failure(502, httpFailure(502, "empty response from the server"));
  if (trimmed.substr(0, kInterrupted.size()) == kInterrupted) {
    std::size_t first = trimmed.find_first_not_of("[]");
    std::size_t last = trimmed.find_last_not_of("[]");
    return failure(502, httpFailure(502, trimmed.substr(first, last - first + 1)));
  }
  std::size_t begin = static_cast<std::size_t>(trimmed.data() - text->data());
  text->resize(begin + trimmed.size());
  text->erase(0, begin);
  return Reply{std::move(*text), 200, {}};
}

// What had arrived of a reply when its request was cancelled.
Reply cancelledReply(std::string* text) {
  Reply reply = failure(0, Error("request cancelled"));
  reply.text = std::string(trimReply(*text));
  reply.cancelled = true;
  return reply;
}

// Sleeps for the pause, or less when the request is cancelled meanwhile.
void pause(std::chrono::milliseconds wait, const std::atomic<bool>* cancel) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  auto until = std::chrono::steady_clock::now() + wait;
  while (cancel == nullptr || !cancel->load()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
}

std::optional<std::string_view> textOrMessage(simdjson::dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return text;
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string_view> message;
  for (auto field : object) {
    if (!keyMatches(field.key, "message")) continue;
    message = field.value.get_string().get(text) == simdjson::SUCCESS
                  ? std::optional<std::string_view>(text)
                  : std::nullopt;
  }
  return message;
}

// The service's explanation of a refusal: the text under "error" (or "error"."message")
// of a JSON object, or else the whole body, trimmed.
std::string errorDetail(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (parseJson(parser, body, &root).ok() && root.get_object().get(object) == simdjson::SUCCESS) {
    std::optional<simdjson::dom::element> error;
    for (auto field : object) {
      if (keyMatches(field.key, "error")) error = field.value;
    }
    if (error) {
      if (auto detail = textOrMessage(*error)) return std::string(*detail);
    }
  }
  return std::string(trimSpace(body));
}

bool appendUpTo(std::string* s, std::string_view piece, std::size_t limit) {
  std::size_t room = limit - s->size();
  s->append(piece.substr(0, room));
  return piece.size() < room;
}

// "8 MiB" for a whole number of mebibytes, else "1000 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// Status 0: a longer reply would come again, so the call is not repeated.
Reply tooLongReply(std::size_t limit) {
  return failure(0, Error(fmt::format("the reply exceeds {}; it was not kept", sizeText(limit))));
}

bool isRepeatable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

Reply requestOnce(const Config& cfg, const std::vector<Msg>& msgs, int64_t maxTokens,
                  const ChunkFn& onChunk, const RequestTimings& timings) {
  std::string nothing;
  if (timings.cancel != nullptr && timings.cancel->load()) return cancelledReply(&nothing);
  HttpRequest req = serviceRequest(cfg.BaseURL, cfg.APIKey, "POST", "/v1/messages",
                                   messagesBody(maxTokens, msgs));
  req.idleTimeout = timings.idleTimeout;
  req.cancel = timings.cancel;
  ReplyLines lines(onChunk);
  std::string errorBody;
  std::size_t received = 0;
  bool tooLong = false;
  HttpResponse resp = performHttp(req, [&](const HttpResponse& head, std::string_view piece) {
    if (head.status != 200) return appendUpTo(&errorBody, piece, kErrorBodyLimit);
    received += piece.size();
    if (received > timings.replyLimit) {
      tooLong = true;
      return false;
    }
    lines.feed(piece);
    return true;
  });
  if (timings.cancel != nullptr && timings.cancel->load()) return cancelledReply(&lines.text());
  if (tooLong) return tooLongReply(timings.replyLimit);
  if (resp.outcome == HttpOutcome::kInvalidRequest) return failure(0, resp.err);
  if (resp.outcome == HttpOutcome::kNoAnswer) return failure(0, cannotReach(cfg.BaseURL, resp.err));
  if (resp.status != 200)
    return failure(resp.status, httpFailure(resp.status, errorDetail(errorBody)));
  lines.finish();
  if (resp.outcome == HttpOutcome::kBodyFailed)
    return failure(0, Error(fmt::format("connection lost: {}", resp.err.message())));
  return finishedReply(&lines.text());
}

std::string retryNotice(int status, int attempt) {
  return fmt::format("  provider returned {}, retrying ({}/{})...\n", status, attempt,
                     kAttempts - 1);
}

Reply request(const Config& cfg, const std::vector<Msg>& msgs, int64_t maxTokens,
              const ChunkFn& onChunk, const NoticeFn& onNotice, const RequestTimings& timings) {
  for (int attempt = 1;; ++attempt) {
    Reply reply = requestOnce(cfg, msgs, maxTokens, onChunk, timings);
    if (!reply.err || attempt == kAttempts || !isRepeatable(reply.status)) return reply;
    if (onNotice) onNotice(retryNotice(reply.status, attempt));
    pause(timings.retryPauses[static_cast<std::size_t>(attempt - 1)], timings.cancel);
  }
}

}  // namespace ostrel

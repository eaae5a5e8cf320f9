// The model service's calls: the message request with its streamed reply, and the server
// chat records. Every call runs on the calling thread; `onChunk` is called there too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/config.h"
#include "state/session.h"

namespace ostrel {

// The largest reply a message request keeps; a longer one fails the call, so that a
// service that never stops sending cannot use up the memory.
inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;

// Receives each line of a reply, line feed included, as soon as it is complete.
using ChunkFn = std::function<void(std::string_view)>;

// Receives a notice for the user (a whole line); the service layer prints nothing itself.
using NoticeFn = std::function<void(std::string_view)>;

// The waits of a message request and what cuts it short. The program always uses the
// default waits; tests shorten them.
struct RequestTimings {
  // The longest wait for the answer from the start of an attempt, and then between two
  // reads of the reply.
  std::chrono::milliseconds idleTimeout{600000};
  // The pauses before the second, third and fourth attempt.
  std::array<std::chrono::milliseconds, 3> retryPauses{std::chrono::milliseconds(2000),
                                                       std::chrono::milliseconds(4000),
                                                       std::chrono::milliseconds(8000)};
  // The bytes of a reply's body that are read; past them the transfer stops and the call
  // fails.
  std::size_t replyLimit = kReplyLimit;
  // When it turns true (from any thread or a signal handler), the request and its retry
  // pauses end at once.
  const std::atomic<bool>* cancel = nullptr;
};

// The outcome of a message request: on success the whole reply, trimmed, with status 200;
// on failure an empty text, the error and the HTTP status (0 when no answer was had).
// A request cut short by its cancellation is a failure with `cancelled` set, and `text`
// holds the part of the reply that had arrived, trimmed.
struct Reply {
  std::string text;
  int status = 0;
  Error err;
  bool cancelled = false;
};

// One attempt: posts the messages with the reply cap and reads the reply line by line.
// `onChunk` may be empty.
Reply requestOnce(const Config& cfg, const std::vector<Msg>& msgs, int64_t maxTokens,
                  const ChunkFn& onChunk, const RequestTimings& timings = {});

// Up to four attempts: an answer of 429, 502, 503 or 504 is tried again after a pause,
// with a notice for each repeat handed to `onNotice` (which may be empty).
Reply request(const Config& cfg, const std::vector<Msg>& msgs, int64_t maxTokens,
              const ChunkFn& onChunk, const NoticeFn& onNotice, const RequestTimings& timings = {});

// The notice before a repeat: "  provider returned 503, retrying (1/3)...\n".
std::string retryNotice(int status, int attempt);

struct ChatResult {
  std::string id;  // decimal, never "0"; empty on failure
  Error err;
};

// Creates the server chat record for a session with the given title.
// `cancel`, when given and turned true, ends the wait at once.
ChatResult createChat(const Config& cfg, const std::string& title,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      const std::atomic<bool>* cancel = nullptr);

// Deletes a server chat record; a record that is already gone counts as deleted.
Error deleteChat(const Config& cfg, const std::string& id,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The base address without its trailing slashes, to which the request paths are appended.
std::string serviceBase(std::string_view baseURL);

}  // namespace ostrel

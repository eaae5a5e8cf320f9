// The one HTTP client of the program, a thin wrapper over libcurl: one exchange per call,
// custom headers, a body sent whole, the answer's status and headers, and its body either
// handed over piece by piece as it arrives or gathered up to a byte cap.
//
// libcurl is initialised on the first exchange, never at program start. Each exchange runs
// on the calling thread: the whole-exchange time-out, the idle time-out and cancellation
// are all checked there, with no thread of their own. TLS peers are always verified;
// proxies named in the environment are used as libcurl uses them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  std::string method = "GET";
  std::string url;                       // http:// or https:// only
  std::vector<HttpHeader> headers;       // sent with these names, in this order, nothing else added
  std::string body;                      // sent when not empty, and always for POST
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0: none
  // The longest wait for the answer from the start, and then for each next piece of its
  // body once the body callback has returned; 0: none.
  std::chrono::milliseconds idleTimeout{0};
  // Bytes of the body gathered when no body callback is given; the rest is not read.
  std::size_t bodyLimit = kNoLimit;
  // When set to true (from any thread), the exchange stops as soon as it is noticed.
  const std::atomic<bool>* cancel = nullptr;
};

enum class HttpOutcome {
  kComplete,        // the whole answer was read, or the reading was stopped on purpose
  kInvalidRequest,  // nothing was sent: the address or a header value is malformed
  kNoAnswer,        // no answer came: connection, TLS, time-out or cancellation before the headers
  kBodyFailed,      // the answer came, but reading its body failed; what was read is kept
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::kComplete;
  Error err;                        // set for every outcome but kComplete
  int status = 0;                   // 0 until an answer came
  std::vector<HttpHeader> headers;  // names in lower case, in the order they arrived
  std::string body;                 // the gathered body, when no body callback was given

  // The first value of the header, by its lower-case name; empty when absent.
  std::string_view header(std::string_view lowerName) const;
};

// Receives each piece of the body as it arrives, with the status and headers already
// known. Returning false stops the reading, which then counts as complete.
using HttpBodyFn = std::function<bool(const HttpResponse& head, std::string_view piece)>;

// Makes one exchange. Without a body callback the body is gathered into `body`, up to
// the request's `bodyLimit`.
HttpResponse performHttp(const HttpRequest& request, const HttpBodyFn& onBody = nullptr);

// One URL path segment with every byte other than ASCII letters, digits and
// "-_.~$&+:=@" written as "%XX": "a/b c" becomes "a%2Fb%20c".
std::string escapePathSegment(std::string_view segment);

}  // namespace ostrel

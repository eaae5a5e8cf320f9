// Request addresses, common headers and failure texts of the service's calls.
#include "service/wire.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "service/service.h"

namespace ostrel {

// Strips every trailing slash so that a path starting with "/" joins with exactly one: a base of
// "host/api//" and the path "/chats" give "host/api/chats".
std::string serviceBase(std::string_view baseURL) {
  return std::string(trimTrailingSlashes(baseURL));
}

HttpRequest serviceRequest(std::string_view baseURL, std::string_view apiKey, std::string method,
                           std::string_view path, std::string jsonBody) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = serviceBase(baseURL);
  req.url.append(path);
  // The JSON content type is added only when there is a body; the key header follows on every
  // request, even when the key is empty.
  if (!jsonBody.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"X-Api-Key", std::string(apiKey)});
  req.body = std::move(jsonBody);
  return req;
}

// The cause's message follows the address, so the low-level reason still reaches the user.
Error cannotReach(std::string_view address, const Error& cause) {
  return Error(fmt::format("cannot reach {}: {}", address, cause.message()));
}

Error httpFailure(int status, std::string_view detail) {
  return Error(fmt::format("HTTP {}: {}", status, detail));
}

}  // namespace ostrel

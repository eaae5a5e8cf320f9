// Request addresses, common headers and failure texts of the service's calls.
#include "service/wire.h"

#include <fmt/format.h>

#include <utility>

#include "service/service.h"

namespace ostrel {

std::string serviceBase(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL);
}

HttpRequest serviceRequest(const Config& cfg, std::string method, std::string_view path,
                           std::string jsonBody) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = serviceBase(cfg.BaseURL);
  req.url.append(path);
  if (!jsonBody.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"X-Api-Key", cfg.APIKey});
  req.body = std::move(jsonBody);
  return req;
}

Error cannotReach(const Config& cfg, const Error& cause) {
  return Error(fmt::format("cannot reach {}: {}", cfg.BaseURL, cause.message()));
}

Error httpFailure(int status, std::string_view detail) {
  return Error(fmt::format("HTTP {}: {}", status, detail));
}

}  // namespace ostrel

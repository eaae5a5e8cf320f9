// What the service's calls share: the address of a request path, the headers every
// request carries, and the texts of the common failures. Used only inside service/.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "service/http.h"
#include "state/config.h"

namespace ostrel {

// A request to the configured service: the path appended to the base address without its
// trailing slashes, the key in "X-Api-Key", and with a body, "Content-Type:
// application/json".
HttpRequest serviceRequest(const Config& cfg, std::string method, std::string_view path,
                           std::string jsonBody);

// "cannot reach %s: %v", naming the base address exactly as configured.
Error cannotReach(const Config& cfg, const Error& cause);

// "HTTP %d: %s".
Error httpFailure(int status, std::string_view detail);

}  // namespace ostrel

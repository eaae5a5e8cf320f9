// What every request to the service shares: the address of a request path, the headers
// every request carries, and the texts of the common failures. The service's own calls
// and the skill download build their requests here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/http.h"

namespace ostrel {

// A request to the service at `baseURL`: the path appended to the base address without
// its trailing slashes, the key in "X-Api-Key", and with a body, "Content-Type:
// application/json".
HttpRequest serviceRequest(std::string_view baseURL, std::string_view apiKey, std::string method,
                           std::string_view path, std::string jsonBody);

// "cannot reach %s: %v", naming the address as given.
Error cannotReach(std::string_view address, const Error& cause);

// "HTTP %d: %s".
Error httpFailure(int status, std::string_view detail);

}  // namespace ostrel

// On Windows libcurl (with Schannel for TLS) is linked into the program, which then needs
// only system DLLs. The HTTP client still asks for its functions by name, as it does of the
// library loaded at run time elsewhere, so both platforms share one HTTP code path.
#include <curl/curl.h>

#include <cstring>

#include "platform/dynlib.h"

namespace ostrel::platform {
namespace {

struct Symbol {
  const char* name;
  void* address;
};

template <typename Fn>
void* addressOf(Fn* fn) {
  return reinterpret_cast<void*>(fn);
}

const Symbol kCurlSymbols[] = {
    {"curl_global_init", addressOf(&curl_global_init)},
    {"curl_easy_init", addressOf(&curl_easy_init)},
    {"curl_easy_setopt", addressOf(&curl_easy_setopt)},
    {"curl_easy_perform", addressOf(&curl_easy_perform)},
    {"curl_easy_cleanup", addressOf(&curl_easy_cleanup)},
    {"curl_easy_strerror", addressOf(&curl_easy_strerror)},
    {"curl_slist_append", addressOf(&curl_slist_append)},
    {"curl_slist_free_all", addressOf(&curl_slist_free_all)},
    {"curl_url", addressOf(&curl_url)},
    {"curl_url_set", addressOf(&curl_url_set)},
    {"curl_url_cleanup", addressOf(&curl_url_cleanup)},
    {"curl_url_strerror", addressOf(&curl_url_strerror)},
};

}  // namespace

const char* const kCurlLibraryName = "libcurl (linked in)";

Error loadLibrary(const char* name, void** handle) {
  if (std::strcmp(name, kCurlLibraryName) != 0)
    return Error(std::string("cannot load ") + name + ": only the linked-in libcurl is here");
  *handle = const_cast<Symbol*>(kCurlSymbols);
  return {};
}

void* findSymbol(void* handle, const char* name) {
  if (handle != kCurlSymbols) return nullptr;
  for (const Symbol& s : kCurlSymbols) {
    if (std::strcmp(s.name, name) == 0) return s.address;
  }
  return nullptr;
}

}  // namespace ostrel::platform

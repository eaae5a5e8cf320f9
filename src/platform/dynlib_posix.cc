// dlopen-based library loading.
#include <dlfcn.h>

#include "platform/dynlib.h"

namespace ostrel::platform {

#ifdef __APPLE__
const char* const kCurlLibraryName = "libcurl.4.dylib";
#else
const char* const kCurlLibraryName = "libcurl.so.4";
#endif

// Functions are bound when first called: the library and the dozens it pulls in export far
// more than the program ever calls, and binding them all would slow the first request.
Error loadLibrary(const char* name, void** handle) {
  *handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (*handle == nullptr) {
    const char* why = ::dlerror();
    return Error(std::string("cannot load ") + name + ": " + (why ? why : "unknown error"));
  }
  return {};
}

void* findSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace ostrel::platform

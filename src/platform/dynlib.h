// Loading a shared library at run time. The HTTP client's library is loaded on the first
// request instead of at program start, which keeps start-up fast and small.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::platform {

// The file name under which the system's libcurl is found.
extern const char* const kCurlLibraryName;

// Opens a shared library by file name; the handle is never closed.
Error loadLibrary(const char* name, void** handle);

// The address of a symbol of a loaded library, or nullptr.
void* findSymbol(void* handle, const char* name);

}  // namespace ostrel::platform

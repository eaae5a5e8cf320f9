// Windows bodies of the environment helpers, through the wide-character API with UTF-8 at
// the seam.
#include <shlobj.h>

#include "platform/env.h"
#include "platform/win32_common.h"

namespace ostrel::platform {

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

std::optional<std::string> takeSecretEnv(const char* name) {
  std::optional<std::string> value = getEnv(name);
  std::wstring wname = widen(name);
  // Removing the variable from the process's block moves the entries after it over its
  // bytes; the C runtime's copy, made at start-up, goes too.
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  ::_wputenv_s(wname.c_str(), L"");
  return value;
}

std::optional<std::string> homeDir() {
  std::optional<std::string> profile = getEnv("USERPROFILE");
  if (profile && !profile->empty()) return profile;
  PWSTR path = nullptr;
  std::optional<std::string> found;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr)
    found = narrow(path);
  ::CoTaskMemFree(path);
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace ostrel::platform

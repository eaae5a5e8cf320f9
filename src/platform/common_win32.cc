// The shared pieces of the Windows bodies.
#include "platform/win32_common.h"

#include <cwctype>

#include "base/paths.h"
#include "base/text.h"

namespace ostrel::platform {

// Makes two calls: the first, with no output buffer, returns the wide length n, and the second
// fills a string of exactly that size; empty text returns before either call.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// Maps common Windows codes onto POSIX-style wordings; nullptr sends winErrorText to the system's
// own message instead.
const char* posixWording(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_INVALID_NAME:
      return "invalid argument";
    case ERROR_NOT_SAME_DEVICE:
      return "invalid cross-device link";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "too many levels of symbolic links";
    default:
      return nullptr;
  }
}

// Only these two codes mark an error as missing, even though other codes share their wording.
bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::string winErrorText(DWORD code) {
  if (const char* text = posixWording(code)) return text;
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
  // through &buf, hence the cast and the LocalFree after narrowing.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) ::LocalFree(buf);
  // Strips trailing line breaks, spaces and periods so the text can follow a colon; a message
  // ending in ".\r\n" loses all three characters.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  // With no system text, the decimal code is shown instead, as "error " followed by the number.
  if (text.empty()) return "error " + std::to_string(code);
  text[0] = asciiLowerChar(text[0]);
  return text;
}

// Builds "op path: reason" with the path shortened by elidedPath; the flag passed to Error marks
// only file-not-found and path-not-found as missing.
Error winError(std::string_view op, std::string_view path, DWORD code) {
  std::string message;
  message.append(op).append(" ").append(elidedPath(path)).append(": ").append(winErrorText(code));
  return Error(std::move(message), missing(code));
}

// Only fd 0 gives the input handle; every other value, including 2, gives standard output.
HANDLE stdHandle(int fd) { return ::GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE); }

}  // namespace ostrel::platform

// The Windows console needs virtual-terminal processing turned on for escape sequences,
// and UTF-8 as its code pages so that text other than ASCII shows and reads right.
#include <windows.h>

#include <initializer_list>

#include "platform/console_mode.h"

namespace ostrel::platform {
namespace {

using GetStdHandleFn = HANDLE(WINAPI*)(DWORD);
using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);

constexpr DWORD kVirtualTerminalProcessing = 0x0004;

// A function found by name, in its own type (through the generic function type, the one
// cast between function types that is allowed without a warning).
template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

void enableANSI() {
  // Only a console has code pages; on a pipe or file these fail and change nothing.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (kernel == nullptr) return;
  auto getStdHandle = lookUp<GetStdHandleFn>(kernel, "GetStdHandle");
  auto getMode = lookUp<GetConsoleModeFn>(kernel, "GetConsoleMode");
  auto setMode = lookUp<SetConsoleModeFn>(kernel, "SetConsoleMode");
  if (getStdHandle == nullptr || getMode == nullptr || setMode == nullptr) return;
  for (DWORD which : {static_cast<DWORD>(-11), static_cast<DWORD>(-12)}) {
    HANDLE h = getStdHandle(which);
    DWORD mode = 0;
    if (getMode(h, &mode) != 0) setMode(h, mode | kVirtualTerminalProcessing);
  }
}

}  // namespace ostrel::platform

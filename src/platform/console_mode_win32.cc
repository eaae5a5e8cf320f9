// The Windows console needs virtual-terminal processing turned on for escape sequences.
#include <windows.h>

#include "platform/console_mode.h"

namespace ostrel::platform {
namespace {

using GetStdHandleFn = HANDLE(WINAPI*)(DWORD);
using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);

constexpr DWORD kVirtualTerminalProcessing = 0x0004;

}  // namespace

void enableANSI() {
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (kernel == nullptr) return;
  auto getStdHandle = reinterpret_cast<GetStdHandleFn>(GetProcAddress(kernel, "GetStdHandle"));
  auto getMode = reinterpret_cast<GetConsoleModeFn>(GetProcAddress(kernel, "GetConsoleMode"));
  auto setMode = reinterpret_cast<SetConsoleModeFn>(GetProcAddress(kernel, "SetConsoleMode"));
  if (getStdHandle == nullptr || getMode == nullptr || setMode == nullptr) return;
  for (DWORD which : {static_cast<DWORD>(-11), static_cast<DWORD>(-12)}) {
    HANDLE h = getStdHandle(which);
    DWORD mode = 0;
    if (getMode(h, &mode) != 0) setMode(h, mode | kVirtualTerminalProcessing);
  }
}

}  // namespace ostrel::platform

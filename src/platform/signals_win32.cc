// Windows bodies of the interruption flags. Ctrl-C and Ctrl-Break come to a console
// control handler, which the system runs on a thread of its own; closing the console,
// logging off and shutting down ask the program to end. The handler sets the flags and
// the interruption event, which every wait of the program includes.
#include "platform/signals.h"
#include "platform/win32_common.h"

namespace ostrel::platform {
namespace {

std::atomic<bool> gInterrupt{false};
std::atomic<bool> gEnd{false};

HANDLE makeEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void wake() { ::SetEvent(interruptEvent()); }

// Closing the console gives the program a few seconds before the system ends it; the
// main thread saves and returns within them.
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      gInterrupt.store(true);
      wake();
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gEnd.store(true);
      gInterrupt.store(true);
      wake();
      // Returning would end the process at once for the last three; waiting lets the
      // main thread write the session first.
      if (event != CTRL_BREAK_EVENT) ::Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

HANDLE interruptEvent() {
  static HANDLE event = makeEvent();
  return event;
}

void installSignalHandlers() {
  (void)interruptEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

const std::atomic<bool>& interruptFlag() { return gInterrupt; }

bool interruptPending() { return gInterrupt.load(); }

void clearInterrupt() {
  if (gEnd.load()) return;
  gInterrupt.store(false);
  ::ResetEvent(interruptEvent());
  // A Ctrl-C that came while the event was reset must still wake the next wait.
  if (gInterrupt.load()) wake();
}

bool endRequested() { return gEnd.load(); }

void requestEnd() {
  gEnd.store(true);
  gInterrupt.store(true);
  wake();
}

void raiseInterrupt() { onConsoleEvent(CTRL_C_EVENT); }

}  // namespace ostrel::platform

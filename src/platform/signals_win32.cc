// Windows bodies of the interruption. Ctrl-C and Ctrl-Break come to a console control
// handler, which the system runs on a thread of its own; closing the console, logging off
// and shutting down ask the program to end. The handler notes the event and sets the
// interruption event, which every wait of the program includes.
#include "platform/signals.h"
#include "platform/signals_body.h"
#include "platform/win32_common.h"

namespace ostrel::platform {
namespace {

HANDLE makeEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Closing the console gives the program a few seconds before the system ends it; the
// main thread saves and returns within them.
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      noteInterrupt(false);
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      noteInterrupt(true);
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

void wakeWaits() { ::SetEvent(interruptEvent()); }

void forgetWakes() { ::ResetEvent(interruptEvent()); }

void installSignalHandlers() {
  (void)interruptEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void raiseInterrupt() { onConsoleEvent(CTRL_C_EVENT); }

}  // namespace ostrel::platform

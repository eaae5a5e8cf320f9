// The interruption flags, the same on every system. The bodies in signals_posix.cc and
// signals_win32.cc install the handlers, which call noteInterrupt, and wake the waits.
#include "platform/signals.h"

#include "platform/signals_body.h"

namespace ostrel::platform {
namespace {

// Lock-free, so the handlers may set them.
std::atomic<bool> gInterrupt{false};
std::atomic<bool> gEnd{false};

}  // namespace

void noteInterrupt(bool end) {
  if (end) gEnd.store(true);
  gInterrupt.store(true);
  wakeWaits();
}

const std::atomic<bool>& interruptFlag() { return gInterrupt; }

bool interruptPending() { return gInterrupt.load(); }

void clearInterrupt() {
  if (gEnd.load()) return;
  gInterrupt.store(false);
  forgetWakes();
  // A Ctrl-C that came while the wakes were forgotten must still wake the next wait.
  if (gInterrupt.load()) wakeWaits();
}

bool endRequested() { return gEnd.load(); }

void requestEnd() { noteInterrupt(true); }

}  // namespace ostrel::platform

// POSIX bodies of the interruption flags: the handlers set atomic flags and write one
// byte into a non-blocking self-pipe, both safe inside a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/posix_common.h"
#include "platform/signals.h"

namespace ostrel::platform {
namespace {

std::atomic<bool> gInterrupt{false};
std::atomic<bool> gEnd{false};
int gPipe[2] = {-1, -1};

void wake() {
  if (gPipe[1] < 0) return;
  char byte = 1;
  // A full pipe already wakes every poll; the byte is not needed then.
  (void)!::write(gPipe[1], &byte, 1);
}

void onSignal(int sig) {
  int savedErrno = errno;
  if (sig != SIGINT) gEnd.store(true);
  gInterrupt.store(true);
  wake();
  errno = savedErrno;
}

void drainPipe() {
  char buf[64];
  while (gPipe[0] >= 0 && ::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void installSignalHandlers() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read or wait returns early, and the caller looks at the flags.
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

const std::atomic<bool>& interruptFlag() { return gInterrupt; }

bool interruptPending() { return gInterrupt.load(); }

void clearInterrupt() {
  if (gEnd.load()) return;
  gInterrupt.store(false);
  drainPipe();
  // A Ctrl-C that came while the pipe was drained must still wake the next wait.
  if (gInterrupt.load()) wake();
}

bool endRequested() { return gEnd.load(); }

void requestEnd() {
  gEnd.store(true);
  gInterrupt.store(true);
  wake();
}

void raiseInterrupt() { ::raise(SIGINT); }

int interruptFd() { return gPipe[0]; }

}  // namespace ostrel::platform

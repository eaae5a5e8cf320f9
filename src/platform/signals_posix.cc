// POSIX bodies of the interruption: the handlers note the signal and write one byte into a
// non-blocking self-pipe, both safe inside a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_common.h"
#include "platform/signals.h"
#include "platform/signals_body.h"

namespace ostrel::platform {
namespace {

int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  int savedErrno = errno;
  noteInterrupt(sig != SIGINT);
  errno = savedErrno;
}

}  // namespace

void wakeWaits() {
  if (gPipe[1] < 0) return;
  char byte = 1;
  // A full pipe already wakes every poll; the byte is not needed then.
  (void)!::write(gPipe[1], &byte, 1);
}

void forgetWakes() {
  char buf[64];
  while (gPipe[0] >= 0 && ::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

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

void raiseInterrupt() { ::raise(SIGINT); }

int interruptFd() { return gPipe[0]; }

}  // namespace ostrel::platform

// POSIX bodies of the standard-stream helpers.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/io.h"
#include "platform/posix_common.h"
#include "platform/signals.h"

namespace ostrel::platform {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long readSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    if (interruptPending()) return kReadInterrupted;
    // Waiting on the interruption pipe too closes the gap between the check above and
    // the read: a Ctrl-C in between wakes the poll.
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
    if (interruptPending()) return kReadInterrupted;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace ostrel::platform

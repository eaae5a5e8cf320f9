#include "support/pipe_input.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string_view>

#include "console/line_reader.h"

namespace ostrel::testing {

PipeInput::PipeInput(std::string input) {
  // A test that stops reading early must not be killed by the writer's SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  readFd_ = fds[0];
  writer_ = std::thread([fd = fds[1], input = std::move(input)] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  reader_ = std::make_unique<LineReader>(readFd_);
}

PipeInput::~PipeInput() {
  reader_.reset();
  ::close(readFd_);  // a writer blocked on a full pipe gets EPIPE and ends
  writer_.join();
}

}  // namespace ostrel::testing

// The POSIX socket half of the raw test server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_service.h"

namespace ostrel::testing {

// The same answer is sent unchanged to every connection.
RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {}

RawServer::~RawServer() { stop(); }

// The port stays zero, so the system picks a free one, which getsockname then reads back into
// port_.
Error RawServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // Connections are served one at a time on this thread; accept fails once stop() shuts the
  // listening socket down.
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      serve(fd);
    }
  });
  return {};
}

// Reads the request up to the end of its headers, so that closing does not reset the
// connection under the answer, then answers and closes.
void RawServer::serve(int fd) {
  std::string request;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a blank line before the peer stopped, substr(0, npos) records the whole request;
    // otherwise the head ends after the "\r\n\r\n".
    heads_.push_back(request.substr(0, headEnd == std::string::npos ? headEnd : headEnd + 4));
  }
  std::string_view rest = answer_;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

void RawServer::stop() {
  if (listenFd_ < 0) return;
  // Set before the shutdown so an accept that returns afterwards sees it and closes its
  // connection.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the close so the thread never uses a closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

}  // namespace ostrel::testing

// The Winsock half of the raw test server. cpp-httplib has started Winsock by the time
// any test runs; it is started here too, which only counts up.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/fake_service.h"

namespace ostrel::testing {
namespace {

SOCKET asSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {}

RawServer::~RawServer() { stop(); }

Error RawServer::start() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return Error("cannot start Winsock");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Error("cannot listen on 127.0.0.1");
  listenFd_ = static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      SOCKET conn = ::accept(asSocket(listenFd_), nullptr, nullptr);
      if (conn == INVALID_SOCKET || stopping_) {
        if (conn != INVALID_SOCKET) ::closesocket(conn);
        return;
      }
      serve(static_cast<int>(conn));
    }
  });
  return {};
}

// Reads the request up to the end of its headers, so that closing does not reset the
// connection under the answer, then answers and closes.
void RawServer::serve(int fd) {
  SOCKET conn = asSocket(fd);
  std::string request;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    int n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heads_.push_back(request.substr(0, headEnd == std::string::npos ? headEnd : headEnd + 4));
  }
  std::string_view rest = answer_;
  while (!rest.empty()) {
    int n = ::send(conn, rest.data(), static_cast<int>(rest.size()), 0);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(conn, SD_SEND);
  while (::recv(conn, buf, sizeof buf, 0) > 0) {
  }
  ::closesocket(conn);
}

void RawServer::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  // Closing the listening socket wakes the accept.
  ::closesocket(asSocket(listenFd_));
  if (thread_.joinable()) thread_.join();
  listenFd_ = -1;
}

}  // namespace ostrel::testing

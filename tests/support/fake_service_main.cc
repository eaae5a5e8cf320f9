// ostrel-fake-service SCRIPT PORT: serves the scripted responses of SCRIPT (see
// pushScript in fake_service.h) on 127.0.0.1:PORT until killed, then the default answers.
// PORT 0 picks a free port. The first line printed names the address; then every
// request received is printed as one JSON line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_service.h"

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool readWholeFile(const char* path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *text = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using ostrel::testing::FakeService;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT PORT\n", argv[0]);
    return 2;
  }
  std::string script;
  if (!readWholeFile(argv[1], &script)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  int port = 0;
  try {
    port = std::stoi(argv[2]);
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "invalid port %s\n", argv[2]);
    return 2;
  }
  FakeService svc;
  if (ostrel::Error err = ostrel::testing::pushScript(svc, script)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  svc.setObserver(
      [](const ostrel::testing::Received& r) { printLine(ostrel::testing::receivedJson(r)); });
  if (ostrel::Error err = svc.start(port)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  printLine("{\"listening\":\"" + svc.baseURL() + "\"}");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

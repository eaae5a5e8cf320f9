#include <windows.h>

#include <stdexcept>
#include <string_view>

#include "console/line_reader.h"
#include "support/pipe_input.h"

namespace ostrel::testing {

namespace {
// The line reader takes a handle where POSIX takes a descriptor (see platform/io.h).
int asDescriptor(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
}  // namespace

PipeInput::PipeInput(std::string input) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) throw std::runtime_error("pipe failed");
  readFd_ = asDescriptor(readEnd);
  writer_ = std::thread([writeEnd, input = std::move(input)] {
    std::string_view rest = input;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteFile(writeEnd, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) break;
      rest.remove_prefix(n);
    }
    ::CloseHandle(writeEnd);
  });
  reader_ = std::make_unique<LineReader>(readFd_);
}

PipeInput::~PipeInput() {
  reader_.reset();
  // A writer blocked on a full pipe fails once the read end is gone, and ends.
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(readFd_)));
  writer_.join();
}

}  // namespace ostrel::testing

// Windows bodies of the standard-stream helpers: ReadFile and WriteFile on the standard
// handles, so bytes pass exactly (the C runtime's text mode would turn "\n" into "\r\n"
// and stop reading at byte 0x1A).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/io.h"
#include "platform/signals.h"
#include "platform/win32_common.h"

namespace ostrel::platform {
namespace {

// ReadFile and ReadConsoleW block, so each read runs on a pool thread that the wait can
// leave behind when an interruption comes; the next call takes up the same read.
struct PendingRead {
  HANDLE from = nullptr;
  std::string data;
  DWORD error = 0;
};

// What a read that Ctrl-C cut short leaves: a console read returns no characters then (a
// line always holds at least its line end), which is not the end of input.
constexpr DWORD kReadCut = ERROR_OPERATION_ABORTED;

// Reads one piece on the system's thread pool and sets `ready` when it is in.
class BackgroundReader {
 public:
  BackgroundReader() : ready_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // Starts a read of up to `size` bytes unless one is under way.
  void start(HANDLE from, std::size_t size) {
    if (busy_) return;
    busy_ = true;
    read_.from = from;
    read_.data.resize(size);
    ::ResetEvent(ready_.get());
    ::QueueUserWorkItem(&BackgroundReader::work, this, WT_EXECUTELONGFUNCTION);
  }
  HANDLE ready() const { return ready_.get(); }
  bool wasCut() const { return read_.error == kReadCut; }
  // Lets the next call start a new read in place of the one that was cut.
  void dropCut() { busy_ = false; }
  // The finished read: its bytes, 0 at end of input, -1 on error.
  long take(char* buf, std::size_t size) {
    busy_ = false;
    if (read_.error == ERROR_BROKEN_PIPE || read_.error == ERROR_HANDLE_EOF) return 0;
    if (read_.error != 0) return -1;
    std::size_t n = std::min(size, read_.data.size());
    std::memcpy(buf, read_.data.data(), n);
    // A smaller buffer than the read's keeps the rest for the next call.
    leftover_.assign(read_.data, n);
    return static_cast<long>(n);
  }
  long takeLeftover(char* buf, std::size_t size) {
    std::size_t n = std::min(size, leftover_.size());
    std::memcpy(buf, leftover_.data(), n);
    leftover_.erase(0, n);
    return static_cast<long>(n);
  }
  bool hasLeftover() const { return !leftover_.empty(); }

 private:
  static DWORD WINAPI work(void* self) {
    auto* r = static_cast<BackgroundReader*>(self);
    DWORD mode = 0;
    if (::GetConsoleMode(r->read_.from, &mode)) {
      r->readConsole();
    } else {
      DWORD got = 0;
      BOOL ok = ::ReadFile(r->read_.from, r->read_.data.data(),
                           static_cast<DWORD>(r->read_.data.size()), &got, nullptr);
      r->read_.error = ok ? 0 : ::GetLastError();
      r->read_.data.resize(ok ? got : 0);
    }
    ::SetEvent(r->ready_.get());
    return 0;
  }

  // A console gives its characters as UTF-16 whatever its code page; Ctrl-Z at the start
  // of a line is the console's end of input.
  void readConsole() {
    std::wstring wide(read_.data.size() / 3 + 1, L'\0');
    DWORD got = 0;
    if (!::ReadConsoleW(read_.from, wide.data(), static_cast<DWORD>(wide.size()), &got, nullptr)) {
      read_.error = ::GetLastError();
      read_.data.clear();
      return;
    }
    wide.resize(got);
    read_.data.clear();
    if (got == 0) {
      read_.error = kReadCut;
    } else if (wide[0] == L'\x1a') {
      read_.error = ERROR_HANDLE_EOF;
    } else {
      read_.error = 0;
      read_.data = narrow(wide);
    }
  }

  Handle ready_;
  PendingRead read_;
  std::string leftover_;
  bool busy_ = false;
};

// One reader per handle read from, kept for the life of the program: a read left waiting
// by an interruption is taken up by the next call.
BackgroundReader& readerFor(HANDLE h) {
  static std::mutex mutex;
  static std::map<HANDLE, std::unique_ptr<BackgroundReader>> readers;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<BackgroundReader>& reader = readers[h];
  if (!reader) reader = std::make_unique<BackgroundReader>();
  return *reader;
}

HANDLE handleOf(int fd) {
  if (fd == kStdin || fd == kStdout) return stdHandle(fd);
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

}  // namespace

bool writeAll(int fd, std::string_view text) {
  HANDLE h = handleOf(fd);
  while (!text.empty()) {
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!::WriteFile(h, text.data(), want, &wrote, nullptr)) return false;
    text.remove_prefix(wrote);
  }
  return true;
}

long readSome(int fd, char* buf, std::size_t size) {
  HANDLE from = handleOf(fd);
  BackgroundReader& reader = readerFor(from);
  if (reader.hasLeftover()) return reader.takeLeftover(buf, size);
  for (;;) {
    if (interruptPending()) return kReadInterrupted;
    reader.start(from, size);
    HANDLE waits[2] = {reader.ready(), interruptEvent()};
    DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) return kReadInterrupted;
    if (which != WAIT_OBJECT_0) return -1;
    // A console read cut by Ctrl-C: the handler's flag may come a moment after it.
    if (reader.wasCut()) {
      reader.dropCut();
      if (::WaitForSingleObject(interruptEvent(), 100) == WAIT_OBJECT_0) return kReadInterrupted;
      continue;
    }
    return reader.take(buf, size);
  }
}

}  // namespace ostrel::platform

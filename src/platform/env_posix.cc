// POSIX bodies of the environment helpers.
#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/posix_common.h"

extern char** environ;

namespace ostrel::platform {
namespace {

// Whether the environment entry of `size` bytes at `entry` sets the variable `name`.
bool setsVariable(const char* entry, std::size_t size, std::string_view name) {
  return size > name.size() && std::memcmp(entry, name.data(), name.size()) == 0 &&
         entry[name.size()] == '=';
}

// The entries of `environ` that set the variable; several when the array was edited by hand.
std::vector<char*> entriesOf(std::string_view name) {
  std::vector<char*> found;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (setsVariable(*e, std::strlen(*e), name)) found.push_back(*e);
  }
  return found;
}

#ifdef __linux__
// The whole text of a file of /proc, whose reported size is always 0.
std::string readProcFile(const char* path) {
  std::string text;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

struct Block {
  char* begin = nullptr;
  char* end = nullptr;
};

// Where the kernel placed the environment strings at start-up: fields 50 and 51 of
// /proc/self/stat. /proc/PID/environ shows these bytes, not what `environ` points to.
Block startupBlock() {
  constexpr int kEnvStartField = 50;
  std::string stat = readProcFile("/proc/self/stat");
  // The program name (field 2) may hold spaces and parentheses; it ends at the last ')'.
  std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return {};
  std::istringstream rest(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < kEnvStartField; ++field) rest >> skipped;
  uintptr_t begin = 0, end = 0;
  if (!(rest >> begin >> end) || begin == 0 || end <= begin) return {};
  return Block{reinterpret_cast<char*>(begin), reinterpret_cast<char*>(end)};
}
#endif

// Zeroes every entry of the start-up block that sets the variable.
void wipeStartupBlock(std::string_view name) {
#ifdef __linux__
  Block block = startupBlock();
  for (char* entry = block.begin; entry < block.end;) {
    std::size_t size = strnlen(entry, static_cast<std::size_t>(block.end - entry));
    if (setsVariable(entry, size, name)) std::memset(entry, 0, size);
    entry += size + 1;
  }
#else
  // Without /proc the block cannot be found; the entries `environ` points to are wiped.
  (void)name;
#endif
}

}  // namespace

std::optional<std::string> getEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> takeSecretEnv(const char* name) {
  std::optional<std::string> value = getEnv(name);
  // The entries are found before the variable is removed, and wiped after: wiped first,
  // they would no longer carry the name by which unsetenv finds them.
  std::vector<char*> entries = entriesOf(name);
  ::unsetenv(name);
  for (char* entry : entries) std::memset(entry, 0, std::strlen(entry));
  wipeStartupBlock(name);
  return value;
}

std::optional<std::string> homeDir() {
  std::optional<std::string> home = getEnv("HOME");
  if (home && home->empty()) return std::nullopt;
  return home;
}

}  // namespace ostrel::platform

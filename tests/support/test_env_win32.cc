// The Windows halves of the test helpers: temporary folders, environment changes and
// folder chains.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/env.h"
#include "platform/files.h"
#include "support/test_env.h"
#include "support/wide_text_win32.h"

namespace ostrel::testing {

TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("ostrel-test-" + std::to_string(random() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::filesystem::canonical(candidate).string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// Through the platform layer, which removes read-only files too: the standard library's
// removal never returns under wine from a folder holding a name with a colon in it.
TempDir::~TempDir() { (void)platform::removeAll(path_); }

namespace {

// Both the process's block (which children get) and the C runtime's copy. The C runtime
// cannot hold an empty value (its "NAME=" removes the variable, from the process's block
// too), so the block is set last: an empty value stays set there.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = widen(name);
  std::wstring wvalue = value ? widen(*value) : L"";
  ::_wputenv_s(wname.c_str(), value ? wvalue.c_str() : L"");
  ::SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (const auto& [name, value] : vars) {
    old_[name] = platform::getEnv(name.c_str());
    setVariable(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : old_) setVariable(name, value);
}

// Links cannot be made where these tests run (wine): a chain asked to hold one fails.
bool makeFolderChain(const std::string& root, int depth, std::string_view content,
                     const char* linkTarget) {
  if (linkTarget != nullptr) return false;
  std::wstring path = L"\\\\?\\" + std::filesystem::path(root).wstring();
  for (int i = 0; i < depth; ++i) {
    path += L"\\d";
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  std::ofstream f(std::filesystem::path(path + L"\\f.txt"), std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

}  // namespace ostrel::testing

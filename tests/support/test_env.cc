#include "support/test_env.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {
namespace {

std::mutex captureMutex;
std::string captureBuffer;

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  // Make unreadable folders a test created removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

CapturedOutput::CapturedOutput() {
  clear();
  previous_ = setSink([](std::string_view text) {
    std::lock_guard<std::mutex> lock(captureMutex);
    captureBuffer.append(text);
  });
}

CapturedOutput::~CapturedOutput() { setSink(std::move(previous_)); }

std::string CapturedOutput::text() const {
  std::lock_guard<std::mutex> lock(captureMutex);
  return captureBuffer;
}

void CapturedOutput::clear() {
  std::lock_guard<std::mutex> lock(captureMutex);
  captureBuffer.clear();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sourceText(std::size_t bytes) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/include/c++")) {
    if (!entry.is_regular_file()) continue;
    text += readFile(entry.path().string());
    if (text.size() >= bytes) break;
  }
  text.resize(bytes);
  return text;
}

}  // namespace ostrel::testing

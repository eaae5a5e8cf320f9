/*
 * Platform-neutral test helpers: native sub-paths of the temporary folder, captured console
 * output, whole-file reads and writes, a probe for symbolic-link support, and benchmark text. A
 * CapturedOutput installs a lambda as the output sink and restores the previous sink when it is
 * destroyed. Every instance shares one buffer, which a mutex guards.
 */
#include "support/test_env.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/paths.h"

namespace ostrel::testing {
namespace {

// These are globals because the sink lambda captures nothing. The mutex covers sink calls that may
// come from other threads.
std::mutex captureMutex;
std::string captureBuffer;

}  // namespace

std::string TempDir::file(std::string_view relative) const {
  std::string native(relative);
  for (char& c : native)
    if (isPathSeparator(c)) c = pathSeparator();
  return joinPath(path_, native);
}

CapturedOutput::CapturedOutput() {
  // Clearing first means text() shows only what is printed after this object exists.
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

bool linksCanBeMade(const std::string& dir) {
  const std::filesystem::path target = std::filesystem::path(dir) / ".link-probe-target";
  const std::filesystem::path link = std::filesystem::path(dir) / ".link-probe";
  // The link points at a real file, so exists(link), which follows links, fails for a link that
  // was reported made but does not resolve.
  writeFile(target.string(), "");
  std::error_code ec;
  // The target is a bare file name, so it resolves from the link's own folder.
  std::filesystem::create_symlink(target.filename(), link, ec);
  bool made = !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)) &&
              std::filesystem::exists(link, ec);
  std::filesystem::remove(link, ec);
  std::filesystem::remove(target, ec);
  return made;
}

std::string sourceText(std::size_t bytes) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/include/c++")) {
    if (!entry.is_regular_file()) continue;
    text += readFile(entry.path().string());
    if (text.size() >= bytes) break;
  }
  // resize cuts the text to exactly `bytes`; if the headers hold less, it pads with zero bytes.
  text.resize(bytes);
  return text;
}

}  // namespace ostrel::testing

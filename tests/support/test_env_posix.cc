// The POSIX halves of the test helpers: temporary folders, environment changes and
// folder chains made by handle.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/test_env.h"

namespace ostrel::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern becomes the new folder's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves any symbolic links in the system temporary path.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make unreadable folders a test created removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because permissions() follows them and would change their targets outside
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator never visits the root itself, so the root gets owner access separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Failures go to ec and are ignored, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = ::getenv(name.c_str());
    // Recording nullopt for an absent variable makes the destructor unset it rather than set it
    // empty.
    old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setVariable(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // old_ holds one entry per name, because the constructor's argument was a map.
  for (const auto& [name, value] : old_) setVariable(name, value);
}

bool makeFolderChain(const std::string& root, int depth, std::string_view content,
                     const char* linkTarget) {
  // With openat every call names one component, so the chain's depth is not bounded by the path
  // length.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ::mkdirat(fd, "d", 0755);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // A failed open ends the loop with fd negative.
  if (fd < 0) return false;
  int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A short write counts as failure.
  bool ok = file >= 0 &&
            ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (file >= 0) ::close(file);
  // The target is stored as given, so a relative target resolves from the bottom folder.
  if (linkTarget != nullptr && ::symlinkat(linkTarget, fd, "up") != 0) ok = false;
  ::close(fd);
  return ok;
}

}  // namespace ostrel::testing

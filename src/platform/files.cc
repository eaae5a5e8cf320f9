// The parts of the file seam that are the same on every system, built on the bodies of
// files_posix.cc and files_win32.cc.
#include <utility>

#include "platform/files.h"

namespace ostrel::platform {

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      ExistingMode existing) {
  AtomicFile file;
  // Any failing step returns early, and the AtomicFile destructor then removes the temporary file,
  // so the target is never touched.
  if (Error err = file.open(path, mode, existing)) return err;
  if (Error err = file.write(data)) return err;
  return file.replace();
}

Error createFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  AtomicFile file;
  // kReplace, so that `mode` holds even when something already exists at the path.
  if (Error err = file.open(path, mode, ExistingMode::kReplace)) return err;
  if (Error err = file.write(data)) return err;
  return file.create();
}

Error DirCursor::jump(Dir to, const std::string& shown) {
  // cur_ is emptied for hold to fill; if hold fails, the folder held before is put back and the
  // cursor is as it was.
  Dir left = std::exchange(cur_, Dir());
  if (Error err = hold(std::move(to), shown)) {
    cur_ = std::move(left);
    return err;
  }
  // ".." from the jumped-to folder need not lead back, so up takes the left folder from here.
  left_.emplace_back(std::move(left));
  return {};
}

// Members start at fd_ -1, so the release inside the move assignment does nothing here.
FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    // `other` is left with no descriptor and an empty path, so its destructor neither unlocks nor
    // removes the lock file this object now holds.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

}  // namespace ostrel::platform

// The recursive copy of copy_path. Both trees are walked by handle, one folder open on
// each side, so the cost grows with the size of the tree, not its depth. Links are
// followed only to places checked to lie inside the workspace, and folders are told
// apart by identity, which finds link loops and copies into the source itself.
#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "platform/files.h"
#include "tools/internal.h"

namespace ostrel::tools {
namespace {

using platform::FileId;
using platform::FileType;

// The folders that hold the destination folder now written, from the workspace down,
// counted by identity: a source folder among them would be copied into itself.
using Chain = std::unordered_map<FileId, int, platform::FileIdHash>;

// A folder being copied: its entries and how far the copy got, where its paths end in
// the path texts, and what it added to the identity sets.
struct Level {
  std::vector<platform::DirEntry> entries;
  std::size_t next = 0;
  std::size_t fromSize = 0;
  std::size_t toSize = 0;
  FileId source;
  FileId dest;
  std::optional<Chain> outerChain;  // set aside while a link leads the destination elsewhere
};

class TreeCopier {
 public:
  explicit TreeCopier(std::string realWorkspace) : realWorkspace_(std::move(realWorkspace)) {}

  Error copy(const Place& from, const Place& to) {
    if (Error err = platform::openDir(realWorkspace_, &workspace_)) return err;
    platform::Dir destParent;
    if (Error err = openChain(to.dir, to.shown, &destParent)) return err;
    platform::FileInfo info;
    if (Error err = platform::fileInfo(from.shown, &info)) return err;
    platform::Dir sourceParent;
    if (Error err =
            platform::openDirBeneath(workspace_, from.dir, false, 0, from.shown, &sourceParent))
      return err;
    from_.emplace(std::move(sourceParent));
    to_.emplace(std::move(destParent));
    fromPath_ = from.shown;
    toPath_ = to.shown;
    FileType type = info.type == FileType::kDirectory ? FileType::kDirectory : FileType::kRegular;
    if (Error err = copyEntry(type, from.name, to.name)) return err;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        if (Error err = leaveFolder()) return err;
        continue;
      }
      platform::DirEntry entry = level.entries[level.next++];
      setPaths(level, entry.name);
      if (Error err = copyEntry(entry.type, entry.name, entry.name)) return err;
    }
    return {};
  }

 private:
  void setPaths(const Level& level, const std::string& name) {
    fromPath_.resize(level.fromSize);
    toPath_.resize(level.toSize);
    fromPath_.append(1, pathSeparator()).append(name);
    toPath_.append(1, pathSeparator()).append(name);
  }

  Error copyEntry(FileType type, const std::string& fromName, const std::string& toName) {
    if (type == FileType::kSymlink) return copyLinked(toName);
    if (type != FileType::kDirectory) return copyFile({from_->dir(), fromName, fromPath_}, toName);
    if (Error err = from_->down(fromName, false, 0, fromPath_)) return err;
    return enterFolder(toName);
  }

  // A link in the source is copied as what it leads to.
  Error copyLinked(const std::string& toName) {
    platform::FileInfo info;
    if (Error err = platform::fileInfo(fromPath_, &info)) return err;
    Place place;
    bool inside = false;
    if (Error err = placeBeneath(realWorkspace_, fromPath_, Follow::kLast, &place, &inside))
      return err;
    if (!inside)
      return Error(fmt::format("copy {}: the link leads outside the workspace", shown(fromPath_)));
    if (info.type == FileType::kDirectory) {
      platform::Dir folder;
      if (Error err = platform::openDirBeneath(workspace_, joinPath(place.dir, place.name), false,
                                               0, fromPath_, &folder))
        return err;
      if (Error err = from_->jump(std::move(folder), fromPath_)) return err;
      return enterFolder(toName);
    }
    platform::Dir parent;
    if (Error err = platform::openDirBeneath(workspace_, place.dir, false, 0, fromPath_, &parent))
      return err;
    return copyFile({parent, place.name, fromPath_}, toName);
  }

  Error copyFile(const platform::At& source, const std::string& toName) {
    platform::At dest{to_->dir(), toName, toPath_};
    if (!isLink(dest)) return platform::copyRegularFile(source, dest);
    Place place;
    if (Error err = linkedDestination(&place)) return err;
    platform::Dir parent;
    if (Error err =
            platform::openDirBeneath(workspace_, place.dir, true, kFolderMode, toPath_, &parent))
      return err;
    return platform::copyRegularFile(source, {parent, place.name, toPath_});
  }

  // The source cursor is in the folder to copy; its copy is `toName` in the destination
  // folder now open.
  Error enterFolder(const std::string& toName) {
    const FileId source = from_->id();
    platform::At dest{to_->dir(), toName, toPath_};
    const bool linked = isLink(dest);
    std::optional<FileId> existing = linked ? folderAt(toPath_) : folderAt(dest);
    // A folder copied onto itself already holds everything the copy would write.
    if (existing == source) return from_->up(fromPath_);
    if (sources_.contains(source))
      return Error(
          fmt::format("copy {}: a link leads back to a folder being copied", shown(fromPath_)));
    sources_.insert(source);
    if (chain_.contains(source) || (existing && sources_.contains(*existing))) return intoItself();
    Level level;
    level.source = source;
    if (Error err =
            linked ? followDestination(&level) : to_->down(toName, true, kFolderMode, toPath_))
      return err;
    level.dest = to_->id();
    if (!linked) ++chain_[level.dest];
    if (Error err = platform::readDirEntries({from_->dir(), ".", fromPath_}, &level.entries))
      return err;
    level.fromSize = fromPath_.size();
    level.toSize = toPath_.size();
    levels_.push_back(std::move(level));
    return {};
  }

  // The destination is a link to a folder inside: the copy goes on there, and the folders
  // above it, not the ones the link sits in, are what the source must not be one of.
  Error followDestination(Level* level) {
    Place place;
    if (Error err = linkedDestination(&place)) return err;
    level->outerChain = std::move(chain_);
    chain_.clear();
    platform::Dir folder;
    if (Error err = openChain(joinPath(place.dir, place.name), toPath_, &folder)) return err;
    for (const auto& [id, count] : chain_) {
      if (sources_.contains(id)) return intoItself();
    }
    return to_->jump(std::move(folder), toPath_);
  }

  Error leaveFolder() {
    Level& level = levels_.back();
    fromPath_.resize(level.fromSize);
    toPath_.resize(level.toSize);
    sources_.erase(level.source);
    if (level.outerChain) {
      chain_ = std::move(*level.outerChain);
    } else if (--chain_[level.dest] == 0) {
      chain_.erase(level.dest);
    }
    levels_.pop_back();
    if (Error err = from_->up(fromPath_)) return err;
    return to_->up(toPath_);
  }

  // Opens the folder `rel` below the workspace one element at a time, making the missing
  // ones, and notes each folder on the way in the chain.
  Error openChain(const std::string& rel, const std::string& shownPath, platform::Dir* out) {
    platform::Dir cur;
    if (Error err = platform::openDirBeneath(workspace_, ".", false, 0, shownPath, &cur))
      return err;
    for (std::string_view rest = rel;;) {
      platform::FileInfo info;
      if (Error err = platform::dirInfo(cur, &info)) return err;
      ++chain_[info.id];
      std::string element = nextElement(&rest);
      if (element.empty()) break;
      platform::Dir next;
      if (Error err = platform::openDirBeneath(cur, element, true, kFolderMode, shownPath, &next))
        return err;
      cur = std::move(next);
    }
    *out = std::move(cur);
    return {};
  }

  // The next element of a relative path, "." elements skipped; empty at its end.
  static std::string nextElement(std::string_view* rest) {
    while (!rest->empty()) {
      std::size_t end = 0;
      while (end < rest->size() && !isPathSeparator((*rest)[end])) ++end;
      std::string_view element = rest->substr(0, end);
      rest->remove_prefix(end == rest->size() ? end : end + 1);
      if (!element.empty() && element != ".") return std::string(element);
    }
    return "";
  }

  // Where the destination link now being written through leads; outside is an error.
  Error linkedDestination(Place* place) {
    bool inside = false;
    if (Error err = placeBeneath(realWorkspace_, toPath_, Follow::kLast, place, &inside))
      return err;
    if (!inside)
      return Error(
          fmt::format("copy to {}: the destination leads outside the workspace", shown(toPath_)));
    return {};
  }

  Error intoItself() const {
    return Error(fmt::format("cannot copy {} into itself", shown(fromPath_)));
  }

  static bool isLink(const platform::At& at) {
    platform::FileInfo info;
    return platform::linkInfo(at, &info).ok() && info.type == FileType::kSymlink;
  }

  // The identity of the folder there, if one is.
  static std::optional<FileId> folderAt(const platform::At& at) {
    platform::FileInfo info;
    if (!platform::linkInfo(at, &info).ok() || info.type != FileType::kDirectory) return {};
    return info.id;
  }

  static std::optional<FileId> folderAt(const std::string& path) {
    platform::FileInfo info;
    if (!platform::fileInfo(path, &info).ok() || info.type != FileType::kDirectory) return {};
    return info.id;
  }

  static std::string shown(const std::string& path) { return elidedPath(path); }

  std::string realWorkspace_;
  platform::Dir workspace_;
  std::optional<platform::DirCursor> from_, to_;
  std::string fromPath_, toPath_;  // the entry being copied, as messages name it
  std::vector<Level> levels_;
  std::unordered_set<FileId, platform::FileIdHash> sources_;
  Chain chain_;
};

}  // namespace

Error copyTree(const Place& from, const Place& to) {
  return TreeCopier(from.realWorkspace).copy(from, to);
}

}  // namespace ostrel::tools

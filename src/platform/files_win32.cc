// Windows bodies of the file seam, through the wide-character API with UTF-8 at the seam.
//
// A folder held open (Dir) is opened without FILE_SHARE_DELETE, so while it is held
// neither it nor any folder above it can be renamed or removed: the path that names it
// keeps naming it. Entries beneath it are opened by that path, each with
// FILE_FLAG_OPEN_REPARSE_POINT, and a reparse point (a symbolic link or a junction) is
// reported as a link and never followed where the POSIX bodies would not follow one.
// Files are checked to be disk files before any read or write, so a device or a pipe is
// refused, never waited on. Files are shared for reading, writing and deleting, so that a
// reader never keeps the program from removing a file. A rename still cannot replace a
// file that is held open (wine, and Windows without POSIX rename semantics, refuse with
// "access denied"): the program lets go of a file before it replaces it, and a
// replacement tries again for a moment while another process reads the file.
#include "platform/win32_common.h"

#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"

namespace ostrel::platform {

// Handles are kept in the int members of the seam's types: Windows gives handles that
// fit in 32 bits and may be sign-extended, and INVALID_HANDLE_VALUE is -1 like a closed
// descriptor.
namespace {
int toInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE toHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
}  // namespace

struct ReadableAccess {
  static HANDLE handle(const ReadableFile& file) { return toHandle(file.fd_); }
  static void set(ReadableFile* file, Handle h, const FileInfo& info) {
    *file = ReadableFile();
    file->fd_ = toInt(h.release());
    file->info_ = info;
  }
};

struct DirAccess {
  static HANDLE handle(const Dir& dir) { return toHandle(dir.fd_); }
  static void set(Dir* dir, Handle h) {
    *dir = Dir();
    dir->fd_ = toInt(h.release());
  }
};

namespace {

constexpr std::size_t kChunk = 65536;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders held open let nothing rename or remove them.
constexpr DWORD kSharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr int kLockRounds = 100;
// A scanner or indexer may hold a freshly written file for a moment.
constexpr int kReplaceTries = 20;

Error nulError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": the path holds a NUL byte");
}

// The path in the form the system takes: backslashes, and the long-path prefix for an
// absolute path near or over the old 260-character limit.
std::wstring sysPath(std::string_view path) {
  std::wstring w = widen(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.size() < 240 || w.starts_with(L"\\\\?\\")) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

// The path of a folder held open, as the system names it now.
std::wstring heldPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// "\\?\C:\a" as a user reads it: "C:\a"; "\\?\UNC\srv\share" as "\\srv\share".
std::string shownPath(std::wstring_view p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(p.substr(8));
  if (p.starts_with(L"\\\\?\\")) return narrow(p.substr(4));
  return narrow(p);
}

std::wstring childPath(const At& at) {
  std::wstring base = heldPath(DirAccess::handle(at.dir));
  if (at.name == "." || at.name.empty()) return base;
  return base + L"\\" + widen(at.name);
}

bool isReparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

FileType typeOfAttributes(DWORD attributes) {
  if (isReparse(attributes)) return FileType::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  return FileType::kRegular;
}

int64_t unixSecondsOf(const FILETIME& ft) {
  constexpr int64_t kEpochDifference = 116444736000000000LL;
  int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kEpochDifference) / 10000000;
}

// What an open handle is. A handle that is not a disk file or folder (a device, a pipe)
// is kOther.
bool infoOfHandle(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(h, &bh)) {
    if (::GetFileType(h) == FILE_TYPE_DISK) return false;
    *info = FileInfo();
    return true;
  }
  FileInfo out;
  out.type = ::GetFileType(h) == FILE_TYPE_DISK ? typeOfAttributes(bh.dwFileAttributes)
                                                : FileType::kOther;
  out.id = FileId{bh.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
  out.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  bool readOnly = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  out.mode = out.type == FileType::kDirectory ? 0755 : (readOnly ? 0444 : 0644);
  out.modifiedSeconds = unixSecondsOf(bh.ftLastWriteTime);
  *info = out;
  return true;
}

enum class Links { kFollow, kNoFollow };

Handle openPath(const std::wstring& path, DWORD access, DWORD share, Links links,
                DWORD disposition = OPEN_EXISTING, SECURITY_ATTRIBUTES* security = nullptr) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::kNoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return Handle(::CreateFileW(path.c_str(), access, share, security, disposition, flags, nullptr));
}

// The security of the program's own files and folders when they must be the user's alone
// (a mode without bits for others): an access list naming only the current user.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buf(new char[size]);
    if (!::GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return;
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid)) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor_, nullptr))
      attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

SECURITY_ATTRIBUTES* securityFor(unsigned mode) {
  if ((mode & 077) != 0) return nullptr;
  static OwnerOnly ownerOnly;
  return ownerOnly.attributes();
}

// A link met where none may be followed reads as POSIX's O_NOFOLLOW refusal does.
Error linkRefused(std::string_view op, std::string_view shown) {
  return winError(op, shown, ERROR_CANT_RESOLVE_FILENAME);
}

Error notRegular(std::string_view op, std::string_view shown, const FileInfo& info) {
  if (info.type == FileType::kDirectory) return Error(std::string(op) + " " + std::string(shown) + ": is a directory");
  return Error(std::string(op) + " " + std::string(shown) + ": not a regular file");
}

// Opens a regular file; a link at the path is followed or refused, anything but a disk
// file is refused before any read or write.
Error openRegular(const std::wstring& path, const std::string& shown, DWORD access,
                  DWORD disposition, Links links, const char* op, Handle* out, FileInfo* info,
                  SECURITY_ATTRIBUTES* security = nullptr) {
  Handle h = openPath(path, access, kShareAll, links, disposition, security);
  if (!h.ok()) return winError("open", shown, ::GetLastError());
  if (!infoOfHandle(h.get(), info)) return winError("stat", shown, ::GetLastError());
  if (info->type == FileType::kSymlink) return linkRefused("open", shown);
  if (info->type != FileType::kRegular) return notRegular(op, shown, *info);
  *out = std::move(h);
  return {};
}

long readFully(HANDLE h, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    if (!::ReadFile(h, buf + got, want, &n, nullptr)) return -1;
    if (n == 0) break;
    got += n;
  }
  return static_cast<long>(got);
}

bool writeAllTo(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

Error readOpenFile(HANDLE h, const std::string& shown, uint64_t size, std::size_t spare,
                   std::string* out) {
  out->clear();
  out->reserve(static_cast<std::size_t>(size) + spare);
  out->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  for (;;) {
    if (got == out->size()) out->resize(std::max<std::size_t>(got * 2, got + kChunk));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out->size() - got, 1u << 30));
    if (!::ReadFile(h, out->data() + got, want, &n, nullptr))
      return winError("read", shown, ::GetLastError());
    if (n == 0) break;
    got += n;
  }
  out->resize(got);
  return {};
}

Error readHead(HANDLE h, uint64_t size, const std::string& shown, std::size_t limit,
               std::string* head, uint64_t* total) {
  head->clear();
  head->resize(static_cast<std::size_t>(std::min<uint64_t>(size, limit)));
  long n = readFully(h, head->data(), head->size());
  if (n < 0) return winError("read", shown, ::GetLastError());
  head->resize(static_cast<std::size_t>(n));
  *total = static_cast<uint64_t>(n);
  if (size > limit && head->size() == limit) {
    *total = size;
    return {};
  }
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, chunk.get(), kChunk, &got, nullptr))
      return winError("read", shown, ::GetLastError());
    if (got == 0) return {};
    std::size_t room = limit - head->size();
    head->append(chunk.get(), std::min<std::size_t>(room, got));
    *total += got;
  }
}

Error readSmallOpenFile(HANDLE h, uint64_t size, const std::string& shown, std::size_t maxBytes,
                        std::string* scratch, std::string_view* content) {
  if (size > maxBytes) return Error("read " + shown + ": too large");
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) : maxBytes + 1;
  if (scratch->size() < want) scratch->resize(want);
  long n = readFully(h, scratch->data(), want);
  if (n < 0) return winError("read", shown, ::GetLastError());
  std::size_t got = static_cast<std::size_t>(n);
  if (got > maxBytes) return Error("read " + shown + ": too large");
  *content = std::string_view(scratch->data(), got);
  return {};
}

Error emptyFile(HANDLE h, const std::string& shown) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
    return winError("write", shown, ::GetLastError());
  return {};
}

// The entries of the folder at `path` (a system path), sorted by name in byte order.
bool listFolder(const std::wstring& path, std::vector<DirEntry>* entries, std::size_t limit,
                bool* tooMany, DWORD* error) {
  entries->clear();
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    if (*error == ERROR_FILE_NOT_FOUND) return true;  // an empty volume root
    return false;
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entries->size() == limit) {
      entries->clear();
      *tooMany = true;
      break;
    }
    entries->push_back(DirEntry{narrow(name), typeOfAttributes(data.dwFileAttributes)});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Opens a folder and holds it: nothing can rename or remove it (or a folder above it)
// while the handle is open.
Handle holdFolder(const std::wstring& path, Links links, DWORD* error) {
  Handle h = openPath(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      kSharePinned, links);
  if (!h.ok()) {
    *error = ::GetLastError();
    return h;
  }
  FileInfo info;
  if (!infoOfHandle(h.get(), &info) || info.type != FileType::kDirectory) {
    *error = info.type == FileType::kSymlink ? ERROR_CANT_RESOLVE_FILENAME : ERROR_DIRECTORY;
    return Handle();
  }
  *error = 0;
  return h;
}

// Opens the folder `name` below the folder at `parent`, never through a link; with
// `create`, a missing one is made first.
Handle holdChild(const std::wstring& parent, std::string_view name, bool create, unsigned mode,
                 DWORD* error) {
  std::wstring path = parent + L"\\" + widen(name);
  Handle h = holdFolder(path, Links::kNoFollow, error);
  if (h.ok() || !create || (*error != ERROR_FILE_NOT_FOUND && *error != ERROR_PATH_NOT_FOUND))
    return h;
  if (!::CreateDirectoryW(path.c_str(), securityFor(mode)) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = ::GetLastError();
    return Handle();
  }
  return holdFolder(path, Links::kNoFollow, error);
}

// Removes one entry that is not a folder to descend into: a file (read-only ones too) or
// a link, which goes itself.
DWORD removeEntry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  bool folderLike = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  BOOL ok = folderLike ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (ok) return 0;
  DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err;
}

// Removes everything below the folder at `path` and the folder itself; links are removed,
// never followed. Folders go one at a time from a list, so depth costs no stack.
Error removeTree(const std::wstring& top, const std::string& shown) {
  struct Pending {
    std::wstring path;
    bool emptied = false;
  };
  std::vector<Pending> stack{{top}};
  while (!stack.empty()) {
    if (stack.back().emptied) {
      if (DWORD err = removeEntry(stack.back().path, FILE_ATTRIBUTE_DIRECTORY))
        return winError("remove", shown, err);
      stack.pop_back();
      continue;
    }
    stack.back().emptied = true;
    std::wstring folder = stack.back().path;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;
      return winError("open", shown, err);
    }
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + std::wstring(name);
      DWORD attributes = data.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isReparse(attributes)) {
        stack.push_back(Pending{std::move(path)});
      } else if (DWORD err = removeEntry(path, attributes)) {
        ::FindClose(find);
        return winError("remove", shownPath(path), err);
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  return {};
}

Error removeAllAt(const std::wstring& path, const std::string& shown) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return winError("remove", shown, err);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || isReparse(attributes)) {
    if (DWORD err = removeEntry(path, attributes)) return winError("remove", shown, err);
    return {};
  }
  return removeTree(path, shown);
}

Error makeDirsFrom(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::wstring wpath = sysPath(path);
  DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return winError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = parentPath(path);
  if (parent != path && parent != ".") {
    if (Error err = makeDirsFrom(parent, mode)) return err;
  }
  if (!::CreateDirectoryW(wpath.c_str(), securityFor(mode))) {
    DWORD err = ::GetLastError();
    DWORD now = ::GetFileAttributesW(wpath.c_str());
    if (err != ERROR_ALREADY_EXISTS || now == INVALID_FILE_ATTRIBUTES ||
        (now & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return winError("mkdir", path, err);
  }
  return {};
}

// The layout of a reparse point's data for links and junctions (from the system's
// driver headers, which the compiler's headers leave out).
struct ReparseData {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
};
constexpr ULONG kSymlinkRelative = 1;

}  // namespace

// ---- Where the program runs ----

std::optional<std::string> currentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return std::nullopt;
  buf.resize(n);
  return shownPath(buf);
}

bool pathExists(const std::string& path) {
  if (hasNul(path)) return false;
  return ::GetFileAttributesW(sysPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (hasNul(path)) return nulError("mkdir", path);
  return makeDirsFrom(path, mode);
}

// ---- Information ----

Error linkInfo(const std::string& path, FileInfo* info) {
  if (hasNul(path)) return nulError("lstat", path);
  Handle h = openPath(sysPath(path), FILE_READ_ATTRIBUTES, kShareAll, Links::kNoFollow);
  if (!h.ok() || !infoOfHandle(h.get(), info)) return winError("lstat", path, ::GetLastError());
  return {};
}

Error fileInfo(const std::string& path, FileInfo* info) {
  if (hasNul(path)) return nulError("stat", path);
  Handle h = openPath(sysPath(path), FILE_READ_ATTRIBUTES, kShareAll, Links::kFollow);
  if (!h.ok() || !infoOfHandle(h.get(), info)) return winError("stat", path, ::GetLastError());
  return {};
}

Error realPath(const std::string& path, std::string* real) {
  if (hasNul(path)) return nulError("realpath", path);
  Handle h = openPath(sysPath(path), FILE_READ_ATTRIBUTES, kShareAll, Links::kFollow);
  if (!h.ok()) return winError("realpath", path, ::GetLastError());
  std::wstring held = heldPath(h.get());
  if (held.empty()) return winError("realpath", path, ::GetLastError());
  *real = shownPath(held);
  return {};
}

Error readLink(const std::string& path, std::string* target) {
  if (hasNul(path)) return nulError("readlink", path);
  Handle h = openPath(sysPath(path), FILE_READ_ATTRIBUTES, kShareAll, Links::kNoFollow);
  if (!h.ok()) return winError("readlink", path, ::GetLastError());
  std::unique_ptr<char[]> buf(new char[MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.get(),
                         MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr))
    return winError("readlink", path, ::GetLastError());
  const auto* data = reinterpret_cast<const ReparseData*>(buf.get());
  const char* names = buf.get() + sizeof(ReparseData);
  bool relative = false;
  if (data->tag == IO_REPARSE_TAG_SYMLINK) {
    ULONG flags;
    std::memcpy(&flags, names, sizeof flags);
    relative = (flags & kSymlinkRelative) != 0;
    names += sizeof flags;
  } else if (data->tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return Error("readlink " + path + ": not a link");
  }
  std::wstring_view substitute(reinterpret_cast<const wchar_t*>(names + data->substituteOffset),
                               data->substituteLength / sizeof(wchar_t));
  // The system's own form "\??\C:\x" is the same place as "C:\x".
  if (!relative && substitute.starts_with(L"\\??\\")) substitute.remove_prefix(4);
  *target = shownPath(substitute);
  return {};
}

Error readDirEntries(const std::string& path, std::vector<DirEntry>* entries, std::size_t limit) {
  if (hasNul(path)) return nulError("open", path);
  bool tooMany = false;
  DWORD err = 0;
  if (!listFolder(sysPath(path), entries, limit, &tooMany, &err))
    return winError("open", path, err);
  if (tooMany) return Error("read " + path + ": more than " + std::to_string(limit) + " entries");
  return {};
}

// ---- Walking ----

namespace {

// A depth-first walk; each level holds its folder open (so it stays where it is), its
// sorted entries and the place it has reached.
class TreeWalker {
 public:
  explicit TreeWalker(std::string path) : path_(std::move(path)) {}

  void run(Handle root, const std::function<WalkStep(const WalkEntry&)>& visit) {
    if (!enter(std::move(root))) return;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        levels_.pop_back();
        continue;
      }
      const DirEntry& e = level.entries[level.next++];
      path_.resize(level.pathSize);
      if (path_.empty() || !isPathSeparator(path_.back())) path_.push_back(pathSeparator());
      path_.append(e.name);
      WalkStep step = visit(WalkEntry{path_, e.name, e.type, level.dir});
      if (step == WalkStep::kStop) return;
      if (step == WalkStep::kContinue && e.type == FileType::kDirectory) {
        DWORD err = 0;
        Handle child = holdChild(heldPath(DirAccess::handle(*level.dir)), e.name, false, 0, &err);
        // A folder that cannot be read is left out.
        if (child.ok()) enter(std::move(child));
      }
    }
  }

 private:
  struct Level {
    std::shared_ptr<const Dir> dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    std::size_t pathSize = 0;
  };

  bool enter(Handle folder) {
    Level level;
    bool tooMany = false;
    DWORD err = 0;
    if (!listFolder(heldPath(folder.get()), &level.entries, std::numeric_limits<std::size_t>::max(),
                    &tooMany, &err))
      return false;
    auto dir = std::make_shared<Dir>();
    DirAccess::set(dir.get(), std::move(folder));
    level.dir = std::move(dir);
    level.pathSize = path_.size();
    levels_.push_back(std::move(level));
    return true;
  }

  std::string path_;
  std::vector<Level> levels_;
};

}  // namespace

void walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit) {
  if (hasNul(root)) return;
  FileInfo info;
  if (!linkInfo(root, &info).ok()) return;
  std::string path = root;
  std::string name = baseName(root);
  const std::shared_ptr<const Dir> noFolder;
  WalkStep step = visit(WalkEntry{path, name, info.type, noFolder});
  if (step != WalkStep::kContinue || info.type != FileType::kDirectory) return;
  DWORD err = 0;
  Handle folder = holdFolder(sysPath(root), Links::kNoFollow, &err);
  if (!folder.ok()) return;
  TreeWalker(std::move(path)).run(std::move(folder), visit);
}

// ---- Reading ----

namespace {

Error openForReading(const std::string& path, Links links, Handle* h, FileInfo* info) {
  if (hasNul(path)) return nulError("open", path);
  return openRegular(sysPath(path), path, GENERIC_READ, OPEN_EXISTING, links, "read", h, info);
}

}  // namespace

Error readFile(const std::string& path, std::string* content, std::size_t spareCapacity) {
  Handle h;
  FileInfo info;
  if (Error err = openForReading(path, Links::kFollow, &h, &info)) return err;
  return readOpenFile(h.get(), path, info.size, spareCapacity, content);
}

Error readFileHead(const std::string& path, std::size_t limit, std::string* head, uint64_t* total) {
  Handle h;
  FileInfo info;
  if (Error err = openForReading(path, Links::kFollow, &h, &info)) return err;
  return readHead(h.get(), info.size, path, limit, head, total);
}

Error readSmallFile(const std::string& path, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content) {
  Handle h;
  FileInfo info;
  if (Error err = openForReading(path, Links::kNoFollow, &h, &info)) return err;
  return readSmallOpenFile(h.get(), info.size, path, maxBytes, scratch, content);
}

// ---- The program's own files, written whole ----

AtomicFile::~AtomicFile() { drop(); }

void AtomicFile::drop() {
  if (fd_ < 0) return;
  ::CloseHandle(toHandle(fd_));
  ::DeleteFileW(sysPath(tmp_).c_str());
  fd_ = -1;
}

Error AtomicFile::open(const std::string& path, unsigned mode, ExistingMode existing) {
  drop();
  if (hasNul(path)) return nulError("write", path);
  (void)existing;  // a replaced file's access list is taken over by the new file's folder
  path_ = path;
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = path + ".tmp-";
    for (int k = 0; k < 6; ++k) tmp_ += kLetters[random() % (sizeof kLetters - 1)];
    Handle h = openPath(sysPath(tmp_), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                        Links::kNoFollow, CREATE_NEW, securityFor(mode));
    if (h.ok()) {
      fd_ = toInt(h.release());
      return {};
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return winError("open", path, ::GetLastError());
}

// Windows cannot swap two names atomically, so `replace` never keeps a file to take up
// again: a spare is never offered, and nothing is written over in place.
Error AtomicFile::reopen(const std::string& path, const std::string&, const FileInfo&,
                         uint64_t) {
  drop();
  return winError("open", path, ERROR_NOT_SUPPORTED);
}

Error AtomicFile::writeAt(uint64_t, std::string_view) {
  drop();
  return winError("write", path_, ERROR_NOT_SUPPORTED);
}

Error AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return winError("write", path_, ERROR_INVALID_HANDLE);
  if (writeAllTo(toHandle(fd_), data)) return {};
  DWORD err = ::GetLastError();
  drop();
  return winError("write", path_, err);
}

Error AtomicFile::copy(const ReadableFile& from, uint64_t offset, uint64_t length) {
  if (fd_ < 0) return winError("write", path_, ERROR_INVALID_HANDLE);
  HANDLE in = ReadableAccess::handle(from);
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  while (length > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(length, kChunk));
    if (!::ReadFile(in, chunk.get(), want, &n, &at) || n == 0) {
      DWORD err = n == 0 ? ERROR_HANDLE_EOF : ::GetLastError();  // the source got shorter
      drop();
      return winError("write", path_, err);
    }
    if (Error err = write(std::string_view(chunk.get(), n))) return err;
    offset += n;
    length -= n;
  }
  return {};
}

Error AtomicFile::info(FileInfo* info) const {
  if (fd_ < 0 || !infoOfHandle(toHandle(fd_), info))
    return winError("stat", path_, fd_ < 0 ? ERROR_INVALID_HANDLE : ::GetLastError());
  return {};
}

Error AtomicFile::finish() {
  if (fd_ < 0) return winError("write", path_, ERROR_INVALID_HANDLE);
  HANDLE h = toHandle(std::exchange(fd_, -1));
  DWORD err = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (err == 0) return {};
  ::DeleteFileW(sysPath(tmp_).c_str());
  return winError("write", path_, err);
}

namespace {

// Moves the finished temporary file to its name, trying again for a moment while
// something else holds the target open.
DWORD moveIntoPlace(const std::string& tmp, const std::string& path, bool replace) {
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(sysPath(tmp).c_str(), sysPath(path).c_str(), flags)) return 0;
    DWORD err = ::GetLastError();
    bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    if (!busy || attempt + 1 == kReplaceTries) return err;
    ::Sleep(10);
  }
}

}  // namespace

Error AtomicFile::replace(std::string* kept) {
  if (kept != nullptr) kept->clear();
  if (Error err = finish()) return err;
  DWORD err = moveIntoPlace(tmp_, path_, true);
  if (err == 0) return {};
  ::DeleteFileW(sysPath(tmp_).c_str());
  return winError("write", path_, err);
}

Error AtomicFile::create() {
  if (Error err = finish()) return err;
  // Without the replace flag the move fails when the name is taken: no race.
  DWORD err = moveIntoPlace(tmp_, path_, false);
  if (err == 0) return {};
  ::DeleteFileW(sysPath(tmp_).c_str());
  if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
  return winError("create", path_, err);
}


// ---- Changing, by path ----

namespace {

Error writeOpened(Handle h, std::string_view data, const std::string& shown) {
  if (Error err = emptyFile(h.get(), shown)) return err;
  if (!writeAllTo(h.get(), data)) return winError("write", shown, ::GetLastError());
  if (!::CloseHandle(h.release())) return winError("write", shown, ::GetLastError());
  return {};
}

}  // namespace

Error writeRegularFile(const std::string& path, std::string_view data, unsigned mode) {
  if (hasNul(path)) return nulError("open", path);
  Handle h;
  FileInfo info;
  if (Error err = openRegular(sysPath(path), path, GENERIC_WRITE, OPEN_ALWAYS, Links::kFollow,
                              "write", &h, &info, securityFor(mode)))
    return err;
  return writeOpened(std::move(h), data, path);
}

Error renamePath(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return nulError("rename", from + " " + to);
  if (!::MoveFileExW(sysPath(from).c_str(), sysPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return winError("rename", from + " " + to, ::GetLastError());
  return {};
}

Error removeFile(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  std::wstring wpath = sysPath(path);
  DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return winError("remove", path, ::GetLastError());
  BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(wpath.c_str())
                                                         : ::DeleteFileW(wpath.c_str());
  if (!ok) return winError("remove", path, ::GetLastError());
  return {};
}

Error removeAll(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  return removeAllAt(sysPath(path), path);
}

// ---- Beneath a folder held open ----

Dir::~Dir() {
  if (fd_ != -1) ::CloseHandle(toHandle(fd_));
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(toHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Error openDir(const std::string& path, Dir* dir) {
  if (hasNul(path)) return nulError("open", path);
  DWORD err = 0;
  Handle h = holdFolder(sysPath(path), Links::kFollow, &err);
  if (!h.ok()) return winError("open", path, err);
  DirAccess::set(dir, std::move(h));
  return {};
}

Error openDirBeneath(const Dir& root, const std::string& rel, bool create, unsigned mode,
                     const std::string& shown, Dir* out) {
  if (hasNul(rel)) return nulError("open", shown);
  std::wstring path = heldPath(DirAccess::handle(root));
  DWORD err = 0;
  Handle cur = holdFolder(path, Links::kNoFollow, &err);
  std::size_t start = 0;
  while (cur.ok() && start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string::npos) end = rel.size();
    std::string_view element = std::string_view(rel).substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return winError(create ? "mkdir" : "open", shown, ERROR_NOT_SAME_DEVICE);
    // The folder above stays held until the one below is open.
    Handle next = holdChild(path, element, create, mode, &err);
    if (!next.ok()) break;
    path = heldPath(next.get());
    cur = std::move(next);
  }
  if (!cur.ok() || err != 0) return winError(create ? "mkdir" : "open", shown, err);
  DirAccess::set(out, std::move(cur));
  return {};
}

namespace {

Error openRegularAt(const At& at, DWORD access, DWORD disposition, const char* op,
                    unsigned mode, Handle* h, FileInfo* info) {
  if (hasNul(at.name)) return nulError("open", at.shown);
  return openRegular(childPath(at), at.shown, access, disposition, Links::kNoFollow, op, h, info,
                     disposition == OPEN_EXISTING ? nullptr : securityFor(mode));
}

}  // namespace

Error readFileHead(const At& at, std::size_t limit, std::string* head, uint64_t* total) {
  Handle h;
  FileInfo info;
  if (Error err = openRegularAt(at, GENERIC_READ, OPEN_EXISTING, "read", 0, &h, &info)) return err;
  return readHead(h.get(), info.size, at.shown, limit, head, total);
}

Error readSmallFile(const At& at, std::size_t maxBytes, std::string* scratch,
                    std::string_view* content) {
  Handle h;
  FileInfo info;
  if (Error err = openRegularAt(at, GENERIC_READ, OPEN_EXISTING, "read", 0, &h, &info)) return err;
  return readSmallOpenFile(h.get(), info.size, at.shown, maxBytes, scratch, content);
}

ReadableFile::~ReadableFile() {
  if (fd_ != -1) ::CloseHandle(toHandle(fd_));
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(toHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
  }
  return *this;
}

Error openReadable(const std::string& path, ReadableFile* file) {
  Handle h;
  FileInfo info;
  if (Error err = openForReading(path, Links::kNoFollow, &h, &info)) return err;
  ReadableAccess::set(file, std::move(h), info);
  return {};
}

Error readFileUpTo(const At& at, std::size_t maxBytes, std::string* content) {
  Handle h;
  FileInfo info;
  if (Error err = openRegularAt(at, GENERIC_READ, OPEN_EXISTING, "read", 0, &h, &info)) return err;
  auto tooLarge = [&] {
    return Error("read " + at.shown + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (info.size > maxBytes) return tooLarge();
  uint64_t total = 0;
  if (Error err = readHead(h.get(), info.size, at.shown, maxBytes, content, &total)) return err;
  if (total > maxBytes) return tooLarge();
  return {};
}

Error readDirEntries(const At& at, std::vector<DirEntry>* entries) {
  if (hasNul(at.name)) return nulError("open", at.shown);
  std::wstring path = childPath(at);
  DWORD err = 0;
  Handle held = holdFolder(path, Links::kNoFollow, &err);
  bool tooMany = false;
  if (!held.ok() || !listFolder(path, entries, std::numeric_limits<std::size_t>::max(), &tooMany, &err))
    return winError("open", at.shown, err);
  return {};
}

Error makeDir(const At& at, unsigned mode) {
  if (hasNul(at.name)) return nulError("mkdir", at.shown);
  std::wstring path = childPath(at);
  if (::CreateDirectoryW(path.c_str(), securityFor(mode))) return {};
  DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return winError("mkdir", at.shown, err);
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return winError("mkdir", at.shown, err);
  if (isReparse(attributes)) {
    // A link to a folder is a folder already there; a dangling one is in the way.
    DWORD target = 0;
    Handle h = holdFolder(path, Links::kFollow, &target);
    if (h.ok()) return {};
    return winError("mkdir", at.shown, ERROR_FILE_EXISTS);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  return winError("mkdir", at.shown, ERROR_DIRECTORY);
}

Error writeRegularFile(const At& at, std::string_view data, unsigned mode) {
  Handle h;
  FileInfo info;
  if (Error err = openRegularAt(at, GENERIC_WRITE, OPEN_ALWAYS, "write", mode, &h, &info))
    return err;
  return writeOpened(std::move(h), data, at.shown);
}

Error linkInfo(const At& at, FileInfo* info) {
  if (hasNul(at.name)) return nulError("stat", at.shown);
  Handle h = openPath(childPath(at), FILE_READ_ATTRIBUTES, kShareAll, Links::kNoFollow);
  if (!h.ok() || !infoOfHandle(h.get(), info)) return winError("stat", at.shown, ::GetLastError());
  return {};
}

Error dirInfo(const Dir& dir, FileInfo* info) {
  if (!infoOfHandle(DirAccess::handle(dir), info))
    return winError("stat", "an open folder", ::GetLastError());
  return {};
}

Error copyRegularFile(const At& from, const At& to) {
  Handle in;
  FileInfo inInfo;
  if (Error err = openRegularAt(from, GENERIC_READ, OPEN_EXISTING, "read", 0, &in, &inInfo))
    return err;
  Handle out;
  FileInfo outInfo;
  if (Error err = openRegularAt(to, GENERIC_WRITE, OPEN_ALWAYS, "write", 0644, &out, &outInfo))
    return err;
  // A file copied onto itself (or onto a hard link of it) already holds its content.
  if (inInfo.id == outInfo.id) return {};
  if (Error err = emptyFile(out.get(), to.shown)) return err;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), buf.get(), kChunk, &n, nullptr))
      return winError("read", from.shown, ::GetLastError());
    if (n == 0) break;
    if (!writeAllTo(out.get(), std::string_view(buf.get(), n)))
      return winError("write", to.shown, ::GetLastError());
  }
  if (!::CloseHandle(out.release())) return winError("write", to.shown, ::GetLastError());
  return {};
}

Error renamePath(const At& from, const At& to) {
  std::string both = from.shown + " " + to.shown;
  if (hasNul(from.name) || hasNul(to.name)) return nulError("rename", both);
  if (!::MoveFileExW(childPath(from).c_str(), childPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return winError("rename", both, ::GetLastError());
  return {};
}

Error removeAll(const At& at) {
  if (hasNul(at.name)) return nulError("remove", at.shown);
  return removeAllAt(childPath(at), at.shown);
}

DirCursor::DirCursor(Dir top) : cur_(std::move(top)) {
  FileInfo info;
  (void)dirInfo(cur_, &info);
  ids_.push_back(info.id);
}

Error DirCursor::hold(Dir dir, const std::string& shown) {
  FileInfo info;
  if (Error err = dirInfo(dir, &info)) return winError("stat", shown, ::GetLastError());
  cur_ = std::move(dir);
  ids_.push_back(info.id);
  return {};
}

Error DirCursor::down(const std::string& name, bool create, unsigned mode,
                      const std::string& shown) {
  if (hasNul(name)) return nulError("open", shown);
  std::wstring here = heldPath(DirAccess::handle(cur_));
  DWORD err = 0;
  // The folder itself is entered as a jump, as a second handle on it.
  if (name == ".") {
    Handle same = holdFolder(here, Links::kNoFollow, &err);
    if (!same.ok()) return winError("open", shown, err);
    Dir folder;
    DirAccess::set(&folder, std::move(same));
    return jump(std::move(folder), shown);
  }
  Handle h = holdChild(here, name, create, mode, &err);
  if (!h.ok()) return winError(create ? "mkdir" : "open", shown, err);
  Dir child;
  DirAccess::set(&child, std::move(h));
  // The folder above is kept, not let go: that is what keeps the path to this one fixed.
  Dir parent = std::exchange(cur_, Dir());
  if (Error e = hold(std::move(child), shown)) {
    cur_ = std::move(parent);
    return e;
  }
  left_.emplace_back(std::move(parent));
  return {};
}

Error DirCursor::up(const std::string& shown) {
  if (left_.empty()) return Error("up " + elidedPath(shown) + ": the walk is at its top");
  // Every level keeps the folder it left, so going up never looks a folder up again.
  cur_ = std::move(*left_.back());
  left_.pop_back();
  ids_.pop_back();
  return {};
}

// ---- Locks ----

void FileLock::release() {
  if (fd_ == -1) return;
  // Marked for removal while still held: a locker that opens it meanwhile is refused and
  // starts over, and one already waiting on it finds its name gone once it gets the lock.
  ::DeleteFileW(sysPath(path_).c_str());
  ::CloseHandle(toHandle(fd_));
  fd_ = -1;
  path_.clear();
}

namespace {

// Whether the open file is still the one the path names.
bool stillNamed(HANDLE h, const std::string& path) {
  FileInfo open, named;
  return infoOfHandle(h, &open) && linkInfo(path, &named).ok() && open.id == named.id;
}

}  // namespace

Error lockFile(const std::string& path, unsigned mode, LockWait wait, FileLock* lock) {
  lock->release();
  if (hasNul(path)) return nulError("lock", path);
  for (int round = 0; round < kLockRounds; ++round) {
    Handle h = openPath(sysPath(path), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                        Links::kNoFollow, OPEN_ALWAYS, securityFor(mode));
    if (!h.ok()) {
      DWORD err = ::GetLastError();
      // The file is on its way out: its holder let go a moment ago.
      if (err == ERROR_ACCESS_DENIED || err == ERROR_DELETE_PENDING) {
        ::Sleep(5);
        continue;
      }
      return winError("open", path, err);
    }
    OVERLAPPED whole{};
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == LockWait::kTry ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!::LockFileEx(h.get(), flags, 0, 1, 0, &whole)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return {};
      return winError("lock", path, err);
    }
    if (stillNamed(h.get(), path)) {
      lock->fd_ = toInt(h.release());
      lock->path_ = path;
      return {};
    }
  }
  return Error("lock " + path + ": the lock file keeps being replaced");
}

}  // namespace ostrel::platform

// Session files: the compact JSON form, RFC 3339 times, and the store in the data folder.
#include "state/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "state/config.h"
#include "state/json.h"

namespace ostrel {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil civilFromSeconds(int64_t localSeconds) {
  int64_t days = localSeconds / kSecondsPerDay;
  int64_t rem = localSeconds % kSecondsPerDay;
  if (rem < 0) rem += kSecondsPerDay, --days;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

Civil localCivil(const Time& t) { return civilFromSeconds(t.unixSeconds + t.offsetSeconds); }

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned* value) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *value = v;
  return true;
}

bool validIdentifier(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (idHoldsSeparator(id)) return false;
  return !(id.size() >= 2 && id[1] == ':');
}

Error typeError(std::string_view key) {
  return Error(fmt::format("invalid session file: wrong type for \"{}\"", key));
}

// What a decode keeps of the messages: everything, or (for a listing) their number, each
// message still checked.
enum class Keep { kAll, kCount };

// Reads a text member; null leaves it empty. Without `out`, the member is only checked.
bool readText(simdjson::dom::element value, std::string* out) {
  if (value.is_null()) return true;
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  if (out != nullptr) out->assign(text);
  return true;
}

bool readInt(simdjson::dom::element value, int64_t* out) {
  if (value.is_null()) return true;
  return value.get_int64().get(*out) == simdjson::SUCCESS;
}

bool readTime(simdjson::dom::element value, Time* out) {
  if (value.is_null()) return true;
  std::string_view text;
  return value.get_string().get(text) == simdjson::SUCCESS && parseRFC3339(text, out);
}

bool readMsg(simdjson::dom::element value, Msg* msg, Keep keep) {
  if (value.is_null()) return true;
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto field : object) {
    if (keyMatches(field.key, "role")) {
      if (!readText(field.value, &msg->Role)) return false;
    } else if (keyMatches(field.key, "content")) {
      if (!readText(field.value, keep == Keep::kAll ? &msg->Content : nullptr)) return false;
    }
  }
  return true;
}

bool readMsgs(simdjson::dom::element value, std::vector<Msg>* msgs, Keep keep) {
  msgs->clear();
  if (value.is_null()) return true;
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  msgs->reserve(array.size());
  for (auto element : array) {
    if (!readMsg(element, &msgs->emplace_back(), keep)) return false;
  }
  return true;
}

bool readSessionMember(std::string_view key, simdjson::dom::element value, Session* s, Keep keep) {
  if (keyMatches(key, "id")) return readText(value, &s->ID);
  if (keyMatches(key, "chat_id")) return readText(value, &s->ChatID);
  if (keyMatches(key, "workspace")) return readText(value, &s->Workspace);
  if (keyMatches(key, "title")) return readText(value, &s->Title);
  if (keyMatches(key, "created")) return readTime(value, &s->Created);
  if (keyMatches(key, "updated")) return readTime(value, &s->Updated);
  if (keyMatches(key, "msgs")) return readMsgs(value, &s->Msgs, keep);
  if (keyMatches(key, "in_tok")) return readInt(value, &s->InTok);
  if (keyMatches(key, "out_tok")) return readInt(value, &s->OutTok);
  return true;
}

Error decodeRoot(simdjson::dom::element root, Session* s, Keep keep = Keep::kAll) {
  simdjson::dom::object object;
  if (root.is_null()) {
    *s = Session{};
    return {};
  }
  if (root.get_object().get(object) != simdjson::SUCCESS) return typeError("");
  Session loaded;
  for (auto field : object) {
    if (!readSessionMember(field.key, field.value, &loaded, keep)) return typeError(field.key);
  }
  *s = std::move(loaded);
  return {};
}

// Reads a session file whole. A save puts each version in place in one step, but may later
// write into a version it swapped out, which a slow reader could still be reading; so
// while the file under the name has changed during the read, it is read again.
Error readSessionFile(const std::string& path, std::string* bytes) {
  constexpr int kReads = 3;
  for (int read = 1;; ++read) {
    platform::FileInfo before;
    platform::FileInfo after;
    bool known = platform::fileInfo(path, &before).ok();
    if (Error err = platform::readFile(path, bytes, simdjson::SIMDJSON_PADDING)) return err;
    if (!known || read == kReads ||
        (platform::fileInfo(path, &after).ok() && platform::sameVersion(before, after)))
      return {};
  }
}

Error loadSessionWith(simdjson::dom::parser& parser, const std::string& dataRoot,
                      const std::string& id, Session* s, Keep keep = Keep::kAll) {
  if (!validIdentifier(id)) return Error::notFound("file does not exist");
  std::string bytes;
  if (Error err = readSessionFile(sessPath(dataRoot, id), &bytes)) return err;
  simdjson::dom::element root;
  if (Error err = parsePaddedJson(parser, bytes, &root)) return err;
  if (Error err = decodeRoot(root, s, keep)) return err;
  s->stored = true;
  return {};
}

// The "sessions" folder, present after every call when it can be made.
std::string sessionsDir(const std::string& dataRoot) {
  return joinPath(dataDir(dataRoot), "sessions");
}

enum class LockResult { kHeld, kBusy, kUnavailable };

// Takes the lock of session s->ID without waiting and keeps it in s->lock.
LockResult lockSession(const std::string& dataRoot, Session* s) {
  if (!validIdentifier(s->ID)) return LockResult::kUnavailable;
  auto lock = std::make_shared<platform::FileLock>();
  std::string path = joinPath(sessionsDir(dataRoot), s->ID + ".lock");
  if (platform::lockFile(path, kPrivateFileMode, platform::LockWait::kTry, lock.get()))
    return LockResult::kUnavailable;
  if (!lock->held()) return LockResult::kBusy;
  s->lock = std::move(lock);
  return LockResult::kHeld;
}

}  // namespace

Time Time::now() {
  platform::LocalNow now = platform::nowLocal();
  Time t;
  t.unixSeconds = now.unixSeconds;
  t.nanos = now.nanos;
  t.offsetSeconds = now.offsetSeconds;
  return t;
}

std::string formatRFC3339(const Time& t) {
  Civil c = localCivil(t);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string fraction = fmt::format("{:09}", t.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.' + fraction;
  }
  if (t.offsetSeconds == 0) {
    text += 'Z';
  } else {
    int32_t minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    text +=
        fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return text;
}

bool parseRFC3339(std::string_view s, Time* t) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
      !digits(s, 17, 2, &second))
    return false;
  static constexpr unsigned kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return false;
  std::size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos += (s[i] - '0') * scale, scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    unsigned oh, om;
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, &oh) ||
        s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return false;
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  }
  if (i != s.size()) return false;
  int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  t->unixSeconds = local - offset;
  t->nanos = nanos;
  t->offsetSeconds = offset;
  return true;
}

std::string formatShortDate(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = localCivil(t);
  return fmt::format("{} {:02} {:02}:{:02}", kMonths[c.month - 1], c.day, c.hour, c.minute);
}

std::string sessionIDFor(const Time& t) {
  Civil c = localCivil(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

bool idHoldsSeparator(std::string_view id) {
  return id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

std::string sessPath(const std::string& dataRoot, const std::string& id) {
  return joinPath(sessionsDir(dataRoot), id + ".json");
}

void writeMsg(JsonWriter& w, const Msg& m) {
  w.beginObject();
  w.key("role");
  w.string(m.Role);
  w.key("content");
  w.string(m.Content);
  w.endObject();
}

void writeMsgs(JsonWriter& w, const std::vector<Msg>& msgs) {
  w.beginArray();
  for (const auto& m : msgs) writeMsg(w, m);
  w.endArray();
}

namespace {

// Where the value of "updated" lies in an encoded session's head.
struct UpdatedSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Everything before the first message, ending in "\"msgs\":[".
std::string encodeHead(const Session& s, UpdatedSpan* updated) {
  std::string text;
  JsonWriter w(&text);
  w.beginObject();
  w.key("id");
  w.string(s.ID);
  if (!s.ChatID.empty()) {
    w.key("chat_id");
    w.string(s.ChatID);
  }
  w.key("workspace");
  w.string(s.Workspace);
  w.key("title");
  w.string(s.Title);
  w.key("created");
  w.string(formatRFC3339(s.Created));
  w.key("updated");
  updated->begin = text.size();
  w.string(formatRFC3339(s.Updated));
  updated->end = text.size();
  w.key("msgs");
  w.beginArray();
  return text;
}

// Everything after the last message.
std::string encodeTail(const Session& s) {
  return fmt::format("],\"in_tok\":{},\"out_tok\":{}}}", s.InTok, s.OutTok);
}

// A message as it stands in the array, with the comma before it unless it is the first.
void appendMsg(std::string* out, const Msg& m, bool first) {
  if (!first) out->push_back(',');
  JsonWriter w(out);
  writeMsg(w, m);
}

}  // namespace

std::string encodeSession(const Session& s) {
  std::size_t size = 256 + s.Title.size() + s.Workspace.size();
  for (const auto& m : s.Msgs) size += m.Content.size() + 32;
  std::string text;
  text.reserve(size + size / 4);
  UpdatedSpan updated;
  text += encodeHead(s, &updated);
  for (std::size_t i = 0; i < s.Msgs.size(); ++i) appendMsg(&text, s.Msgs[i], i == 0);
  text += encodeTail(s);
  return text;
}

Error decodeSession(std::string_view bytes, Session* s) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (Error err = parseJson(parser, bytes, &root)) return err;
  return decodeRoot(root, s);
}

bool claimSessionID(const std::string& dataRoot, Session* s) {
  s->lock.reset();
  if (lockSession(dataRoot, s) == LockResult::kBusy) return false;
  // Checked while holding the lock: an instance that saves this identifier holds it too.
  if (!platform::pathExists(sessPath(dataRoot, s->ID))) return true;
  s->lock.reset();
  return false;
}

bool holdSession(const std::string& dataRoot, Session* s) {
  // A second lock of this process's own would count as another instance's.
  if (s->lock && s->lock->held()) return true;
  return lockSession(dataRoot, s) != LockResult::kBusy;
}

struct SpareFile {
  explicit SpareFile(std::string at) : path(std::move(at)) {}
  SpareFile(const SpareFile&) = delete;
  SpareFile& operator=(const SpareFile&) = delete;
  ~SpareFile();

  std::string path;
  SavedFile saved;  // what it holds
};

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;
// A version of the file smaller than this is not kept for the next save: writing it whole
// costs about what keeping it does (a sync of the folder with every save).
constexpr uint64_t kSpareMinBytes = 1 << 20;

std::size_t digestOf(const Msg& m) {
  std::hash<std::string_view> hash;
  return hash(m.Role) * 31 + hash(m.Content);
}

// A digest of the session's file apart from its messages and its "updated" time.
std::size_t frameDigest(std::string_view head, const UpdatedSpan& updated, std::string_view tail) {
  std::hash<std::string_view> hash;
  return (hash(head.substr(0, updated.begin)) * 31 + hash(head.substr(updated.end))) * 31 +
         hash(tail);
}

// How many of the session's first messages a file that `saved` describes holds as they
// are now: none when any of them changed since.
std::size_t heldMessages(const Session& s, const SavedFile& saved) {
  std::size_t count = saved.sizes.size();
  if (count == 0 || count > s.Msgs.size()) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (s.Msgs[i].Content.size() != saved.sizes[i]) return 0;
  }
  if (digestOf(s.Msgs[count - 1]) != saved.lastDigest) return 0;
  return count;
}

// How many of the session's first messages the file at `path` holds as this process
// wrote them, the file then open in `*old`; none when it cannot tell.
std::size_t reusableMessages(const Session& s, const std::string& path,
                             platform::ReadableFile* old) {
  if (!s.stored || !s.saved) return 0;
  std::size_t count = heldMessages(s, *s.saved);
  if (count == 0 || !platform::openReadable(path, old).ok()) return 0;
  return platform::sameVersion(old->info(), s.saved->file) ? count : 0;
}

// Opens the file the save writes: the spare where it is still as it was kept, else a new
// temporary file. Returns how many of the session's first messages the spare keeps in
// place, which it can only where its head is as long as the new one; the rest of it is
// cut off.
std::size_t openForSave(Session* s, const std::string& path, std::size_t headSize,
                        platform::AtomicFile* file, Error* err) {
  if (s->spare) {
    const SavedFile& spare = s->spare->saved;
    std::size_t held = spare.msgsBegin == headSize ? heldMessages(*s, spare) : 0;
    if (file->reopen(path, s->spare->path, spare.file, held > 0 ? spare.msgsEnd : 0).ok())
      return held;
    s->spare.reset();
  }
  *err = file->open(path, kPrivateFileMode,
                    s->stored ? platform::ExistingMode::kKeep : platform::ExistingMode::kReplace);
  return 0;
}

// Writes the session's file: the head, then the messages after the `held` ones the file
// keeps in place, those the old file holds (`reused` in all) copied from it, the others
// encoded a piece at a time, and the tail; `*saved` then describes it. The messages both
// files hold are the same bytes in each, so the old file's copy starts as far into its
// messages as the kept ones reach.
Error writeSessionFile(const Session& s, const std::string& head, const std::string& tail,
                       const platform::ReadableFile& old, std::size_t reused, std::size_t held,
                       platform::AtomicFile* file, SavedFile* saved) {
  uint64_t end = head.size();
  if (held > 0) {
    end = s.spare->saved.msgsEnd;
    saved->sizes = s.spare->saved.sizes;
    if (Error err = file->writeAt(0, head)) return err;
  } else if (Error err = file->write(head)) {
    return err;
  }
  std::size_t inFile = held;
  if (reused > held) {
    uint64_t from = s.saved->msgsBegin + (end - head.size());
    uint64_t length = s.saved->msgsEnd - from;
    if (Error err = file->copy(old, from, length)) return err;
    end += length;
    saved->sizes = s.saved->sizes;
    inFile = reused;
  }
  std::string piece;
  for (std::size_t i = inFile; i < s.Msgs.size(); ++i) {
    appendMsg(&piece, s.Msgs[i], i == 0);
    saved->sizes.push_back(s.Msgs[i].Content.size());
    if (piece.size() < kPieceBytes && i + 1 < s.Msgs.size()) continue;
    if (Error err = file->write(piece)) return err;
    end += piece.size();
    piece.clear();
  }
  saved->msgsBegin = head.size();
  saved->msgsEnd = end;
  if (Error err = file->write(tail)) return err;
  return file->info(&saved->file);
}

// After a replacement that kept the file it swapped out: that file becomes the spare when
// it is the one this process last wrote, and is removed otherwise. Another instance's
// start-up sweep may remove a spare that has waited for minutes; the next save then finds
// it gone and writes a new file whole.
void keepSwappedOut(Session* s, const std::string& kept) {
  platform::FileInfo info;
  if (kept.empty() || !s->saved || !platform::linkInfo(kept, &info).ok() ||
      !platform::sameVersion(info, s->saved->file)) {
    // One that cannot be removed now goes with the start-up sweep.
    if (!kept.empty()) (void)platform::removeFile(kept);
    s->spare.reset();
    return;
  }
  // A spare already held is the file just swapped out again, under the same name.
  if (!s->spare) s->spare = std::make_shared<SpareFile>(kept);
  s->spare->saved = *s->saved;
}

// The time a save records: now, with a last digit of the nanoseconds that is not zero, so
// that its text always has all nine digits of the fraction and the file's head keeps its
// length from one save to the next, as keeping the spare's messages in place needs.
Time saveTime() {
  Time t = Time::now();
  if (t.nanos % 10 == 0) t.nanos += 1;
  return t;
}

}  // namespace

// A spare that cannot be removed now goes with the start-up sweep.
SpareFile::~SpareFile() { (void)platform::removeFile(path); }

Error saveSession(const std::string& dataRoot, Session* s) {
  Time previous = std::exchange(s->Updated, saveTime());
  std::string path = sessPath(dataRoot, s->ID);
  UpdatedSpan updated;
  std::string head = encodeHead(*s, &updated);
  std::string tail = encodeTail(*s);
  std::size_t frame = frameDigest(head, updated, tail);
  platform::ReadableFile old;
  std::size_t reused = reusableMessages(*s, path, &old);
  // Nothing new since this process last wrote the file.
  if (s->stored && s->saved && s->saved->sizes.size() == s->Msgs.size() &&
      reused == s->Msgs.size() && s->saved->frameDigest == frame) {
    s->Updated = previous;
    return {};
  }
  platform::AtomicFile file;
  Error err;
  std::size_t held = openForSave(s, path, head.size(), &file, &err);
  SavedFile saved;
  if (!err) err = writeSessionFile(*s, head, tail, old, reused, held, &file, &saved);
  // The old file is let go before it is replaced: Windows refuses to replace a file that
  // is held open.
  old = platform::ReadableFile();
  std::string kept;
  const bool keepReplaced = s->saved && s->saved->file.size >= kSpareMinBytes;
  if (!err) err = s->stored ? file.replace(keepReplaced ? &kept : nullptr) : file.create();
  if (err && s->spare) {
    // Whatever went wrong with the spare (another instance's sweep may have removed it
    // just now), a new file written whole can still make the save.
    s->spare.reset();
    return saveSession(dataRoot, s);
  }
  if (err) return err;
  keepSwappedOut(s, kept);
  saved.lastDigest = s->Msgs.empty() ? 0 : digestOf(s->Msgs.back());
  saved.frameDigest = frame;
  s->saved = std::move(saved);
  s->stored = true;
  return {};
}

Error loadSession(const std::string& dataRoot, const std::string& id, Session* s) {
  simdjson::dom::parser parser;
  return loadSessionWith(parser, dataRoot, id, s);
}

std::vector<Session> listSessions(const std::string& dataRoot) {
  std::vector<platform::DirEntry> entries;
  if (!platform::readDirEntries(sessionsDir(dataRoot), &entries).ok()) return {};
  constexpr std::string_view kSuffix = ".json";
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    if (name.size() >= kSuffix.size() && name.ends_with(kSuffix))
      ids.push_back(name.substr(0, name.size() - kSuffix.size()));
  }
  // The files are shared out among the cores, each with a parser that keeps its buffers
  // warm from file to file.
  std::vector<std::optional<Session>> loaded(ids.size());
  auto loadEvery = [&](std::size_t first, std::size_t step) {
    simdjson::dom::parser parser;
    for (std::size_t i = first; i < ids.size(); i += step) {
      Session s;
      if (loadSessionWith(parser, dataRoot, ids[i], &s, Keep::kCount).ok())
        loaded[i] = std::move(s);
    }
  };
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  threads = std::min(threads, std::max<std::size_t>(ids.size(), 1));
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(loadEvery, t, threads);
  loadEvery(0, threads);
  for (std::thread& helper : helpers) helper.join();
  std::vector<Session> sessions;
  for (auto& s : loaded) {
    if (s) sessions.push_back(std::move(*s));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return b.Updated < a.Updated; });
  return sessions;
}

}  // namespace ostrel

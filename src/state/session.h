// Sessions: one conversation each, stored as one compact JSON file in the data folder's
// "sessions" folder. Instances of the program that share the folder mark the sessions they
// have open with lock files "<id>.lock" beside the session files: a new session's
// identifier is claimed that way, and a session opened again tells whether another
// instance has it open. Called on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "state/json.h"

namespace ostrel {

struct Msg {
  std::string Role;  // "user" or "assistant"
  std::string Content;
};

// A point in time with the zone offset it was taken in, kept when read back.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  static Time now();
  bool operator<(const Time& o) const {
    return unixSeconds != o.unixSeconds ? unixSeconds < o.unixSeconds : nanos < o.nanos;
  }
};

// RFC 3339 with the fraction's trailing zeros dropped: "2025-03-14T09:26:53.5897932+01:00".
std::string formatRFC3339(const Time& t);
bool parseRFC3339(std::string_view text, Time* t);

// "Mar 14 09:27", in the offset stored with the time.
std::string formatShortDate(const Time& t);

// The session identifier for a creation time: "20250314-092653", in the time's offset.
std::string sessionIDFor(const Time& t);

// What a save of this process wrote to a session's file: enough to tell that the file is
// still the one written, and that the messages it holds have not changed since (messages
// are only ever added at the end or the last one taken away), so that the next save takes
// their bytes from the file instead of encoding them again, and a save with nothing new
// is skipped.
struct SavedFile {
  platform::FileInfo file;         // the file as written: identity, size, time
  uint64_t msgsBegin = 0;          // where the first message starts in it
  uint64_t msgsEnd = 0;            // where the last one ends
  std::vector<std::size_t> sizes;  // the size of each message's content
  std::size_t lastDigest = 0;      // a digest of the last message
  std::size_t frameDigest = 0;     // a digest of the rest, the "updated" time left out
};

// The session's file as it stood before the last save, kept under a temporary name so that
// the next save brings it up to date in place: only what is new is written, and no file of
// the session's size is copied or freed. Defined with the save.
struct SpareFile;

struct Session {
  std::string ID;      // local creation time, YYYYMMDD-HHMMSS; also the file name
  std::string ChatID;  // the service's chat record, decimal; empty until created
  std::string Workspace;
  std::string Title;
  Time Created;
  Time Updated;  // zero until the first save
  std::vector<Msg> Msgs;
  int64_t InTok = 0;
  int64_t OutTok = 0;

  // Not in the file. Whether the session's file exists, read or written by this process:
  // until it does, a save must not replace a file of the same name another process made.
  bool stored = false;
  // What this process last wrote to the file; see SavedFile.
  std::optional<SavedFile> saved;
  // The file the last save replaced, where the system could keep it. Copies share it; it
  // is removed with the last of them.
  std::shared_ptr<SpareFile> spare;
  // This process's lock on the identifier, while it has the session open. Copies share it;
  // it is let go, and its lock file removed, with the last of them.
  std::shared_ptr<platform::FileLock> lock;
};

// Writes a message as a JSON object {"role", "content"}, and a list of them as an array.
void writeMsg(JsonWriter& w, const Msg& m);
void writeMsgs(JsonWriter& w, const std::vector<Msg>& msgs);

// Whether the identifier holds "/", "\\" or a NUL byte, any of which would make its file
// name lead elsewhere.
bool idHoldsSeparator(std::string_view id);

// The path of the session file for an identifier in the data folder `dataRoot`; the
// "sessions" folder exists afterwards.
std::string sessPath(const std::string& dataRoot, const std::string& id);

// The whole file's text.
std::string encodeSession(const Session& s);
Error decodeSession(std::string_view bytes, Session* s);

// Claims s->ID for a new session: takes its lock without waiting and makes sure no session
// file of that identifier exists. False when another instance has the identifier or its
// file exists (the caller tries the next second). Where no lock file can be made, the
// file alone decides.
bool claimSessionID(const std::string& dataRoot, Session* s);

// Takes the lock of a session read from its file, as opening it again does. False when
// another instance has it open: the session is then open twice and the later save wins.
// True also where no lock file can be made, since nothing can be told then.
bool holdSession(const std::string& dataRoot, Session* s);

// Sets Updated to now and writes the file: a new version takes the file's name in one
// step, so whoever opens the file finds one whole version. A session not yet stored never
// replaces an existing file: that save fails instead. The caller reports a failure.
Error saveSession(const std::string& dataRoot, Session* s);

// Reads a session. Identifiers that could name anything but a plain file in the sessions
// folder ("..", "a/b", "a\\b", "C:x") are refused as not existing.
Error loadSession(const std::string& dataRoot, const std::string& id, Session* s);

// Every session that can be loaded, latest Updated first (sessions updated at the same
// moment in the order of their identifiers). Each file is read and checked whole, but of
// the messages only their number is kept: each Msg in Msgs is empty.
std::vector<Session> listSessions(const std::string& dataRoot);

}  // namespace ostrel

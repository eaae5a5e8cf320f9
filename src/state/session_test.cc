/*
 * Tests the session store from the bottom up. Times must keep their zone offset through an RFC
 * 3339 round trip, and the short date and identifier are drawn in that offset. Sessions must
 * encode to compact JSON and decode leniently but with types checked. Saving, loading, listing,
 * claiming and holding are then tested on disk. Each store test runs in its own TempHome, and
 * sample() fixes every time and text, so expected bytes can be written out and disk contents
 * compared with encodeSession of the same session.
 */
#include "state/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "platform/files.h"
#include "state/config.h"
#include "support/test_env.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempHome;
using testing::writeFile;

// The offset is seconds east of UTC: 3600 gives +01:00 and -19800 gives -05:30.
Time at(int64_t unixSeconds, int32_t nanos, int32_t offset) {
  Time t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

TEST(Time, RFC3339FormsAndRoundTrip) {
  struct Case {
    Time t;
    const char* text;
  };
  // 2025-03-14T08:26:53Z is 1741940813.
  const Case kCases[] = {
      {at(1741940813, 589793200, 3600), "2025-03-14T09:26:53.5897932+01:00"},
      {at(1741940813, 0, 0), "2025-03-14T08:26:53Z"},
      {at(1741940813, 1, -19800), "2025-03-14T02:56:53.000000001-05:30"},
      {at(1741940813, 500000000, 0), "2025-03-14T08:26:53.5Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(951782400, 0, 0), "2000-02-29T00:00:00Z"},
  };
  // Each case is checked both ways. The text must come out exactly: 589793200 nanoseconds print as
  // .5897932, and 1 nanosecond prints as nine digits. Parsing back must restore the offset as well
  // as the instant, so "02:56:53-05:30" still gives 1741940813.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    Time back;
    ASSERT_TRUE(parseRFC3339(c.text, &back));
    EXPECT_EQ(back.unixSeconds, c.t.unixSeconds);
    EXPECT_EQ(back.nanos, c.t.nanos);
    EXPECT_EQ(back.offsetSeconds, c.t.offsetSeconds);
  }
  EXPECT_TRUE(Time{}.isZero());
}

TEST(Time, RefusesWhatIsNotRFC3339) {
  // Refused: a bare date, a space for T, no zone, month 13, 29 February of 2025, hour 24, a dot
  // with no digits, an offset without its colon, and text after the zone.
  for (const char* bad :
       {"", "2025-03-14", "2025-03-14 08:26:53Z", "2025-03-14T08:26:53", "2025-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-03-14T24:00:00Z", "2025-03-14T08:26:53.Z",
        "2025-03-14T08:26:53+0100", "yesterday", "2025-03-14T08:26:53Zjunk"}) {
    SCOPED_TRACE(bad);
    Time t;
    EXPECT_FALSE(parseRFC3339(bad, &t));
  }
}

TEST(Time, ShortDateAndIdentifierUseTheStoredOffset) {
  // 08:26:53Z at +3600 is 09:26:53, and the minute is cut, not rounded. At -36000 the same instant
  // falls on the day before, at 22:26.
  Time t = at(1741940813, 0, 3600);  // 09:26:53 at +01:00
  EXPECT_EQ(formatShortDate(t), "Mar 14 09:26");
  EXPECT_EQ(sessionIDFor(t), "20250314-092653");
  EXPECT_EQ(formatShortDate(at(1741940813, 0, -36000)), "Mar 13 22:26");
}

Session sample() {
  Session s;
  s.ID = "20250314-092653";
  s.Workspace = "/home/u/proj";
  s.Title = "fix the build";
  s.Created = at(1741940813, 589793200, 3600);
  s.Updated = at(1741940873, 0, 3600);
  s.Msgs = {{"user", "read a.txt"},
            {"assistant", "<tool name=\"read_file\" path=\"a.txt\"></tool>"}};
  s.InTok = 12;
  s.OutTok = 34;
  return s;
}

TEST(SessionFile, CompactFormWithChatIdOnlyWhenSet) {
  Session s = sample();
  EXPECT_EQ(
      encodeSession(s),
      R"({"id":"20250314-092653","workspace":"/home/u/proj","title":"fix the build",)"
      R"("created":"2025-03-14T09:26:53.5897932+01:00","updated":"2025-03-14T09:27:53+01:00",)"
      R"("msgs":[{"role":"user","content":"read a.txt"},{"role":"assistant","content":)"
      R"("\u003ctool name=\"read_file\" path=\"a.txt\"\u003e\u003c/tool\u003e"}],)"
      R"("in_tok":12,"out_tok":34})");
  // An empty ChatID leaves chat_id out, as the text above shows; once set, it comes right after
  // id. No messages give an empty array.
  s.ChatID = "42";
  s.Msgs.clear();
  std::string text = encodeSession(s);
  EXPECT_NE(text.find(R"({"id":"20250314-092653","chat_id":"42","workspace")"), std::string::npos);
  EXPECT_NE(text.find(R"("msgs":[],)"), std::string::npos);
}

TEST(SessionFile, DecodeAcceptsEquivalentFormsAndRefusesWrongTypes) {
  Session s = sample();
  s.ChatID = "7";
  Session back;
  ASSERT_TRUE(decodeSession(encodeSession(s), &back).ok());
  EXPECT_EQ(encodeSession(back), encodeSession(s));

  // Keys match without regard to case and whitespace is allowed. Unknown keys are skipped however
  // deep their values, and a null title is accepted. A null in msgs still counts as a message, and
  // a missing updated stays zero.
  const char* equivalent = R"({ "OUT_TOK" : 2, "Msgs": [ {"Content": "x", "ROLE": "user"}, null ],
      "id": "a", "title": null, "unknown": [1, {"deep": true}], "created": "2025-03-14T08:26:53Z" })";
  ASSERT_TRUE(decodeSession(equivalent, &back).ok());
  EXPECT_EQ(back.ID, "a");
  EXPECT_EQ(back.OutTok, 2);
  ASSERT_EQ(back.Msgs.size(), 2u);
  EXPECT_EQ(back.Msgs[0].Role, "user");
  EXPECT_EQ(back.Msgs[0].Content, "x");
  EXPECT_TRUE(back.Updated.isZero());

  // Each fails: a number where a string belongs or the reverse, a fractional count, msgs not an
  // array or holding a non-object, a time that does not parse, a top-level array, cut-off text and
  // text that is not JSON.
  for (const char* bad : {R"({"id": 5})", R"({"in_tok": "5"})", R"({"in_tok": 1.5})",
                          R"({"msgs": {}})", R"({"msgs": ["x"]})", R"({"created": "today"})",
                          R"({"msgs": [{"role": 1}]})", R"([])", "{", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeSession(bad, &back).ok());
  }
}

TEST(SessionFile, InvalidUtf8ComesBackAsReplacementCharacters) {
  Session s = sample();
  // Each invalid byte becomes its own U+FFFD, EF BF BD in UTF-8, so two bad bytes give two
  // replacement characters.
  s.Msgs = {{"user", "bin\xFF\xFE"}};
  Session back;
  ASSERT_TRUE(decodeSession(encodeSession(s), &back).ok());
  EXPECT_EQ(back.Msgs[0].Content, "bin\xEF\xBF\xBD\xEF\xBF\xBD");
  // A file that holds raw invalid bytes is still read.
  ASSERT_TRUE(decodeSession("{\"id\":\"x\",\"title\":\"a\xFF\"}", &back).ok());
  EXPECT_EQ(back.Title, "a\xEF\xBF\xBD");
}

// A file replaced as a whole gets a new identity (inode).
platform::FileId fileId(const std::string& path) {
  platform::FileInfo info;
  EXPECT_TRUE(platform::fileInfo(path, &info).ok()) << path;
  return info.id;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::string sessions() const { return joinPath(home_.dataDir(), "sessions"); }
  TempHome home_;
};

TEST_F(SessionStoreTest, SaveSetsUpdatedAndLoadReadsItBack) {
  Session s = sample();
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  EXPECT_FALSE(s.Updated.isZero());
  EXPECT_EQ(sessPath(home_.dataDir(), s.ID), joinPath(sessions(), "20250314-092653.json"));
  std::string bytes = readFile(sessPath(home_.dataDir(), s.ID));
  EXPECT_NE(bytes.back(), '\n');
  Session back;
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &back).ok());
  EXPECT_EQ(encodeSession(back), bytes);
}

TEST_F(SessionStoreTest, ASaveWithNothingNewLeavesTheFileAlone) {
  Session s = sample();
  // A second save with nothing changed must keep the same file, judged by its identity, and leave
  // Updated as it was. Appending "!" changes the last message's size, so the third save writes a
  // new file.
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  std::string path = sessPath(home_.dataDir(), s.ID);
  platform::FileId id = fileId(path);
  Time updated = s.Updated;
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  EXPECT_EQ(fileId(path), id) << "the file was written again";
  EXPECT_EQ(formatRFC3339(s.Updated), formatRFC3339(updated));
  s.Msgs.back().Content += "!";
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  EXPECT_NE(fileId(path), id);
  Session back;
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &back).ok());
  EXPECT_EQ(back.Msgs.back().Content, s.Msgs.back().Content);
}

// A save takes the messages it wrote before from the file itself; whatever happened since,
// the file must be what encoding the whole session gives.
TEST_F(SessionStoreTest, EverySaveWritesWhatAWholeEncodingWould) {
  Session s = sample();
  const std::string path = sessPath(home_.dataDir(), s.ID);
  auto saveAndCompare = [&](Session& session, const char* step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(saveSession(home_.dataDir(), &session).ok());
    EXPECT_EQ(readFile(path), encodeSession(session));
  };
  saveAndCompare(s, "the first save");
  s.Msgs.push_back({"user", "more <text> \"quoted\" \xE2\x80\xA8"});
  saveAndCompare(s, "one message added");
  for (char c : {'x', 'y', 'z'}) s.Msgs.push_back({"assistant", std::string(700000, c)});
  saveAndCompare(s, "messages larger than a piece added");
  // The size list still matches, so only the last message's digest can show that its bytes
  // changed.
  s.Msgs.back().Content.back() = 'q';
  saveAndCompare(s, "the last message changed, its size kept");
  s.Msgs.pop_back();
  saveAndCompare(s, "the last message taken away");
  // The message is replaced by one of equal size, so again only the last message's digest differs.
  s.Msgs.pop_back();
  s.Msgs.push_back({"assistant", std::string(700000, 'w')});
  saveAndCompare(s, "the last message replaced by one of the same size");
  // The messages are untouched; only fields outside them changed, which the frame digest has to
  // catch.
  s.Title = "a new title";
  s.InTok += 5;
  saveAndCompare(s, "only the title and the counts changed");

  // Without a saved record, the copy writes the file as another window would. s still holds the
  // record of its own earlier write, which no longer describes the file, so its next save must
  // notice and still produce a whole encoding.
  Session other = s;
  other.saved.reset();
  other.Msgs.push_back({"user", "another window's"});
  saveAndCompare(other, "another window saves");
  s.Msgs.push_back({"user", "this window's"});
  saveAndCompare(s, "this window saves after it");

  Session resumed;
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &resumed).ok());
  resumed.Msgs.push_back({"assistant", "after resuming"});
  saveAndCompare(resumed, "a resumed session");
  resumed.Msgs.clear();
  saveAndCompare(resumed, "every message taken away");
}

TEST_F(SessionStoreTest, IdentifiersThatLeaveTheFolderAreRefusedAsMissing) {
  // Files are planted under names that several of these identifiers could lead to, so a refusal
  // comes from the identifier itself. Each one must be reported as not found rather than as
  // another error.
  writeFile(home_.dataDir() + "/...json", "{}");
  fs::create_directories(sessions() + "/a");
  writeFile(sessions() + "/a/b.json", "{}");
  writeFile(sessions() + "/C:x.json", "{}");
  writeFile(sessions() + "/a\\b.json", "{}");
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "C:x", "../config"}) {
    SCOPED_TRACE(id);
    Session s;
    Error err = loadSession(home_.dataDir(), id, &s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.isNotFound());
  }
  Session s;
  EXPECT_FALSE(loadSession(home_.dataDir(), std::string("x\0y", 3), &s).ok());
  EXPECT_TRUE(loadSession(home_.dataDir(), "missing", &s).isNotFound());
}

TEST_F(SessionStoreTest, ListSkipsBrokenFilesAndPutsTheLatestFirst) {
  // These are named for their Updated, not their IDs. newer has the smaller ID, but its file is
  // rewritten with Updated 60 seconds later, so the order must follow Updated. Neither broken.json
  // nor notes.txt is listed. x.json holds id y with Updated 60 seconds before older, so it comes
  // last.
  Session older = sample();
  older.ID = "20250101-000000";
  Session newer = sample();
  newer.ID = "20240101-000000";
  ASSERT_TRUE(saveSession(home_.dataDir(), &older).ok());
  ASSERT_TRUE(saveSession(home_.dataDir(), &newer).ok());
  newer.Updated.unixSeconds = older.Updated.unixSeconds + 60;
  writeFile(sessPath(home_.dataDir(), newer.ID), encodeSession(newer));
  writeFile(sessions() + "/broken.json", "{\"id\":");
  writeFile(sessions() + "/notes.txt", "{}");
  Session renamed = sample();
  renamed.ID = "y";
  renamed.Updated.unixSeconds = older.Updated.unixSeconds - 60;
  writeFile(sessions() + "/x.json", encodeSession(renamed));

  std::vector<Session> list = listSessions(home_.dataDir());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, newer.ID);
  EXPECT_EQ(list[1].ID, older.ID);
  EXPECT_EQ(list[2].ID, "y");  // listed under the id its file holds

  // Its next save writes y.json.
  ASSERT_TRUE(saveSession(home_.dataDir(), &list[2]).ok());
  EXPECT_TRUE(fs::exists(sessions() + "/y.json"));
}

TEST_F(SessionStoreTest, EmptyListWhenTheFolderCannotBeRead) {
  dataDir(home_.dataDir());
  fs::remove_all(sessions());
  writeFile(sessions(), "not a folder");
  EXPECT_TRUE(listSessions(home_.dataDir()).empty());
  Session s = sample();
  EXPECT_FALSE(saveSession(home_.dataDir(), &s).ok());
}

TEST_F(SessionStoreTest, TheFirstSaveNeverReplacesAFile) {
  // A file already at a new session's path belongs to someone else. The first save fails with the
  // create error and leaves that file's text untouched. Once the session is stored, later saves
  // replace the file.
  Session s = sample();
  std::string file = sessPath(home_.dataDir(), s.ID);
  writeFile(file, "another instance's");
  Error err = saveSession(home_.dataDir(), &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create " + file + ": file exists");
  EXPECT_EQ(readFile(file), "another instance's");

  fs::remove(file);
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  s.Title = "later saves replace it";
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  Session back;
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &back).ok());
  EXPECT_EQ(back.Title, "later saves replace it");
  EXPECT_TRUE(saveSession(home_.dataDir(), &back).ok());  // read from its file: saved over it
}

TEST_F(SessionStoreTest, AClaimedIdentifierIsTakenUntilReleased) {
  Session mine, other;
  mine.ID = other.ID = "20250314-092653";
  std::string lock = sessions() + "/20250314-092653.lock";
  ASSERT_TRUE(claimSessionID(home_.dataDir(), &mine));
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(listSessions(home_.dataDir()).empty());
  EXPECT_FALSE(claimSessionID(home_.dataDir(), &other));
  EXPECT_FALSE(other.lock);

  // The copy shares the lock, so clearing mine keeps the lock file. Releasing it removes the file
  // and frees the identifier.
  Session copy = mine;
  mine = Session{};
  EXPECT_TRUE(fs::exists(lock));  // the copy still has it
  copy.lock->release();
  EXPECT_FALSE(fs::exists(lock));
  ASSERT_TRUE(claimSessionID(home_.dataDir(), &other));

  // An identifier whose file exists is taken even when no one holds it.
  other = Session{};
  other.ID = copy.ID;
  writeFile(sessPath(home_.dataDir(), other.ID), encodeSession(sample()));
  EXPECT_FALSE(claimSessionID(home_.dataDir(), &other));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SessionStoreTest, HoldingTellsWhetherTheSessionIsOpenElsewhere) {
  // Both sessions are loaded from one file. first holds it, and holding again counts its own lock
  // as free. second then fails and gets no lock; once first is cleared, second can hold.
  Session s = sample();
  ASSERT_TRUE(saveSession(home_.dataDir(), &s).ok());
  Session first, second;
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &first).ok());
  ASSERT_TRUE(loadSession(home_.dataDir(), s.ID, &second).ok());
  EXPECT_TRUE(holdSession(home_.dataDir(), &first));
  EXPECT_TRUE(holdSession(home_.dataDir(), &first));  // its own lock is no other's
  EXPECT_FALSE(holdSession(home_.dataDir(), &second));
  EXPECT_FALSE(second.lock);
  first = Session{};
  EXPECT_TRUE(holdSession(home_.dataDir(), &second));
}

}  // namespace
}  // namespace ostrel

// Slash commands: everything around the conversation — the key, sessions, permissions,
// skills, the screen and the end of the program.
#include <functional>
#include <vector>

#include "base/text.h"
#include "console/console.h"
#include "console/spinner.h"
#include "platform/files.h"
#include "service/service.h"
#include "shell/shell.h"
#include "skills/skills.h"

namespace ostrel {
namespace {

// A key shorter than this is refused by /use as a usage error, before anything is stored or saved.
constexpr std::size_t kShortestKey = 10;
constexpr std::size_t kTitleWidth = 50;
// kKeyCheckTokens goes to the spinner; kKeyCheckReplyCap is the reply cap of the test request,
// kept small because only a short "ok" answer is asked for.
constexpr int64_t kKeyCheckTokens = 10;
constexpr int64_t kKeyCheckReplyCap = 16;

constexpr std::string_view kHelp =
    "  /use <API-key>      set your Ostrel API key\n"
    "  /check-api-key      test the key against the API\n"
    "  /sessions           list saved sessions\n"
    "  /resume <id>        continue a saved session\n"
    "  /deletesession <id> delete a session\n"
    "  /new                start a fresh session\n"
    "  /clear              clear the screen and start a new session\n"
    "  /cwd                show the workspace folder\n"
    "  /permissions        show 'always allow' choices (/permissions reset)\n"
    "  /usage              token usage (estimated)\n"
    "  /install-skill <n>  install a skill from the Ostrel skills library\n"
    "  /skills             list installed skills\n"
    "  /allow-all-permissions-dangerous  never ask for permission (this session)\n"
    "  /exit               quit\n";

// Splits the folded line at each single space, so it relies on oneLine's folding: two spaces in a
// row would give an empty word. For example, "/resume 42" gives {"/resume", "42"}.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> result;
  std::string folded = oneLine(line);
  std::size_t start = 0;
  while (start < folded.size()) {
    std::size_t blank = folded.find(' ', start);
    if (blank == std::string::npos) blank = folded.size();
    result.push_back(folded.substr(start, blank - start));
    start = blank + 1;
  }
  return result;
}

// A signed 64-bit decimal integer: an optional sign and digits, in range.
bool isInt64(std::string_view text) {
  // For empty text, i is 0 and equals the size, so the check below returns false before text[0] is
  // read; a lone sign fails the same way.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  bool negative = text[0] == '-';
  uint64_t value = 0;
  // The negative limit is one larger, so "-9223372036854775808" passes while "9223372036854775808"
  // fails.
  const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // The test runs before the multiply, so value never overflows. With value 922337203685477580
    // and the positive limit, digit 7 passes because (limit-7)/10 equals value, but digit 8 gives
    // 922337203685477579 and fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

void startNewSession(App& app) { app.sess = newSession(app.dataDir, app.workspace); }

void useKey(App& app, const std::string& key) {
  if (key.size() < kShortestKey) {
    errf("usage: /use <API-key>");
    return;
  }
  setAPIKey(&app.cfg, key);
  // A failed save ends the command before the success line, after setAPIKey has already been
  // called.
  if (Error err = saveConfig(app.dataDir, app.cfg)) {
    errf("could not save key: {}", err.message());
    return;
  }
  outf("{}API key saved.{} Run /check-api-key to verify it.\n", color::kGreen, color::kReset);
}

void checkKey(App& app) {
  if (app.cfg.APIKey.empty()) {
    errf("no API key set");
    return;
  }
  Spinner spinner("Checking key", kKeyCheckTokens);
  // Sends one small request through the retrying path, with no chunk callback and with retry
  // notices printed straight to the console by out. Any error, such as a rejected key or exhausted
  // retries, is printed instead of the success line.
  Reply reply = request(app.cfg, {Msg{"user", "Reply with: ok"}}, kKeyCheckReplyCap, nullptr, out);
  // The spinner is stopped before anything is printed, so its line does not mix with the result.
  spinner.stop();
  if (reply.err) {
    // The service's own error text can be in the message.
    errf("{}", visible(reply.err.message()));
    return;
  }
  outf("{}API key is valid.{}\n", color::kGreen, color::kReset);
}

void listAllSessions(const App& app) {
  std::vector<Session> sessions = listSessions(app.dataDir);
  if (sessions.empty()) out("  no sessions yet\n");
  for (const auto& s : sessions) {
    // The star marks sessions whose workspace equals this run's workspace. Titles come from saved
    // files, so they are cut to kTitleWidth and passed through visible.
    outf(" {} {}  {}{}{}  {} msgs  {}\n", s.Workspace == app.workspace ? "*" : " ", s.ID,
         color::kDim, formatShortDate(s.Updated), color::kReset, s.Msgs.size(),
         visible(truncate(s.Title, kTitleWidth)));
  }
  outf("{}  (* = this workspace){}\n", color::kDim, color::kReset);
}

void resume(App& app, const std::string& id) {
  Session loaded;
  if (!loadSession(app.dataDir, id, &loaded).ok()) {
    errf("no such session: {}", id);
    return;
  }
  // A session from another workspace is refused, and the current session stays as it was.
  if (loaded.Workspace != app.workspace) {
    errf("that session belongs to {}; start Ostrel Code there", visible(loaded.Workspace));
    return;
  }
  // When the named session is the one already open, its lock is carried over from app.sess before
  // holdSession runs on the loaded copy.
  if (loaded.ID == app.sess.ID) loaded.lock = app.sess.lock;
  // A false result from holdSession does not stop the resume; it only adds the warning below.
  bool openElsewhere = !holdSession(app.dataDir, &loaded);
  app.sess = std::move(loaded);
  outf("Resumed {} ({} messages).\n", app.sess.ID, app.sess.Msgs.size());
  if (openElsewhere) {
    outf(
        "{}  session {} is also open in another window; the window that saves last "
        "overwrites the other's changes{}\n",
        color::kDim, app.sess.ID, color::kReset);
  }
}

// The server chat to delete along with the argument: the chat of the session it names, or
// the argument itself when it is a chat number. Empty when there is none.
std::string chatToDelete(const std::string& dataDir, const std::string& arg) {
  // A session file with that name wins, and its ChatID may itself be empty; otherwise only an
  // argument that parses as a signed 64-bit integer is taken as a chat number.
  Session s;
  if (loadSession(dataDir, arg, &s).ok()) return s.ChatID;
  return isInt64(arg) ? arg : "";
}

void deleteSession(App& app, const std::string& arg) {
  // A NUL byte would cut the file name short and name another file.
  if (arg.empty() || idHoldsSeparator(arg)) {
    errf("usage: /deletesession <id>");
    return;
  }
  // The server chat is deleted first: a missing key or a failed server delete returns before the
  // local file is touched, so the command can be run again.
  std::string chat = chatToDelete(app.dataDir, arg);
  if (!chat.empty()) {
    if (app.cfg.APIKey.empty()) {
      errf("no API key; cannot delete chat {} on the server", chat);
      return;
    }
    if (Error err = deleteChat(app.cfg, chat)) {
      errf("server delete failed: {}", visible(err.message()));
      return;
    }
    outf("Deleted chat {} on the server\n", chat);
  }
  // A missing local file is an error only when no server chat was deleted, so a bare chat number
  // deletes the chat and ends without complaint.
  if (Error err = platform::removeFile(sessPath(app.dataDir, arg))) {
    if (!err.isNotFound()) {
      errf("{}", visible(err.message()));
      return;
    }
    if (chat.empty()) {
      errf("no such session: {}", arg);
      return;
    }
  } else {
    outf("Deleted local session {}\n", arg);
  }
  // Deleting the identifier of the session in use leaves the run on a fresh session.
  if (arg == app.sess.ID) startNewSession(app);
}

void permissions(App& app, const std::string& arg) {
  // Reset empties the whole map, "*" included, so it also undoes /allow-all-permissions-dangerous.
  if (arg == "reset") {
    app.allowed.clear();
    out("Permissions reset; Ostrel will ask again.\n");
    return;
  }
  // Only these three kinds are listed. An entry stored as false prints as "ask each time", and a
  // "*" entry does not show here.
  for (const char* kind : {"write", "delete", "run"}) {
    auto it = app.allowed.find(kind);
    bool always = it != app.allowed.end() && it->second;
    outf("  {:<8} {}\n", kind,
         always ? fmt::format("{}always allowed{}", color::kGreen, color::kReset)
                : fmt::format("{}ask each time{}", color::kDim, color::kReset));
  }
  outf("{}  /permissions reset  to ask again{}\n", color::kDim, color::kReset);
}

void installSkillCommand(App& app, const std::string& arg) {
  if (arg.empty()) {
    errf("usage: /install-skill <name>");
    return;
  }
  if (app.cfg.APIKey.empty()) {
    errf("no API key. Run /use <API-key> first.");
    return;
  }
  // Skills always come from defaultBaseURL, not from the configured base address; on success the
  // name is shown lowercased.
  if (Error err = installSkill(app.dataDir, app.cfg.APIKey, arg, defaultBaseURL)) {
    errf("{}", visible(err.message()));
    return;
  }
  outf("{}Installed skill {}{} from {}\n", color::kGreen, asciiLower(arg), color::kReset,
       trimTrailingSlashes(defaultBaseURL));
}

void listSkills(const App& app) {
  std::vector<SkillInfo> skills = installedSkills(app.dataDir);
  if (skills.empty()) out("  no skills installed (try /install-skill <name>)\n");
  // Names are file names and summaries file contents: whatever is in the skills folder.
  for (const auto& skill : skills) {
    outf("  {}  {}{}{}\n", visibleOneLine(skill.Name), color::kDim, visible(skill.Summary),
         color::kReset);
  }
}

using Handler = std::function<void(App&, const std::string&)>;

// The table is built once, on the first call, and searched in order for an exact name; /exit and
// /quit are absent because command handles them first.
const std::vector<std::pair<std::string_view, Handler>>& handlers() {
  static const std::vector<std::pair<std::string_view, Handler>> table = {
      {"/help", [](App&, const std::string&) { out(kHelp); }},
      {"/use", useKey},
      {"/check-api-key", [](App& app, const std::string&) { checkKey(app); }},
      {"/sessions", [](App& app, const std::string&) { listAllSessions(app); }},
      {"/resume", resume},
      {"/deletesession", deleteSession},
      {"/new",
       [](App& app, const std::string&) {
         // Replaces the session in memory with a new one; no file is deleted.
         startNewSession(app);
         outf("New session {}\n", app.sess.ID);
       }},
      {"/clear",
       [](App& app, const std::string&) {
         out(color::kClearScreen);
         startNewSession(app);
         printBanner();
         outf("  workspace: {}{}{}\n", color::kBold, app.workspace, color::kReset);
         outf("New session {}\n", app.sess.ID);
       }},
      {"/cwd", [](App& app, const std::string&) { outf("  {}\n", app.workspace); }},
      {"/permissions", permissions},
      {"/usage",
       [](App& app, const std::string&) {
         outf("  session {}: ~{} tokens in, ~{} tokens out (estimated)\n", app.sess.ID,
              tok(app.sess.InTok), tok(app.sess.OutTok));
       }},
      {"/install-skill", installSkillCommand},
      {"/skills", [](App& app, const std::string&) { listSkills(app); }},
      {"/allow-all-permissions-dangerous",
       [](App& app, const std::string&) {
         // The "*" entry grants every kind for the rest of this run, until /permissions reset
         // clears the map.
         app.allowed["*"] = true;
         outf(
             "{}DANGEROUS: Ostrel will no longer ask before writing, deleting or running "
             "commands this session. /permissions reset to undo.{}\n",
             color::kYellow, color::kReset);
       }},
  };
  return table;
}

}  // namespace

bool command(App& app, const std::string& line) {
  std::vector<std::string> parts = words(line);
  // A line of white space only never reaches here: the input loop skips empty lines.
  std::string first = parts.empty() ? line : parts[0];
  // Only the first word after the command reaches the handler; any later words are dropped.
  std::string arg = parts.size() > 1 ? parts[1] : "";
  // Both exit words end the program before the table is searched.
  if (first == "/exit" || first == "/quit") return true;
  for (const auto& [name, handler] : handlers()) {
    if (first == name) {
      handler(app, arg);
      return false;
    }
  }
  // Names must match whole and exactly as typed, so "/HELP" or "/hel" ends up here.
  errf("unknown command {} (try /help)", first);
  return false;
}

}  // namespace ostrel

// The line editor over libedit (BSD licence). Its characters come through the program's own
// wait on standard input, so that Ctrl-C and a request to end stop it like any other wait;
// bracketed paste is a key binding of libedit's that reads the pasted text and inserts it.
#include <histedit.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/line_editor.h"
#include "platform/signals.h"

namespace ostrel::platform {
namespace {

// Marks the parts of a prompt that take no room on the screen (its colour sequences).
constexpr char kPromptEscape = '\1';
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kPasteModeOn = "\x1b[?2004h";
constexpr std::string_view kPasteModeOff = "\x1b[?2004l";
// Lines kept for Up and Down; the history file keeps its own bound.
constexpr int kHistorySize = 100000;

// Keys beyond libedit's emacs defaults, as terminals send them, and the ones this program
// relies on (Ctrl-R, the incremental search back through the history).
constexpr const char* kBindings[][2] = {
    {"\033[1;5D", "ed-prev-word"},       {"\033[1;5C", "em-next-word"},
    {"\033[1;3D", "ed-prev-word"},       {"\033[1;3C", "em-next-word"},
    {"\033b", "ed-prev-word"},           {"\033f", "em-next-word"},
    {"\033[H", "ed-move-to-beg"},        {"\033[F", "ed-move-to-end"},
    {"\033OH", "ed-move-to-beg"},        {"\033OF", "ed-move-to-end"},
    {"\033[1~", "ed-move-to-beg"},       {"\033[4~", "ed-move-to-end"},
    {"\033[3~", "ed-delete-next-char"},  {"^W", "ed-delete-prev-word"},
    {"\033\177", "ed-delete-prev-word"}, {"\033d", "em-delete-next-word"},
    {"^U", "vi-kill-line-prev"},         {"^K", "ed-kill-line"},
    {"^R", "em-inc-search-prev"},
};

// The terminal's modes before the editor first changed them, for a crash to put back.
struct termios gModesBefore;
bool gHaveModesBefore = false;

// A crash while a line is being read would leave the terminal in the editor's modes, with
// bracketed paste on: both are put back before the signal does what it would have done.
void restoreTerminal(int sig) {
  if (gHaveModesBefore) ::tcsetattr(kStdin, TCSANOW, &gModesBefore);
  (void)!::write(kStdout, kPasteModeOff.data(), kPasteModeOff.size());
  ::raise(sig);
}

void restoreTerminalOnCrash() {
  gHaveModesBefore = ::tcgetattr(kStdin, &gModesBefore) == 0;
  struct sigaction action {};
  action.sa_handler = restoreTerminal;
  sigemptyset(&action.sa_mask);
  // Reset to the default at once, so that raising the signal again ends the program.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

// Multibyte text is UTF-8 whatever the locale says: libedit counts characters and columns
// through the C library, which needs a UTF-8 character type for that.
void useUtf8Characters() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Where the escape sequence "ESC [ parameters final" starting at `i` ends.
std::size_t sequenceEnd(std::string_view text, std::size_t i) {
  std::size_t end = i + 2;
  while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
  return std::min(end + 1, text.size());
}

bool startsSequence(std::string_view text, std::size_t i) {
  return text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[';
}

// The prompt as libedit draws it: its text, and each run of escape sequences between two
// kPromptEscape marks. libedit drops the marked run that ends a prompt, so a closing run
// (the colour's reset) is followed by an empty one, which is dropped in its place.
std::string markedPrompt(std::string_view prompt) {
  struct Piece {
    std::string text;
    bool sequences;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < prompt.size();) {
    bool sequence = startsSequence(prompt, i);
    std::size_t end = sequence ? sequenceEnd(prompt, i) : i + 1;
    if (pieces.empty() || pieces.back().sequences != sequence) pieces.push_back({"", sequence});
    pieces.back().text.append(prompt.substr(i, end - i));
    i = end;
  }
  if (!pieces.empty() && pieces.back().sequences) pieces.push_back({"", true});
  std::string marked;
  for (const Piece& piece : pieces) {
    if (piece.sequences) marked.push_back(kPromptEscape);
    marked.append(piece.text);
    if (piece.sequences) marked.push_back(kPromptEscape);
  }
  return marked;
}

class EditLineEditor final : public LineEditor {
 public:
  EditLineEditor() {
    restoreTerminalOnCrash();
    useUtf8Characters();
    el_ = el_init("ostrel", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, kHistorySize);
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_SIGNAL, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_GETCFN, &EditLineEditor::readChar);
    el_set(el_, EL_PROMPT_ESC, &EditLineEditor::prompt, kPromptEscape);
    el_set(el_, EL_ADDFN, "ostrel-paste", "insert a bracketed paste", &EditLineEditor::paste);
    el_set(el_, EL_BIND, "\033[200~", "ostrel-paste", nullptr);
    for (const auto& binding : kBindings) el_set(el_, EL_BIND, binding[0], binding[1], nullptr);
    // The user's own ~/.editrc comes last, so it can change any of the above.
    el_source(el_, nullptr);
  }

  ~EditLineEditor() override {
    el_end(el_);
    history_end(history_);
  }

  Outcome readLine(std::string_view prompt, std::string* line, bool* hadText) override {
    std::size_t lastFeed = prompt.find_last_of('\n');
    std::string_view above =
        lastFeed == std::string_view::npos ? "" : prompt.substr(0, lastFeed + 1);
    prompt_ = markedPrompt(prompt.substr(above.size()));
    interrupted_ = false;
    hadText_ = false;
    // Bracketed paste is on only while a line is being read, so the program never leaves
    // it switched on, whatever way it ends.
    // The terminal goes into the editor's modes before anything is shown, so keys typed as
    // soon as the prompt appears are never taken by the terminal's own line editing.
    el_set(el_, EL_PREP_TERM, 1);
    std::string before(above);
    before.append(kPasteModeOn);
    (void)writeAll(kStdout, before);
    int count = 0;
    const char* got = el_gets(el_, &count);
    (void)writeAll(kStdout, kPasteModeOff);
    line->clear();
    if (interrupted_) {
      *hadText = hadText_;
      // Ends the line the cursor stood on.
      (void)writeAll(kStdout, "\n");
      return interruptPending() && !endRequested() ? Outcome::kInterrupted : Outcome::kEnd;
    }
    if (got == nullptr || count <= 0) return Outcome::kEnd;
    line->assign(got, static_cast<std::size_t>(count));
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return Outcome::kLine;
  }

  void setHistory(const std::vector<std::string>& entries) override {
    HistEvent event;
    history(history_, &event, H_CLEAR);
    for (const std::string& entry : entries) addHistory(entry);
  }

  void addHistory(const std::string& entry) override {
    HistEvent event;
    history(history_, &event, H_ENTER, entry.c_str());
  }

 private:
  static EditLineEditor* of(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<EditLineEditor*>(self);
  }

  static int readChar(EditLine* el, wchar_t* c) { return of(el)->nextChar(c); }

  static char* prompt(EditLine* el) { return of(el)->prompt_.data(); }

  // The text between the start and end marks of a paste goes in as it is, its line ends as
  // line feeds; the line is shown with it, and sent only when Return is pressed.
  static unsigned char paste(EditLine* el, int) {
    EditLineEditor* self = of(el);
    std::string text;
    wchar_t c;
    while (self->nextChar(&c) == 1) {
      appendUtf8(&text, static_cast<char32_t>(c));
      if (text.ends_with(kPasteEnd)) {
        text.resize(text.size() - kPasteEnd.size());
        break;
      }
    }
    std::string pasted;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r') {
        pasted.push_back(text[i]);
      } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
        pasted.push_back('\n');
      }
    }
    if (!pasted.empty()) el_insertstr(el, pasted.c_str());
    return CC_REFRESH;
  }

  // One character from standard input, decoded from UTF-8 (a byte that starts no valid
  // character reads as U+FFFD). 1 for a character, 0 at end of input, -1 on an error or
  // an interruption.
  int nextChar(wchar_t* c) {
    unsigned char lead;
    if (!nextByte(&lead)) return interrupted_ ? -1 : 0;
    int more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (more < 0 || lead > 0xF4) {
      *c = 0xFFFD;
      return 1;
    }
    char32_t value = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 0; k < more; ++k) {
      unsigned char next;
      if (!nextByte(&next)) return interrupted_ ? -1 : 0;
      if ((next & 0xC0) != 0x80) {
        pushBack(next);
        *c = 0xFFFD;
        return 1;
      }
      value = (value << 6) | (next & 0x3F);
    }
    *c = static_cast<wchar_t>(value);
    return 1;
  }

  bool nextByte(unsigned char* b) {
    if (start_ == end_) {
      long n = readSome(kStdin, buffer_, sizeof buffer_);
      if (n == kReadInterrupted) {
        const LineInfo* li = el_line(el_);
        hadText_ = li->lastchar != li->buffer;
        interrupted_ = true;
      }
      if (n <= 0) return false;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    *b = static_cast<unsigned char>(buffer_[start_++]);
    return true;
  }

  void pushBack(unsigned char b) { buffer_[--start_] = static_cast<char>(b); }

  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  std::string prompt_;
  char buffer_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool interrupted_ = false;
  bool hadText_ = false;
};

}  // namespace

std::unique_ptr<LineEditor> LineEditor::forTerminal() {
  if (::isatty(kStdin) != 1 || ::isatty(kStdout) != 1) return nullptr;
  return std::make_unique<EditLineEditor>();
}

}  // namespace ostrel::platform

// Runs a program under a real pseudo-terminal, for tests of what a person does at a
// terminal: typing keys, Ctrl-C through the line discipline, signals, terminal modes, and
// checks that the program leaves no processes or changed modes behind.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// One child process whose controlling terminal, standard input, output and error are the
// slave side of a fresh pseudo-terminal. The terminal starts with the kernel's default modes
// (canonical input, echo, signals from Ctrl-C and friends) and a window of 80x24. The child
// leads a new session and process group, both numbered pid().
//
// Everything the child writes arrives as raw terminal bytes: "\n" comes back as "\r\n"
// while output post-processing is on, typed keys are echoed while echo is on, and escape
// sequences are left as they are.
//
// Not safe to use from more than one thread at a time.
class PtyProgram {
 public:
  // Variables to set (a value) or remove (nothing) on top of this process's environment,
  // as in ProgramOptions.
  using Env = std::map<std::string, std::optional<std::string>>;

  static constexpr unsigned short kRows = 24;
  static constexpr unsigned short kColumns = 80;

  // Starts `path` (looked up on the child's PATH when it holds no '/') with `args` in `cwd`
  // (empty: this process's folder). TERM is xterm-256color unless `env` says otherwise.
  // Throws std::runtime_error when the terminal cannot be made or the program not started.
  PtyProgram(const std::string& path, const std::vector<std::string>& args,
             const std::string& cwd = "", const Env& env = {});

  // Kills whatever is left of the child's session and process group with SIGKILL, reaps
  // the child, waits (briefly) until those processes are gone and closes the terminal.
  ~PtyProgram();

  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  int pid() const { return pid_; }

  // Types `bytes` at the terminal: "hello\r" for a line, "\x03" for Ctrl-C (a SIGINT to the
  // foreground group while the terminal's ISIG mode is on), "\x1b[A" for Up. Output keeps
  // being collected while the input queue is full; throws after a long wait.
  void send(std::string_view bytes);

  // Collects output until what arrived since the last mark() contains `text`. False at the
  // time-out, or as soon as no process holds the terminal open any more and the text has
  // not come.
  bool waitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // Collects what has already arrived, then starts a new window for waitFor(): later
  // waits look only at what comes after this point.
  void mark();

  // Moves the mark to just after the first `text` since it (which a waitFor has seen), so
  // that later waits look only at what follows it, arrived already or not.
  void markAfter(std::string_view text);

  // All output so far, and the part of it since the last mark().
  std::string output() const { return output_; }
  std::string sinceMark() const { return output_.substr(mark_); }

  // Sends `sig` to the child process alone (not its group); nothing once it has been reaped.
  void signal(int sig);

  // Changes the window size; the kernel sends SIGWINCH to the foreground group.
  void resize(unsigned short rows, unsigned short columns);

  // Waits for the child to end, collecting output meanwhile so it never blocks writing.
  // Returns the exit status when it exited normally, nothing when it was killed by a signal
  // (see killedBySignal()) or is still running at the time-out. Can be called again.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  bool exited() const { return reaped_; }
  bool killedBySignal() const { return killedBySignal_; }
  int termSignal() const { return termSignal_; }

  // The terminal's modes now, in the form `stty -g` prints them (without the newline), so
  // they compare equal to what `stty -g` prints inside the child. Readable after the child
  // has ended too: modes a program leaves behind stay on the terminal.
  std::string sttyState() const;

  // The modes the terminal had before the child started.
  const std::string& initialSttyState() const { return initialStty_; }

 private:
  // Reads what is there without waiting; returns false once the terminal has hung up.
  bool readAvailable();
  // Polls the terminal (and the child's exit, when `forExit`) for at most `wait`.
  void pollOnce(std::chrono::milliseconds wait, bool forExit);
  bool reap(bool block);
  void drainAfterExit();

  int pid_ = -1;
  int master_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  bool hungUp_ = false;
  bool reaped_ = false;
  std::optional<int> exitStatus_;
  bool killedBySignal_ = false;
  int termSignal_ = 0;
  std::string output_;
  std::size_t mark_ = 0;
  std::string initialStty_;
};

// Living processes (zombies left out) descending from `pid`: its children, theirs, and so
// on. A process that has ended hands its children to another parent, so ask while it runs.
std::vector<int> descendantsOf(int pid);

// Whether a living process (zombies left out) is in the process group or session. The
// child of a PtyProgram leads both, so after it ends these tell whether anything it started
// is still running.
bool anyProcessInGroup(int pgid);
bool anyProcessInSession(int sid);

}  // namespace ostrel::testing

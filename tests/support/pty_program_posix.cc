// A program under a pseudo-terminal for the terminal tests: see pty_program.h.
#include "support/pty_program.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/program.h"

extern char** environ;

namespace ostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::runtime_error systemError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + ::strerror(err));
}

// Tests of escape sequences need a known terminal type whatever the runner's is; the
// caller's changes still come last.
std::vector<std::string> childEnvironment(const PtyProgram::Env& changes) {
  EnvChanges withTerm = changes;
  withTerm.try_emplace("TERM", "xterm-256color");
  return environmentWith(withTerm);
}

// execve() does not search PATH, and searching after fork() would mean allocating in a
// child of a process that may have other threads; so it is done here, the way execvp would.
std::string resolveProgram(const std::string& path, const std::vector<std::string>& env) {
  if (path.find('/') != std::string::npos) return path;
  std::string dirs = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) dirs = entry.substr(5);
  }
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + path;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return path;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// The steps of starting the child that can fail, as the child reports them.
constexpr int kStepTerminal = 0;
constexpr int kStepFolder = 1;
constexpr int kStepExec = 2;

// The child's side between fork() and exec: only async-signal-safe calls, since the test
// process may have other threads holding locks. Never returns.
[[noreturn]] void execChild(int slave, int errorPipe, const char* path, char* const argv[],
                            char* const envp[], const char* cwd) {
  // Reports which step failed and errno in one write, so the parent reads both or nothing.
  auto fail = [errorPipe](int step) {
    int report[2] = {step, errno};
    (void)!::write(errorPipe, report, sizeof report);
    ::_exit(127);
  };
  // A new session with the terminal as controlling terminal and as fds 0, 1 and 2.
  if (::login_tty(slave) != 0) fail(kStepTerminal);
  // Ignored signals and the signal mask survive exec; the test process may ignore SIGPIPE or
  // block signals for its threads, and the program must start as it would from a shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors the test process opened without close-on-exec (another terminal's side, a
  // pipe of the fake service) must not keep things open behind the test's back.
  if (errorPipe > 3) ::close_range(3, static_cast<unsigned>(errorPipe) - 1, 0);
  ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) fail(kStepFolder);
  ::execve(path, argv, envp);
  fail(kStepExec);
  ::_exit(127);
}

std::string formatModes(const struct termios& t) {
  // The layout of GNU stty's -g output, so states read here and by `stty -g` in the child
  // compare equal.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lx:%lx:%lx:%lx", static_cast<unsigned long>(t.c_iflag),
                static_cast<unsigned long>(t.c_oflag), static_cast<unsigned long>(t.c_cflag),
                static_cast<unsigned long>(t.c_lflag));
  std::string s = buf;
  for (std::size_t i = 0; i < NCCS; ++i) {
    std::snprintf(buf, sizeof buf, ":%lx", static_cast<unsigned long>(t.c_cc[i]));
    s += buf;
  }
  return s;
}

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
};

// Every living process from /proc; zombies have ended, whoever is yet to reap them.
std::vector<ProcessInfo> livingProcesses() {
  std::vector<ProcessInfo> all;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return all;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone since the listing
    // The command name in parentheses may hold spaces and ')': the fields follow the last.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    ProcessInfo p;
    p.pid = std::atoi(name);
    if (!(fields >> state >> p.ppid >> p.pgrp >> p.session)) continue;
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    all.push_back(p);
  }
  ::closedir(dir);
  return all;
}

int openPidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

PtyProgram::PtyProgram(const std::string& path, const std::vector<std::string>& args,
                       const std::string& cwd, const Env& env) {
  struct winsize size {};
  size.ws_row = kRows;
  size.ws_col = kColumns;
  int slave = -1;
  // openpty() and login_tty() are forkpty() in two halves: the parent can record the first
  // modes and mark both sides close-on-exec before any child exists.
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
    throw systemError("openpty failed", errno);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  struct termios modes {};
  if (::tcgetattr(slave, &modes) == 0) initialStty_ = formatModes(modes);

  // Everything the child needs is built before fork(): it may not allocate afterwards.
  std::vector<std::string> envStrings = childEnvironment(env);
  std::string program = resolveProgram(path, envStrings);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  auto argv = pointers(argvStrings);
  auto envp = pointers(envStrings);

  // Tells the constructor why exec failed; closes unread when exec succeeds.
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(slave);
    ::close(master_);
    throw systemError("pipe failed", err);
  }
  pid_ = ::fork();
  if (pid_ == 0)
    execChild(slave, errorPipe[1], program.c_str(), argv.data(), envp.data(), cwd.c_str());
  int forkErr = errno;
  ::close(slave);
  ::close(errorPipe[1]);
  if (pid_ < 0) {
    ::close(errorPipe[0]);
    ::close(master_);
    throw systemError("fork failed", forkErr);
  }
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(errorPipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n > 0) {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    ::close(master_);
    master_ = -1;
    if (report[0] == kStepTerminal) throw systemError("cannot set up the terminal", report[1]);
    if (report[0] == kStepFolder) throw systemError("cannot enter " + cwd, report[1]);
    throw systemError("cannot start " + program, report[1]);
  }
  pidfd_ = openPidfd(pid_);
}

PtyProgram::~PtyProgram() {
  if (master_ < 0) return;  // the constructor threw
  if (!reaped_) {
    // Children that left the group are found through their parents while those still run.
    std::vector<int> descendants = descendantsOf(pid_);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    for (int p : descendants) ::kill(p, SIGKILL);
    reap(true);
  }
  // What the child started may outlive it in its session or group. The numbers cannot have
  // been reused while any such process lives, so killing by them hits only those.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (true) {
    bool any = false;
    for (const ProcessInfo& p : livingProcesses()) {
      if (p.session == pid_ || p.pgrp == pid_) {
        ::kill(p.pid, SIGKILL);
        any = true;
      }
    }
    // A killed process still shows as running until it gets the processor, so wait until
    // it is gone: tests check for leftovers right after this.
    if (!any || Clock::now() > deadline) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(master_);
}

bool PtyProgram::readAvailable() {
  if (hungUp_) return false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // EIO (or end of file): every slave descriptor is closed and what was written has been
    // read.
    hungUp_ = true;
    return false;
  }
}

void PtyProgram::pollOnce(milliseconds wait, bool forExit) {
  struct pollfd fds[2];
  nfds_t count = 0;
  if (!hungUp_) fds[count++] = {master_, POLLIN, 0};
  bool watchExit = forExit && pidfd_ >= 0;
  if (watchExit) fds[count++] = {pidfd_, POLLIN, 0};
  // Without a pidfd the child's end is noticed by looking again every few milliseconds.
  if (forExit && !watchExit) wait = std::min(wait, milliseconds(5));
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  int rc = ::poll(fds, count, static_cast<int>(std::max<long>(wait.count(), 0)));
  if (rc > 0 && !hungUp_ && fds[0].revents != 0) readAvailable();
}

void PtyProgram::send(std::string_view bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw systemError("writing to the terminal failed", errno);
    if (Clock::now() > deadline) throw std::runtime_error("the program does not read its input");
    // The input queue is full: keep taking output so a child blocked on writing can get
    // back to reading.
    struct pollfd fds[2] = {{master_, POLLOUT, 0}, {master_, POLLIN, 0}};
    ::poll(fds, hungUp_ ? 1 : 2, 50);
    if (!hungUp_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readAvailable();
  }
}

bool PtyProgram::waitFor(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  readAvailable();
  while (true) {
    if (output_.find(text, mark_) != std::string::npos) return true;
    if (hungUp_) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollOnce(left, false);
  }
}

void PtyProgram::mark() {
  readAvailable();
  mark_ = output_.size();
}

void PtyProgram::markAfter(std::string_view text) {
  std::size_t at = output_.find(text, mark_);
  if (at != std::string::npos) mark_ = at + text.size();
}

void PtyProgram::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

void PtyProgram::resize(unsigned short rows, unsigned short columns) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = columns;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

bool PtyProgram::reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return false;
  reaped_ = true;
  if (rc < 0) return true;  // reaped elsewhere; nothing to learn
  if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    killedBySignal_ = true;
    termSignal_ = WTERMSIG(status);
  }
  return true;
}

void PtyProgram::drainAfterExit() {
  // What the child wrote last may still be on its way through the terminal. The hang-up
  // comes after it; when something else still holds the terminal there is no hang-up, and a
  // short quiet spell ends the wait instead.
  while (readAvailable()) {
    struct pollfd fd = {master_, POLLIN, 0};
    if (::poll(&fd, 1, 50) == 0) break;
  }
}

std::optional<int> PtyProgram::waitExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollOnce(left, true);
  }
  drainAfterExit();
  return exitStatus_;
}

std::string PtyProgram::sttyState() const {
  // Mode requests on the master side act on the slave, so no slave descriptor is needed;
  // holding one open would keep the terminal from hanging up when the child ends.
  struct termios modes {};
  if (::tcgetattr(master_, &modes) != 0) return "";
  return formatModes(modes);
}

std::vector<int> descendantsOf(int pid) {
  std::map<int, std::vector<int>> children;
  for (const ProcessInfo& p : livingProcesses()) children[p.ppid].push_back(p.pid);
  std::vector<int> found;
  std::vector<int> pending{pid};
  while (!pending.empty()) {
    int parent = pending.back();
    pending.pop_back();
    for (int child : children[parent]) {
      found.push_back(child);
      pending.push_back(child);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool anyProcessInGroup(int pgid) {
  auto all = livingProcesses();
  return std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pgrp == pgid; });
}

bool anyProcessInSession(int sid) {
  auto all = livingProcesses();
  return std::any_of(all.begin(), all.end(),
                     [&](const ProcessInfo& p) { return p.session == sid; });
}

}  // namespace ostrel::testing

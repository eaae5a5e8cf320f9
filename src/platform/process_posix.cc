// POSIX body of the command runner: posix_spawn of "/bin/sh -c COMMAND" in a session of
// its own (so the deadline can kill the whole process group and nothing it starts can
// reach the terminal), standard input from /dev/null, standard output and standard error
// sharing one pipe. The calling thread reads the pipe; a helper thread waits for the
// child and tells the reader through a second pipe, so that one poll sees both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/posix_common.h"
#include "platform/process.h"
#include "platform/signals.h"

extern char** environ;

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShell = "/bin/sh";

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() { closeFd(&fds_[0]); }
  void closeWrite() { closeFd(&fds_[1]); }

 private:
  static void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  int fds_[2];
};

// posix_spawn's two attribute objects, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

bool isHidden(std::string_view entry, const std::vector<std::string>& hidden) {
  std::string_view name = entry.substr(0, entry.find('='));
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& hidden) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!isHidden(*e, hidden)) env.emplace_back(*e);
  }
  return env;
}

// The child starts with default signal handling and nothing blocked, whatever this
// program ignores or blocks, and in a new session: its own process group, no terminal.
void setUpChild(SpawnSetup& s, int outFd, const std::string& dir) {
  ::posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  ::posix_spawn_file_actions_adddup2(&s.actions, outFd, 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setpgroup(&s.attr, 0);
#endif
  ::posix_spawnattr_setflags(&s.attr, flags);
}

// "exit status 3", "signal: killed"; empty for a clean exit.
std::string statusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = ::strsignal(WTERMSIG(status));
    if (!text.empty()) text[0] = asciiLowerChar(text[0]);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return "signal: " + text;
  }
  return "exit status unknown";
}

// Waits for the child on a thread of its own and writes one byte to `notifyFd` when it
// has ended, so that the reading thread's poll wakes up.
class ChildWaiter {
 public:
  ChildWaiter(pid_t pid, int notifyFd)
      : thread_([this, pid, notifyFd] {
          int status = 0;
          pid_t got;
          do {
            got = ::waitpid(pid, &status, 0);
          } while (got < 0 && errno == EINTR);
          waitErrno_ = got < 0 ? errno : 0;
          status_ = status;
          char byte = 1;
          while (::write(notifyFd, &byte, 1) < 0 && errno == EINTR) {
          }
        }) {}
  ~ChildWaiter() { join(); }
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;

  // Blocks until the child has ended; then `failureText` may be read.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string failureText() const {
    if (waitErrno_ != 0) return "wait: " + errnoText(waitErrno_);
    return statusText(status_);
  }

 private:
  int status_ = 0;
  int waitErrno_ = 0;
  std::thread thread_;
};

int pollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

void keepOutput(RunResult* result, std::size_t keepBytes, const char* data, std::size_t n) {
  std::size_t room = keepBytes - std::min(keepBytes, result->output.size());
  result->output.append(data, std::min(room, n));
  result->outputBytes += n;
}

// The process groups of commands whose leftovers still held the output open.
std::vector<pid_t>& leftoverGroups() {
  static std::vector<pid_t> groups;
  return groups;
}

// One run's state while its output is read: when the process group is to be signalled,
// and when reading gives up.
class Collector {
 public:
  Collector(pid_t pid, const RunRequest& req, Clock::time_point deadline, RunResult* result)
      : pid_(pid), req_(req), deadline_(deadline), result_(result) {}

  // Reads the output until the command has ended and the output is closed, killing the
  // process group at the deadline (or after an interruption's grace) and giving up on the
  // output a wait delay after the end or the kill.
  void run(int outFd, int notifyFd) {
    std::string buf(65536, '\0');
    for (;;) {
      Clock::time_point now = Clock::now();
      // After a Ctrl-C the whole group goes at the end of the grace, also when the shell
      // itself has ended: background commands ignore SIGINT.
      if (!killed_ && (!ended_ || interruptSent_) && now >= killAt()) kill(now);
      if (ended_ && !outOpen_) return;
      if ((ended_ || killed_) && now >= giveUpAt_) {
        result_->outputHeldOpen = outOpen_;
        return;
      }
      bool watchInterrupt = req_.interruptible && !interruptSent_ && !ended_;
      struct pollfd fds[3] = {{outOpen_ ? outFd : -1, POLLIN, 0},
                              {ended_ ? -1 : notifyFd, POLLIN, 0},
                              {watchInterrupt ? interruptFd() : -1, POLLIN, 0}};
      int timeout = pollTimeoutMs(now, nextEvent());
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        // Without a working poll nothing can be waited for safely: end the run now.
        if (!ended_) ::kill(-pid_, SIGKILL);
        return;
      }
      if (watchInterrupt && interruptPending()) interrupt();
      if (fds[0].revents != 0) readOutput(outFd, &buf);
      if (fds[1].revents != 0) {
        ended_ = true;
        if (!killed_) giveUpAt_ = Clock::now() + req_.waitDelay;
      }
    }
  }

 private:
  Clock::time_point killAt() const { return interruptSent_ ? graceEnd_ : deadline_; }

  Clock::time_point nextEvent() const {
    if (killed_) return giveUpAt_;
    if (!ended_) return killAt();
    return interruptSent_ ? std::min(giveUpAt_, graceEnd_) : giveUpAt_;
  }

  void kill(Clock::time_point now) {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
    giveUpAt_ = now + req_.waitDelay;
  }

  // Ctrl-C reaches the command as it would in a terminal; a command that ignores it is
  // killed after the grace.
  void interrupt() {
    ::kill(-pid_, SIGINT);
    interruptSent_ = true;
    result_->interrupted = true;
    graceEnd_ = std::min(deadline_, Clock::now() + req_.interruptGrace);
  }

  void readOutput(int outFd, std::string* buf) {
    ssize_t n = ::read(outFd, buf->data(), buf->size());
    if (n > 0) {
      keepOutput(result_, req_.keepBytes, buf->data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      outOpen_ = false;
    }
  }

  const pid_t pid_;
  const RunRequest& req_;
  const Clock::time_point deadline_;
  RunResult* result_;
  bool outOpen_ = true, ended_ = false, killed_ = false, interruptSent_ = false;
  Clock::time_point giveUpAt_, graceEnd_;
};

Error checkFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return opError("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return opError("chdir", dir, ENOTDIR);
  return {};
}

}  // namespace

RunResult runCommand(const RunRequest& req) {
  RunResult result;
  Clock::time_point deadline = Clock::now() + req.deadline;
  auto finish = [&] {
    result.deadlinePassed = Clock::now() >= deadline;
    return result;
  };
  if (hasNul(req.command) || hasNul(req.dir)) {
    result.failure = Error("the command or its folder holds a NUL byte");
    return finish();
  }
  if (Error err = checkFolder(req.dir)) {
    result.failure = err;
    return finish();
  }
  Pipe output, notify;
  if (!output.ok() || !notify.ok()) {
    result.failure = Error("pipe: " + errnoText(errno));
    return finish();
  }

  std::vector<std::string> env = childEnvironment(req.hiddenEnv);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = kShell, flag = "-c", command = req.command;
  char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};

  SpawnSetup setup;
  setUpChild(setup, output.write(), req.dir);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kShell, &setup.actions, &setup.attr, argv, envp.data());
  output.closeWrite();
  if (rc != 0) {
    result.failure = Error(std::string("fork/exec ") + kShell + ": " + errnoText(rc));
    return finish();
  }

  std::unique_ptr<ChildWaiter> waiter;
  try {
    waiter = std::make_unique<ChildWaiter>(pid, notify.write());
  } catch (const std::system_error& e) {
    // Without the waiting thread the deadline could not be kept: end the command now.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.failure = Error(std::string("cannot wait for the command: ") + e.what());
    return finish();
  }
  Collector(pid, req, deadline, &result).run(output.read(), notify.read());
  output.closeRead();
  waiter->join();
  if (result.outputHeldOpen) leftoverGroups().push_back(pid);
  if (std::string text = waiter->failureText(); !text.empty()) result.failure = Error(text);
  return finish();
}

void endLeftoverCommands() {
  for (pid_t group : leftoverGroups()) ::kill(-group, SIGKILL);
  leftoverGroups().clear();
}

}  // namespace ostrel::platform

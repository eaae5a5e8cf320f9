/*
 * Launches child processes with posix_spawn. spawnChild is the shared step: it maps each standard
 * stream to a given descriptor or /dev/null, changes folder and picks the environment. runQuietly
 * waits for such a child and reads its peak memory. runProgram wires the streams to pipes, then
 * writes input and drains both outputs in one poll loop until both reach end of file or the
 * time-out kills the child.
 */
#include "support/program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace ostrel::testing {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

// A change with no value removes the variable. The result is sorted by name because the map orders
// it.
std::vector<std::string> environmentWith(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

int spawnChild(const ChildLaunch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The index is the target descriptor. A negative source opens /dev/null, read-only for standard
  // input and write-only for the other two.
  const int fds[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  std::vector<std::string> argv = launch.argv;
  auto argvp = pointers(argv);
  char** env = launch.env != nullptr ? launch.env : environ;
  pid_t pid;
  // posix_spawnp searches PATH for argv[0], while posix_spawn takes it as a path. Both report
  // failure through their return value, which is copied into errno for the caller.
  int rc = launch.searchPath ? ::posix_spawnp(&pid, argvp[0], &actions, nullptr, argvp.data(), env)
                             : ::posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

QuietRun runQuietly(const ChildLaunch& launch) {
  QuietRun run;
  pid_t pid = spawnChild(launch);
  if (pid < 0) return run;
  int status = 0;
  // wait4 reaps the child and fills in its resource usage; ru_maxrss is copied unchanged into
  // maxRssKiB.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // A child killed by a signal leaves exitStatus at -1.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env = environmentWith(options.env);
  // envp points into env, which stays in scope past the spawn.
  auto envp = pointers(env);
  ChildLaunch launch;
  launch.argv = {path};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = envp.data();
  launch.cwd = options.cwd;
  launch.stdinFd = in[0];
  launch.stdoutFd = out[1];
  launch.stderrFd = err[1];
  pid_t pid = spawnChild(launch);
  // Saved at once, before the close calls below can change errno.
  int spawnErr = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) throw std::runtime_error(std::string("spawn failed: ") + ::strerror(spawnErr));

  ProgramResult result;
  std::string_view pending = options.input;
  int inFd = in[1];
  if (pending.empty()) ::close(inFd), inFd = -1;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    int nfds = inFd >= 0 ? 3 : 2;
    // Once standard input is closed, only the two output pipes are polled.
    if (::poll(fds, nfds, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up with no data left makes read return 0, which closes that pipe and lowers `open`.
      // The loop ends when both pipes are closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 || pending.empty()) ::close(inFd), inFd = -1;
    }
  }
  for (int fd : {out[0], err[0], inFd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After a time-out the child was killed, so exitStatus stays -1 and timedOut tells why.
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace ostrel::testing

// Windows body of the command runner: CreateProcessW of "cmd /C COMMAND" started
// suspended, put in a job object of its own (so that the deadline, an interruption and
// the way out end the whole tree of processes it starts), then resumed. Standard input is
// the NUL device; standard output and standard error share the write end of one pipe,
// the only handle the child inherits. The calling thread reads the pipe with overlapped
// reads and waits on the read, the child's end and the interruption event at once.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/win32_common.h"

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The exit code given to the processes of a tree this runner ends itself.
constexpr UINT kKilledExitCode = 1;

std::string exitText(DWORD code) {
  return code == 0 ? std::string() : "exit status " + std::to_string(code);
}

Error checkFolder(const std::string& dir) {
  DWORD attrs = ::GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winError("chdir", dir, ::GetLastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return winError("chdir", dir, ERROR_DIRECTORY);
  return {};
}

// The folder as a full path with "\" separators, as CreateProcessW wants it.
std::wstring fullFolder(const std::string& dir) {
  std::wstring wide = widen(dir);
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD n = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return wide;
  full.resize(n);
  return full;
}

// cmd.exe of the system folder, so that no cmd.exe in the working folder or on the
// search path can stand in for it.
std::wstring interpreterPath() {
  wchar_t folder[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(folder, n) + L"\\cmd.exe";
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment block without the hidden variables, whose names compare
// without regard to case as Windows compares them. Entries such as "=C:=C:\x" (the
// current folder of each drive) have a name that starts with "=".
std::wstring childEnvironment(const std::vector<std::string>& hidden) {
  std::vector<std::wstring> hiddenNames;
  for (const std::string& name : hidden) hiddenNames.push_back(widen(name));
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  if (env != nullptr) {
    for (const wchar_t* e = env; *e != L'\0';) {
      std::wstring_view entry(e);
      e += entry.size() + 1;
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool hide = std::any_of(hiddenNames.begin(), hiddenNames.end(),
                              [&](const std::wstring& h) { return sameName(name, h); });
      if (hide) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  // An empty block still needs its two terminating NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The output pipe: a named pipe so that its read end can be read with overlapped I/O,
// and an inheritable write end for the child.
struct OutputPipe {
  Handle read;
  Handle write;
};

Error makeOutputPipe(OutputPipe* pipe) {
  static std::atomic<unsigned> counter{0};
  DWORD err = ERROR_PIPE_BUSY;
  for (int attempt = 0; attempt < 8 && !pipe->read.ok(); ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\ostrel-run-" + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                        std::to_wstring(::GetTickCount64());
    pipe->read.reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (!pipe->read.ok()) {
      err = ::GetLastError();
      continue;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe->write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe->write.ok()) {
      err = ::GetLastError();
      pipe->read.reset();
    }
  }
  if (!pipe->read.ok()) return Error("pipe: " + winErrorText(err));
  return {};
}

Error makeJob(Handle* job) {
  job->reset(::CreateJobObjectW(nullptr, nullptr));
  if (!job->ok()) return Error("job object: " + winErrorText(::GetLastError()));
  // A crash ends the crashing process instead of waiting on an error report dialog.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job->get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits)))
    return Error("job object: " + winErrorText(::GetLastError()));
  return {};
}

// The attribute list that limits what the child inherits to the handles named in it.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      list_ = list;
  }
  ~InheritList() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Null when the list could not be made; the child then inherits every inheritable
  // handle, which the runner's own handles other than these are not.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts "cmd /C COMMAND" suspended in `dir`, puts it in `job` and lets it run.
Error startChild(const RunRequest& req, HANDLE job, HANDLE output, Handle* process) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.ok()) return Error("open NUL: " + winErrorText(::GetLastError()));

  InheritList inheritList({input.get(), output});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = output;
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (inheritList.get() != nullptr) {
    startup.lpAttributeList = inheritList.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring program = interpreterPath();
  // cmd reads everything after "/C " as the command line, quotes and all.
  std::wstring commandLine = L"cmd /C " + widen(req.command);
  std::wstring env = childEnvironment(req.hiddenEnv);
  std::wstring folder = fullFolder(req.dir);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        env.data(), folder.c_str(), &startup.StartupInfo, &info))
    return Error("fork/exec cmd: " + winErrorText(::GetLastError()));
  process->reset(info.hProcess);
  Handle thread(info.hThread);
  if (!::AssignProcessToJobObject(job, info.hProcess)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(info.hProcess, kKilledExitCode);
    ::WaitForSingleObject(info.hProcess, 5000);
    process->reset();
    return Error("fork/exec cmd: " + winErrorText(err));
  }
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    DWORD err = ::GetLastError();
    ::TerminateJobObject(job, kKilledExitCode);
    ::WaitForSingleObject(info.hProcess, 5000);
    process->reset();
    return Error("fork/exec cmd: " + winErrorText(err));
  }
  return {};
}

DWORD waitTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, 1 << 30));
}

void keepOutput(RunResult* result, std::size_t keepBytes, const char* data, std::size_t n) {
  std::size_t room = keepBytes - std::min(keepBytes, result->output.size());
  result->output.append(data, std::min(room, n));
  result->outputBytes += n;
}

// The jobs of commands that left processes running: those that held the output open
// after their command ended, and those started to go on by themselves.
std::mutex leftoverLock;
std::vector<HANDLE>& leftoverJobs() {
  static std::vector<HANDLE> jobs;
  return jobs;
}

bool jobHasProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info),
                                   nullptr))
    return false;
  return info.ActiveProcesses > 0;
}

// One run's state while its output is read: when the tree is ended, and when reading
// gives up.
class Collector {
 public:
  Collector(HANDLE process, HANDLE job, HANDLE output, const RunRequest& req,
            Clock::time_point deadline, RunResult* result)
      : process_(process),
        job_(job),
        output_(output),
        req_(req),
        deadline_(deadline),
        result_(result),
        buf_(65536, '\0') {}

  ~Collector() { stopReading(); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Reads the output until the command has ended and the output is closed, ending the
  // tree at the deadline or on an interruption and giving up on the output a wait delay
  // after the end or the kill. False when waiting itself failed (the tree is ended then).
  bool run() {
    readDone_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!readDone_.ok()) {
      waitError_ = ::GetLastError();
      kill(Clock::now());
      return false;
    }
    for (;;) {
      Clock::time_point now = Clock::now();
      if (!killed_ && !ended_ && now >= deadline_) kill(now);
      if (outOpen_ && !readPending_) startRead();
      if (ended_ && !outOpen_) return true;
      if ((ended_ || killed_) && now >= giveUpAt_) {
        result_->outputHeldOpen = outOpen_;
        return true;
      }
      // The interruption comes first: a flood of output must not hide it.
      HANDLE handles[3];
      DWORD count = 0;
      int interruptAt = -1, processAt = -1, readAt = -1;
      if (req_.interruptible && !killed_ && !ended_) {
        interruptAt = static_cast<int>(count);
        handles[count++] = interruptEvent();
      }
      if (!ended_) {
        processAt = static_cast<int>(count);
        handles[count++] = process_;
      }
      if (readPending_) {
        readAt = static_cast<int>(count);
        handles[count++] = readDone_.get();
      }
      DWORD timeout = waitTimeoutMs(now, nextEvent());
      DWORD got = count == 0 ? (::Sleep(timeout), WAIT_TIMEOUT)
                             : ::WaitForMultipleObjects(count, handles, FALSE, timeout);
      if (got == WAIT_TIMEOUT) continue;
      if (got == WAIT_FAILED || got >= WAIT_OBJECT_0 + count) {
        // Without a working wait nothing can be waited for safely: end the tree now.
        waitError_ = got == WAIT_FAILED ? ::GetLastError() : ERROR_INVALID_HANDLE;
        if (!ended_) kill(Clock::now());
        return false;
      }
      int index = static_cast<int>(got - WAIT_OBJECT_0);
      if (index == interruptAt) {
        result_->interrupted = true;
        kill(Clock::now(), std::min(req_.waitDelay, req_.interruptGrace));
      } else if (index == processAt) {
        ended_ = true;
        if (!killed_) giveUpAt_ = Clock::now() + req_.waitDelay;
      } else if (index == readAt) {
        finishRead();
      }
    }
  }

  bool ended() const { return ended_; }
  // The error that made `run` fail.
  DWORD waitError() const { return waitError_; }

  // Ends any read still under way; its bytes, if it had got some, are kept.
  void stopReading() {
    if (!readPending_) return;
    ::CancelIoEx(output_, &overlapped_);
    DWORD n = 0;
    if (::GetOverlappedResult(output_, &overlapped_, &n, TRUE) && n > 0)
      keepOutput(result_, req_.keepBytes, buf_.data(), n);
    readPending_ = false;
  }

 private:
  Clock::time_point nextEvent() const {
    if (killed_ || ended_) return giveUpAt_;
    return deadline_;
  }

  // Windows has no Ctrl-C for a tree of processes without a console shared with this
  // program: an interruption, like the deadline, ends the tree at once.
  void kill(Clock::time_point now, std::chrono::milliseconds readOn) {
    ::TerminateJobObject(job_, kKilledExitCode);
    killed_ = true;
    giveUpAt_ = now + readOn;
  }
  void kill(Clock::time_point now) { kill(now, req_.waitDelay); }

  void startRead() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = readDone_.get();
    if (::ReadFile(output_, buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      readPending_ = true;
    } else {
      outOpen_ = false;  // ERROR_BROKEN_PIPE: every write end is closed
    }
  }

  void finishRead() {
    readPending_ = false;
    DWORD n = 0;
    if (::GetOverlappedResult(output_, &overlapped_, &n, FALSE) ||
        ::GetLastError() == ERROR_MORE_DATA) {
      // A read of nothing is the end of the output, as some pipes report it.
      if (n == 0) outOpen_ = false;
      keepOutput(result_, req_.keepBytes, buf_.data(), n);
    } else {
      outOpen_ = false;
    }
  }

  const HANDLE process_, job_, output_;
  const RunRequest& req_;
  const Clock::time_point deadline_;
  RunResult* result_;
  std::string buf_;
  Handle readDone_;
  OVERLAPPED overlapped_{};
  bool readPending_ = false;
  bool outOpen_ = true, ended_ = false, killed_ = false;
  DWORD waitError_ = 0;
  Clock::time_point giveUpAt_;
};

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
  OutputPipe pipe;
  Handle job, process;
  if (Error err = makeOutputPipe(&pipe)) {
    result.failure = err;
    return finish();
  }
  if (Error err = makeJob(&job)) {
    result.failure = err;
    return finish();
  }
  Error started = startChild(req, job.get(), pipe.write.get(), &process);
  // Only the child's copy of the write end may keep the output open from here on.
  pipe.write.reset();
  if (started) {
    result.failure = started;
    return finish();
  }

  bool waited;
  bool ended;
  DWORD waitError;
  {
    Collector collector(process.get(), job.get(), pipe.read.get(), req, deadline, &result);
    waited = collector.run();
    collector.stopReading();
    ended = collector.ended();
    waitError = collector.waitError();
  }
  pipe.read.reset();
  // A tree ended by this runner is gone a moment after the kill.
  if (!ended) ended = ::WaitForSingleObject(process.get(), 5000) == WAIT_OBJECT_0;
  DWORD code = 0;
  if (!waited) {
    result.failure = Error("wait: " + winErrorText(waitError));
  } else if (!ended || !::GetExitCodeProcess(process.get(), &code)) {
    result.failure = Error("wait: the command did not end");
  } else if (std::string text = exitText(code); !text.empty()) {
    result.failure = Error(text);
  }
  if (result.outputHeldOpen || jobHasProcesses(job.get())) {
    std::lock_guard<std::mutex> lock(leftoverLock);
    leftoverJobs().push_back(job.release());
  }
  return finish();
}

void endLeftoverCommands() {
  std::lock_guard<std::mutex> lock(leftoverLock);
  for (HANDLE job : leftoverJobs()) {
    ::TerminateJobObject(job, kKilledExitCode);
    ::CloseHandle(job);
  }
  leftoverJobs().clear();
}

}  // namespace ostrel::platform

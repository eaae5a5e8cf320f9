/*
 * Tests of runCommand on Windows: each case builds a request for a fresh folder, runs it through
 * cmd and checks the output, the byte count, the failure text and the result's flags. Table-driven
 * cases run under SCOPED_TRACE so a failing case names itself. The timing tests bound how long a
 * run took, to show that the deadline, the wait delay and the interruption grace end the whole
 * tree of processes. The interruption tests install the signal handlers first and clear the
 * interruption after each run, because it stays set until cleared.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A path as UTF-8, the form the program's paths take.
std::string utf8(const std::filesystem::path& path) {
  // u8string holds char8_t, so its bytes are copied into a plain std::string, the type the
  // program's paths use.
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder under the system's temporary folder (its name holds a space and a
// letter outside ASCII), removed with everything in it at the end.
class TestFolder {
 public:
  TestFolder() {
    // The process id and this counter keep the folders of parallel test processes, and of tests
    // within one process, apart.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (L"ostrel process \u00e9 " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    // The error_code overload reports failures, such as a file still held by a leftover process,
    // into `ignored` instead of throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  std::string path() const { return utf8(path_); }
  std::filesystem::path file(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable of this process for as long as the object lives.
class ScopedVariable {
 public:
  // Only the pointer is kept, so `name` must outlive the object; the callers pass string literals.
  // childEnvironment reads this process's environment, so a variable set here reaches the command
  // unless hidden.
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    ::SetEnvironmentVariableW(name, value);
  }
  // A null value deletes the variable.
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// Only ASCII letters are folded, so the non-ASCII letter in the folder name must match byte for
// byte.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Waits up to two seconds for `done` to hold; a killed process may take a moment to go.
template <typename Check>
bool within2s(Check done) {
  // A final check after the loop counts a condition that became true just as the two seconds ran
  // out.
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

RunRequest request(const TestFolder& dir, std::string command) {
  RunRequest req;
  req.command = std::move(command);
  req.dir = dir.path();
  // The deadline is far beyond any case here; the 500 ms wait delay is what the held-output test
  // measures against.
  req.deadline = 10s;
  req.waitDelay = 500ms;
  return req;
}

TEST(RunCommandWin32, OutputAndExitStatus) {
  TestFolder dir;
  struct Case {
    const char* name;
    const char* command;
    std::optional<std::string> output;  // not compared when empty: the text is cmd's own
    std::string failure;
  };
  const Case kCases[] = {
      {"exit status", "echo hi & exit 3", "hi \r\n", "exit status 3"},
      {"success", "echo ok", "ok\r\n", ""},
      {"unknown command", "ostrel-no-such-command", std::nullopt, "exit status 9009"},
      {"both streams in order", "echo out& echo err>&2& echo more", "out\r\nerr\r\nmore\r\n", ""},
      {"quotes reach cmd as written", R"(echo "a  b" \"c\")", "\"a  b\" \\\"c\\\"\r\n", ""},
      {"large exit code", "exit -2", std::nullopt, "exit status 4294967294"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = runCommand(request(dir, c.command));
    if (c.output) {
      EXPECT_EQ(r.output, *c.output);
    }
    // For these short outputs every byte counted is also kept.
    EXPECT_EQ(r.outputBytes, r.output.size());
    EXPECT_EQ(r.failure.message(), c.failure);
    EXPECT_EQ(static_cast<bool>(r.failure), !c.failure.empty());
    EXPECT_FALSE(r.deadlinePassed);
    EXPECT_FALSE(r.outputHeldOpen);
    EXPECT_FALSE(r.interrupted);
  }
}

TEST(RunCommandWin32, RefusesWhatCannotStart) {
  TestFolder dir;
  std::filesystem::path file = dir.file("plain.txt");
  std::ofstream(file) << "text";
  std::string missing = utf8(dir.file("missing"));
  struct Case {
    const char* name;
    std::string command, folder, failure;
  };
  const Case kCases[] = {
      {"NUL in the command", std::string("echo a\0b", 8), dir.path(),
       "the command or its folder holds a NUL byte"},
      {"NUL in the folder", "echo a", dir.path() + std::string(1, '\0'),
       "the command or its folder holds a NUL byte"},
      {"missing folder", "echo a", missing, "chdir " + missing + ": no such file or directory"},
      {"file as folder", "echo a", utf8(file), "chdir " + utf8(file) + ": not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRequest req = request(dir, c.command);
    req.dir = c.folder;
    RunResult r = runCommand(req);
    EXPECT_EQ(r.failure.message(), c.failure);
    // Each refusal comes before any child starts, so nothing is read.
    EXPECT_EQ(r.outputBytes, 0u);
  }
}

TEST(RunCommandWin32, DeadlineEndsTheWholeTree) {
  TestFolder dir;
  struct Case {
    const char* name;
    const char* command;
  };
  // In the second a grandchild holds the output open: killing cmd alone would leave the
  // run reading until the wait delay, with the output held open.
  const Case kCases[] = {
      {"foreground", "echo started& ping -n 30 127.0.0.1 >nul& echo never"},
      {"with a grandchild",
       "echo started& start /b ping -n 30 127.0.0.1 >nul& ping -n 31 127.0.0.1 >nul"},
      {"busy loop", "echo started& for /L %i in (1,0,2) do @rem"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRequest req = request(dir, c.command);
    // With a 5 s wait delay, finishing under 4 s shows the job kill ended any grandchild holding
    // the pipe, instead of the run reading on until the delay passed. The loop "for /L %i in
    // (1,0,2)" has step 0 and never ends.
    req.deadline = 2s;
    req.waitDelay = 5s;
    Clock::time_point start = Clock::now();
    RunResult r = runCommand(req);
    auto took = Clock::now() - start;
    EXPECT_TRUE(r.deadlinePassed);
    EXPECT_FALSE(r.outputHeldOpen);
    EXPECT_TRUE(r.failure);
    EXPECT_EQ(r.output, "started\r\n");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
  }
}

TEST(RunCommandWin32, KeepsTheFirstBytesAndCountsAll) {
  TestFolder dir;
  // More than the pipe holds at once.
  std::string all;
  // 8000 lines of 12 bytes make 96000 bytes, more than the 65536-byte pipe buffer and the read
  // buffer, so several reads are needed.
  for (int i = 0; i < 8000; ++i) all += "0123456789\r\n";
  // Binary mode writes "\r\n" as is, so the file matches `all` byte for byte.
  std::ofstream(dir.file("big.txt"), std::ios::binary) << all;
  // 0 keeps nothing, 5 keeps a prefix, 70000 ends partway into a later read, all.size() keeps
  // exactly everything, and the largest size_t keeps everything because keepOutput limits the copy
  // to the room left.
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{70000}, all.size(),
                           static_cast<std::size_t>(-1)}) {
    SCOPED_TRACE(keep);
    RunRequest req = request(dir, "type big.txt");
    req.keepBytes = keep;
    RunResult r = runCommand(req);
    EXPECT_EQ(r.outputBytes, all.size());
    EXPECT_TRUE(r.output == all.substr(0, keep)) << r.output.size() << " bytes kept";
    EXPECT_TRUE(r.failure.ok()) << r.failure.message();
  }
}

TEST(RunCommandWin32, HiddenVariablesDoNotReachTheCommand) {
  TestFolder dir;
  ScopedVariable secret(L"OSTREL_PROCESS_TEST_SECRET", L"hidden-value");
  ScopedVariable visible(L"OSTREL_PROCESS_TEST_VISIBLE", L"shown-value");
  // "set PREFIX" lists the variables whose names start with it; the hidden name that is not set
  // must not cause a failure.
  RunRequest req = request(dir, "set OSTREL_PROCESS_TEST_");
  // Windows compares variable names without regard to case.
  req.hiddenEnv = {"Ostrel_Process_Test_Secret", "OSTREL_PROCESS_TEST_NOT_SET"};
  RunResult r = runCommand(req);
  EXPECT_EQ(r.output, "OSTREL_PROCESS_TEST_VISIBLE=shown-value\r\n");
  EXPECT_TRUE(r.failure.ok()) << r.failure.message();
}

TEST(RunCommandWin32, RunsInTheGivenFolder) {
  TestFolder dir;
  std::string backslashed = dir.path();
  std::string slashed = backslashed;
  // fullFolder passes the folder through GetFullPathNameW, which turns "/" into "\", so both
  // spellings print the backslashed path.
  for (char& c : slashed)
    if (c == '\\') c = '/';
  for (const std::string& folder : {backslashed, slashed}) {
    SCOPED_TRACE(folder);
    // In UTF-8, cmd writes the folder's name as the program spells it.
    RunRequest req = request(dir, "chcp 65001 >nul& cd");
    req.dir = folder;
    RunResult r = runCommand(req);
    EXPECT_EQ(lowerAscii(r.output), lowerAscii(backslashed + "\r\n"));
    EXPECT_TRUE(r.failure.ok()) << r.failure.message();
  }
}

// Whether some process still has the file open: opening it without sharing fails then.
bool heldByAProcess(const std::filesystem::path& file) {
  // Share mode 0 fails with ERROR_SHARING_VIOLATION while any other handle to the file is open,
  // here the redirected output of ping.
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

TEST(RunCommandWin32, GrandchildHoldingTheOutputIsCutAtTheWaitDelayAndEndedOnTheWayOut) {
  TestFolder dir;
  // The inner cmd and ping write nothing more, but their standard error is the pipe.
  RunRequest req = request(dir, "start /b cmd /c \"ping -n 30 127.0.0.1 >held.txt\"& echo started");
  Clock::time_point start = Clock::now();
  RunResult r = runCommand(req);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.output, "started\r\n");
  EXPECT_TRUE(r.outputHeldOpen);
  EXPECT_TRUE(r.failure.ok()) << r.failure.message();
  EXPECT_FALSE(r.deadlinePassed);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);

  std::filesystem::path held = dir.file("held.txt");
  // The grandchild goes on running after the run...
  EXPECT_TRUE(within2s([&] { return std::filesystem::exists(held); }));
  EXPECT_TRUE(heldByAProcess(held));
  // ...until the program's way out.
  endLeftoverCommands();
  EXPECT_TRUE(within2s([&] { return !heldByAProcess(held); }));
}

TEST(RunCommandWin32, InterruptionEndsTheTreeOnlyWhenInterruptible) {
  // The handlers must be in place before raiseInterrupt has something to set and wake.
  installSignalHandlers();
  TestFolder dir;
  struct Case {
    const char* name;
    bool interruptible;
    const char* command;
    std::string output;
  };
  // The interruption is pending before the run starts: it stays set until cleared.
  const Case kCases[] = {
      {"interruptible", true, "start /b ping -n 30 127.0.0.1 >nul& ping -n 31 127.0.0.1 >nul", ""},
      {"not interruptible", false, "echo done", "done\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRequest req = request(dir, c.command);
    req.interruptible = c.interruptible;
    req.interruptGrace = 1s;
    // Raised before the run: the interruptible run sees it at its first wait and kills the tree,
    // giving exit code 1 and so a failure; the other run never waits on the interruption, so "echo
    // done" ends normally.
    raiseInterrupt();
    Clock::time_point start = Clock::now();
    RunResult r = runCommand(req);
    auto took = Clock::now() - start;
    clearInterrupt();
    EXPECT_EQ(r.interrupted, c.interruptible);
    EXPECT_EQ(static_cast<bool>(r.failure), c.interruptible);
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.outputHeldOpen);
    EXPECT_FALSE(r.deadlinePassed);
    EXPECT_LT(took, 2s);
  }
}

TEST(RunCommandWin32, InterruptionDuringTheRunEndsItWithinTheGrace) {
  installSignalHandlers();
  TestFolder dir;
  RunRequest req =
      request(dir, "echo started& start /b ping -n 30 127.0.0.1 >nul& ping -n 31 127.0.0.1 >nul");
  req.interruptible = true;
  req.interruptGrace = 1s;
  // The interruption comes while runCommand waits. Reading then goes on for min(waitDelay 500 ms,
  // grace 1 s) = 500 ms at most, so the run ends before 2.5 s.
  std::thread interrupter([] {
    std::this_thread::sleep_for(1500ms);
    raiseInterrupt();
  });
  Clock::time_point start = Clock::now();
  RunResult r = runCommand(req);
  auto took = Clock::now() - start;
  interrupter.join();
  clearInterrupt();
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.output, "started\r\n");
  EXPECT_FALSE(r.outputHeldOpen);
  EXPECT_FALSE(r.deadlinePassed);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 1500ms + req.interruptGrace);
}

}  // namespace
}  // namespace ostrel::platform

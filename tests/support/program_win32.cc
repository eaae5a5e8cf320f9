// Starting a test's child program on Windows: CreateProcessW with pipes for the three
// standard streams, the environment given as a block, and TerminateProcess at the
// time-out.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/program.h"
#include "support/wide_text_win32.h"

namespace ostrel::testing {
namespace {

// Uppercases byte by byte, passing each char to toupper as unsigned char so bytes above 127 never
// arrive as negative values; the result serves only as the case-free key for environment names.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One argument quoted as the C runtime's parser reads it back.
void appendQuoted(std::wstring* line, const std::wstring& arg) {
  // An argument with no space, tab or quote goes in bare; an empty one falls through and is
  // written as "" so it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  // Backslashes are counted, not written, because their meaning depends on what follows: only
  // before a quote or the closing quote must they be doubled.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Example: a\"b reaches the quote with one backslash pending, so 1*2+1 = 3 backslashes and
    // then the quote are written, giving a\\\"b, which parses back to a\"b.
    if (c == L'"') line->append(backslashes * 2 + 1, L'\\');
    else line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

// Holds no ownership: runProgram closes every end itself, on success and failure alike.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  // The child's end is inheritable, ours is not.
  explicit Pipe(bool childReads) {
    // TRUE makes both ends inheritable; the next line clears the flag on the end this process
    // keeps.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &sa, 0)) throw std::runtime_error("pipe failed");
    ::SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  }
};

// Stops once ReadFile fails or reads nothing, which happens after every write end is closed. Each
// pipe gets its own reader thread so a child filling one pipe cannot stall while the other is
// read.
void drain(HANDLE from, std::string* into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  ::CloseHandle(from);
}

}  // namespace

std::vector<std::string> environmentWith(const EnvChanges& changes) {
  // Windows names match without regard to case; the first spelling seen is kept.
  std::map<std::string, std::pair<std::string, std::string>> vars;
  // The block is a run of NUL-ended strings ended by an empty one, which stops the loop.
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string entry = narrow(e);
    // Searching from index 1 keeps a leading '=' in the name, so "=C:=C:\x" splits into "=C:" and
    // "C:\x".
    std::size_t eq = entry.find('=', 1);  // "=C:=C:\x" entries start with '='
    if (eq == std::string::npos) continue;
    vars[upper(entry.substr(0, eq))] = {entry.substr(0, eq), entry.substr(eq + 1)};
  }
  ::FreeEnvironmentStringsW(block);
  // A change with a value replaces any entry of that name in any case and takes the change's
  // spelling; one without a value erases it, doing nothing when absent.
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[upper(name)] = {name, *value};
    } else {
      vars.erase(upper(name));
    }
  }
  std::vector<std::string> env;
  // The uppercased key only orders the entries; the stored spelling is what gets written.
  for (const auto& [key, entry] : vars) env.push_back(entry.first + "=" + entry.second);
  return env;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  std::wstring line;
  // With no application name given, CreateProcessW takes the program from this first token, so the
  // path is quoted like any argument.
  appendQuoted(&line, widen(path));
  for (const std::string& a : args) {
    line.push_back(L' ');
    appendQuoted(&line, widen(a));
  }
  std::wstring envBlock;
  // Each entry ends with a NUL and one more NUL ends the block, in wide characters to match
  // CREATE_UNICODE_ENVIRONMENT.
  for (const std::string& e : environmentWith(options.env)) envBlock += widen(e) + L'\0';
  envBlock.push_back(L'\0');

  Pipe in(true), out(false), err(false);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read;
  si.hStdOutput = out.write;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  std::wstring cwd = widen(options.cwd);
  // An empty cwd passes null, keeping this process's folder. The child's pipe ends are closed
  // right after, started or not; a write end left open here would keep the readers from ever
  // seeing end of file.
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock.data(),
                                  cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  ::CloseHandle(in.read);
  ::CloseHandle(out.write);
  ::CloseHandle(err.write);
  ProgramResult result;
  if (!started) {
    ::CloseHandle(in.write);
    ::CloseHandle(out.read);
    ::CloseHandle(err.read);
    // exitStatus stays unset, and the reason goes in err.
    result.err = "cannot start " + path;
    return result;
  }
  ::CloseHandle(pi.hThread);
  // Closing the handle after the last write gives the child end of file on its input; a failed
  // write drops the rest.
  std::thread writer([h = in.write, input = options.input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) break;
      rest.remove_prefix(n);
    }
    ::CloseHandle(h);
  });
  std::thread outReader(drain, out.read, &result.out);
  std::thread errReader(drain, err.read, &result.err);
  DWORD waited = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(options.timeout.count()));
  // The second wait lets termination finish; exit code 1 is never reported, since exitStatus stays
  // unset on a time-out.
  if (waited == WAIT_TIMEOUT) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    result.timedOut = true;
  }
  DWORD code = 0;
  if (!result.timedOut && ::GetExitCodeProcess(pi.hProcess, &code))
    result.exitStatus = static_cast<int>(code);
  ::CloseHandle(pi.hProcess);
  // Joined only after the process has ended, so the readers have returned what was written before
  // the pipes closed.
  writer.join();
  outReader.join();
  errReader.join();
  return result;
}

}  // namespace ostrel::testing

// A whole turn of the program in which the model searches, and the search tool alone on all
// its threads and on one, against grep and ripgrep (with one thread and with all, when
// installed) on a real folder tree, for a pattern that matches nothing, so every text file
// is read and scanned whole. Runs alternate between the programs; prints medians and
// ratios.
//
//   search_bench [folder=/usr/include] [rounds=15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/program.h"
#include "support/test_env.h"
#include "support/timing.h"
#include "tools/internal.h"

using ostrel::testing::median;
using ostrel::testing::millisOf;

namespace {

constexpr char kPattern[] = "ostrel-pattern-found-nowhere-5ac1";

// Runs a program found on PATH with its output thrown away; false when it cannot start.
// grep and rg exit with 1 when nothing matched; 127 means the program was not found.
bool runProgram(std::vector<std::string> args) {
  ostrel::testing::ChildLaunch launch;
  launch.argv = std::move(args);
  launch.searchPath = true;
  int status = ostrel::testing::runQuietly(launch).exitStatus;
  return status == 0 || status == 1;
}

// The whole program for one turn in which the model searches the folder: start-up, the
// request, the search tool, its result sent back, the closing reply and the exit, against
// a fake service in this process.
class WholeTurn {
 public:
  explicit WholeTurn(const std::string& root) : root_(root) {
    std::filesystem::create_directories(home_.path() + "/.ostrel-code");
    ostrel::testing::writeFile(home_.path() + "/.ostrel-code/config.json",
                               "{\"api_key\":\"bench\",\"trusted\":[\"" + root + "\"]}");
    ok_ = svc_.start().ok();
    svc_.stopRecording();
  }

  bool run() {
    if (!ok_) return false;
    // A new session in a second that already has one waits for the next second; a user
    // does not start two in a second, so each run starts without the last run's session.
    std::filesystem::remove_all(home_.path() + "/.ostrel-code/sessions");
    svc_.push(ostrel::testing::Route::kMessages,
              ostrel::testing::Scripted::text(200, "<tool name=\"search\" pattern=\"" +
                                                       std::string(kPattern) +
                                                       "\" path=\".\"></tool>\n"));
    svc_.push(ostrel::testing::Route::kMessages,
              ostrel::testing::Scripted::text(200, "It is found nowhere.\n"));
    ostrel::testing::ProgramOptions options;
    options.cwd = root_;
    options.env = {{"HOME", home_.path()},
                   {"OSTREL_API_KEY", std::nullopt},
                   {"OSTREL_BASE_URL", svc_.baseURL()}};
    options.input = "where is it?\n";
    ostrel::testing::ProgramResult result = ostrel::testing::runProgram(OSTREL_BINARY, {}, options);
    return result.exitStatus == 0 && result.out.find("It is found nowhere.") != std::string::npos;
  }

 private:
  std::string root_;
  ostrel::testing::TempDir home_;
  ostrel::testing::FakeService svc_;
  bool ok_ = false;
};

struct Contender {
  std::string name;
  std::function<bool()> run;
  std::vector<double> millis;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/usr/include";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  root = std::filesystem::canonical(root).string();

  std::size_t hits = 0;
  std::vector<Contender> contenders;
  const unsigned threads = ostrel::tools::searchThreads();
  WholeTurn turn(root);
  contenders.push_back({"a whole turn", [&] { return turn.run(); }, {}});
  contenders.push_back({"search tool",
                        [&] {
                          hits = ostrel::tools::searchFiles(root, root, kPattern, threads).size();
                          return true;
                        },
                        {}});
  contenders.push_back({"search tool, 1 thread",
                        [&] {
                          hits = ostrel::tools::searchFiles(root, root, kPattern, 1).size();
                          return true;
                        },
                        {}});
  contenders.push_back(
      {"grep -rnF",
       [&] {
         return runProgram({"grep", "-rnF", "--binary-files=without-match", "-e", kPattern, root});
       },
       {}});
  contenders.push_back(
      {"rg -nF -j1",
       [&] {
         return runProgram({"rg", "-nF", "--no-ignore", "-j1", "-e", kPattern, root});
       },
       {}});
  contenders.push_back({"rg -nF",
                        [&] {
                          return runProgram({"rg", "-nF", "--no-ignore", "-e", kPattern, root});
                        },
                        {}});

  // One untimed run each warms the page cache and finds out what is installed.
  std::erase_if(contenders, [](Contender& c) { return !c.run(); });
  for (int i = 0; i < rounds; ++i)
    for (Contender& c : contenders) c.millis.push_back(millisOf([&] { c.run(); }));

  std::printf(
      "search for a pattern found nowhere in %s, %d rounds, %u searching threads (result %zu "
      "bytes)\n",
      root.c_str(), rounds, threads, hits);
  auto medianOf = [&](const std::string& name) {
    for (const Contender& c : contenders) {
      if (c.name == name) return median(c.millis);
    }
    return 0.0;
  };
  const double wholeTurn = medianOf("a whole turn"), tool = medianOf("search tool");
  for (const Contender& c : contenders) {
    double m = median(c.millis);
    std::printf(
        "  %-22s median %8.2f ms   a whole turn / this = %.2f   search tool / this = %.2f\n",
        c.name.c_str(), m, wholeTurn / m, tool / m);
  }
  std::printf("targets: search tool / grep <= 1.00; a whole turn / rg -j1 <= 0.75, / rg <= 1.10\n");
  return 0;
}

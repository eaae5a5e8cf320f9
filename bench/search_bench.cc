// The search tool, on all its threads and on one, against grep and ripgrep (with one
// thread and with all, when installed) on a real folder tree, for a pattern that matches
// nothing, so every text file is read and scanned whole. Runs alternate between the
// programs; prints medians and ratios.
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

#include "support/program.h"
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
  double ours = median(contenders[0].millis);
  for (const Contender& c : contenders) {
    double m = median(c.millis);
    std::printf("  %-22s median %8.2f ms   search tool / this = %.2f\n", c.name.c_str(), m,
                ours / m);
  }
  std::printf("targets: search tool / grep <= 1.00, / rg -j1 <= 0.75, / rg <= 1.10\n");
  return 0;
}

// Start-up time and memory: the agent from exec to its input prompt and exit on end of
// input, in a trusted workspace, measured alternately with a program that only prints a
// banner. Prints medians, the ratio, and the peak resident set size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/test_env.h"
#include "support/timing.h"

using ostrel::testing::median;

namespace {

struct Sample {
  double millis;
  long maxRssKiB;
};

Sample runOnce(const std::string& program, const std::string& cwd, char** env) {
  ostrel::testing::ChildLaunch launch;
  launch.argv = {program};
  launch.env = env;
  launch.cwd = cwd;
  auto start = std::chrono::steady_clock::now();
  ostrel::testing::QuietRun run = ostrel::testing::runQuietly(launch);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), run.maxRssKiB};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  ostrel::testing::TempDir home, workspace;
  std::filesystem::create_directories(home.path() + "/.ostrel-code/sessions");
  ostrel::testing::writeFile(
      home.path() + "/.ostrel-code/config.json",
      "{\"api_key\":\"sk-bench-key\",\"trusted\":[\"" + workspace.path() + "\"]}");
  std::vector<std::string> envText = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  std::vector<double> agent, floor;
  long agentRss = 0, floorRss = 0;
  for (int i = 0; i < runs; ++i) {
    Sample a = runOnce(OSTREL_BINARY, workspace.path(), env.data());
    Sample f = runOnce(FLOOR_BINARY, workspace.path(), env.data());
    agent.push_back(a.millis);
    floor.push_back(f.millis);
    agentRss = std::max(agentRss, a.maxRssKiB);
    floorRss = std::max(floorRss, f.maxRssKiB);
  }
  double ma = median(agent), mf = median(floor);
  std::printf("start-up to prompt and exit, %d runs each (median)\n", runs);
  std::printf("  ostrel        %.3f ms   peak RSS %.1f MiB\n", ma, agentRss / 1024.0);
  std::printf("  banner floor  %.3f ms   peak RSS %.1f MiB\n", mf, floorRss / 1024.0);
  std::printf("  ratio         %.2fx (target <= 3x, <= 8 MiB)\n", ma / mf);
  return 0;
}

// Start-up time of the Windows program under wine: ostrel.exe from its start to the input
// prompt and exit on end of input, in a trusted workspace, measured alternately with a
// program of the same toolchain that only prints a banner. Prints medians, the ratio and
// the size of ostrel.exe.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state/json.h"
#include "support/program.h"
#include "support/test_env.h"
#include "support/timing.h"

using ostrel::testing::median;
using ostrel::testing::millisOf;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  ostrel::testing::TempDir home, workspace;
  std::filesystem::create_directories(home.file(".ostrel-code/sessions"));
  std::string config = "{\"api_key\":\"sk-bench-key\",\"trusted\":[";
  ostrel::appendJsonString(&config, workspace.path());
  config += "]}";
  ostrel::testing::writeFile(home.file(".ostrel-code/config.json"), config);

  ostrel::testing::ProgramOptions options;
  options.cwd = workspace.path();
  options.env = {{"USERPROFILE", home.path()}, {"OSTREL_API_KEY", std::nullopt}};
  std::vector<double> agent, floor;
  for (int i = 0; i < runs; ++i) {
    agent.push_back(millisOf([&] { ostrel::testing::runProgram(OSTREL_BINARY, {}, options); }));
    floor.push_back(millisOf([&] { ostrel::testing::runProgram(FLOOR_BINARY, {}, options); }));
  }
  double ma = median(agent), mf = median(floor);
  std::printf("Windows start-up to prompt and exit under wine, %d runs each (median)\n", runs);
  std::printf("  ostrel.exe    %.3f ms\n", ma);
  std::printf("  banner floor  %.3f ms\n", mf);
  std::printf("  ratio         %.2fx (target <= 3x)\n", ma / mf);
  std::printf("  ostrel.exe    %.2f MiB\n",
              static_cast<double>(std::filesystem::file_size(OSTREL_BINARY)) / (1024 * 1024));
  return 0;
}

// The command tool's own cost: running `true` through the tool (consent always given,
// output captured, deadline and wait-delay machinery armed) against `/bin/sh -c true`
// started directly with posix_spawn and waitpid. Runs alternate; prints medians and the
// ratio.
//
//   command_bench [rounds=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "console/line_reader.h"
#include "support/program.h"
#include "support/test_env.h"
#include "support/timing.h"
#include "tools/tools.h"

using ostrel::testing::median;
using ostrel::testing::millisOf;

namespace {

void shellTrueDirectly(const std::string& dir) {
  ostrel::testing::ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c", "true"};
  launch.cwd = dir;
  ostrel::testing::runQuietly(launch);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  ostrel::testing::TempDir workspace;
  std::map<std::string, bool> allowed{{"*", true}};
  ostrel::ToolContext ctx;
  ctx.workspace = workspace.path();
  ctx.allowed = &allowed;
  ctx.in = &ostrel::stdinReader();
  ostrel::setSink([](std::string_view) {});

  std::string result;
  auto viaTool = [&] { result = ostrel::runTool(ctx, "run_command", {}, "true"); };
  auto direct = [&] { shellTrueDirectly(workspace.path()); };
  viaTool();
  direct();
  std::vector<double> tool, sh;
  for (int i = 0; i < rounds; ++i) {
    tool.push_back(millisOf(viaTool));
    sh.push_back(millisOf(direct));
  }
  double t = median(tool), s = median(sh);
  std::printf("`true` through the command tool vs `/bin/sh -c true` spawned directly, %d rounds\n",
              rounds);
  std::printf("  command tool  median %7.3f ms (result %s)\n", t,
              result == "\n(exit 0)" ? "\"\\n(exit 0)\"" : "unexpected");
  std::printf("  sh -c true    median %7.3f ms\n", s);
  std::printf("  ratio %.2f (target <= 1.50)\n", t / s);
  return 0;
}

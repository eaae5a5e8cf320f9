// A long conversation: 300 turns, each a request, a reply with two write_file calls of
// 100 KB each, their results, and a closing reply, so that the session grows by about
// 200 KB a turn to about 60 MB. Every turn runs the real turn loop, saves included, against
// an in-process fake service that answers at once. Printed: the main thread's CPU time per
// turn against the session's size at points along the way, and the peak memory against
// the final size.
//
//   long_session_bench [turns=300]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/turn.h"
#include "console/console.h"
#include "state/session.h"
#include "support/fake_service.h"
#include "support/pipe_input.h"
#include "support/test_env.h"
#include "support/timing.h"

using ostrel::testing::median;
using ostrel::testing::Route;
using ostrel::testing::Scripted;

namespace {

constexpr std::size_t kBodyBytes = 100 * 1000;
constexpr int kWindow = 10;  // turns whose median is reported at each point

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string sourceBody(const std::string& code, int turn, int which) {
  std::size_t at = (static_cast<std::size_t>(turn) * 2 + static_cast<std::size_t>(which)) *
                   kBodyBytes % (code.size() - kBodyBytes);
  return code.substr(at, kBodyBytes);
}

void pushTurn(ostrel::testing::FakeService& svc, const std::string& code, int turn) {
  std::string reply = "I will write both files.\n";
  for (int which = 0; which < 2; ++which) {
    reply += "<tool name=\"write_file\" path=\"src/f" + std::to_string(which) + ".cc\">\n" +
             sourceBody(code, turn, which) + "\n</tool>\n";
  }
  svc.push(Route::kMessages, Scripted::text(200, reply));
  svc.push(Route::kMessages, Scripted::text(200, "Both files are written.\n"));
}

std::size_t contentBytes(const ostrel::Session& s) {
  std::size_t n = 0;
  for (const auto& m : s.Msgs) n += m.Content.size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(kWindow, std::atoi(argv[1])) : 300;
  ostrel::setSink([](std::string_view) {});
  const std::string code = ostrel::testing::sourceText(4 << 20);

  ostrel::testing::TempDir home;
  ostrel::testing::TempDir workspace;
  ostrel::testing::FakeService svc;
  svc.stopRecording();
  if (ostrel::Error err = svc.start()) {
    std::printf("long_session_bench: the fake service did not start: %s\n", err.message().c_str());
    return 0;
  }
  ostrel::testing::PipeInput input("");
  ostrel::App app;
  app.cfg.BaseURL = svc.baseURL();
  app.cfg.APIKey = "bench";
  app.workspace = workspace.path();
  app.dataDir = home.path() + "/.ostrel-code";
  app.allowed["*"] = true;
  app.in = &input.reader();
  app.sess.ID = "20250314-092653";
  app.sess.Workspace = workspace.path();
  app.sess.Created = ostrel::Time::now();

  std::vector<double> cpuPerTurn;
  std::vector<double> sessionMB;
  for (int t = 0; t < turns; ++t) {
    pushTurn(svc, code, t);
    double start = threadCpuMs();
    ostrel::turn(app, "write the next two files");
    cpuPerTurn.push_back(threadCpuMs() - start);
    sessionMB.push_back(static_cast<double>(contentBytes(app.sess)) / 1e6);
  }
  const double peak = peakRssMiB();
  const auto fileBytes = std::filesystem::file_size(ostrel::sessPath(app.dataDir, app.sess.ID));
  const bool ok = app.sess.Msgs.size() == static_cast<std::size_t>(turns) * 4;

  std::printf(
      "%d turns of a request, two write_file calls of %zu KB, their results and a reply;\n"
      "main-thread CPU per turn (median of %d turns) against the session's size:\n",
      turns, kBodyBytes / 1000, kWindow);
  double worst = 0;
  for (int point = turns / 6; point <= turns; point += turns / 6) {
    std::vector<double> window(cpuPerTurn.begin() + (point - kWindow), cpuPerTurn.begin() + point);
    double cpu = median(window);
    double mb = sessionMB[static_cast<std::size_t>(point - 1)];
    worst = std::max(worst, cpu / mb);
    std::printf("  turn %4d: session %6.1f MB, %7.2f ms per turn = %.2f ms per MB\n", point, mb,
                cpu, cpu / mb);
  }
  const double sessionMiB = static_cast<double>(contentBytes(app.sess)) / (1 << 20);
  std::printf("worst: %.2f ms of CPU per turn per MB of session (target <= 2)\n", worst);
  std::printf(
      "peak memory %.1f MiB for a session of %.1f MiB of messages (%.1f MB file): "
      "%.2fx + 16 MiB allows %.1f MiB (target <= 1.5x + 16 MiB)\n",
      peak, sessionMiB, static_cast<double>(fileBytes) / 1e6, (peak - 16) / sessionMiB,
      1.5 * sessionMiB + 16);
  if (!ok) std::printf("the conversation did not go as scripted: the figures mean nothing\n");
  return 0;
}

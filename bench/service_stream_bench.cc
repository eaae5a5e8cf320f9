// Streaming a 50 MB reply of 80-byte lines from a loopback server through requestOnce to
// a counting chunk callback, beside the curl program fetching the same reply from the
// same server. Also reports how far the process's peak resident memory grew.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service/service.h"
#include "support/fake_service.h"

namespace {

using ostrel::testing::BodyPiece;
using ostrel::testing::FakeService;
using ostrel::testing::Route;
using ostrel::testing::Scripted;

constexpr std::size_t kLine = 80;
constexpr std::size_t kLinesPerBlock = 800;
constexpr std::size_t kReplyBytes = 50'000'000;

// The reply: 80-byte lines (79 characters and a line feed), sent in 64000-byte chunks.
Scripted reply() {
  std::string line(kLine - 1, 'x');
  line.push_back('\n');
  BodyPiece block;
  for (std::size_t i = 0; i < kLinesPerBlock; ++i) block.data += line;
  block.repeat = static_cast<int64_t>(kReplyBytes / block.data.size());
  Scripted s;
  s.body = {block};
  return s;
}

// The process's peak resident set so far, in bytes.
long peakRss() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb * 1024;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

FakeService& server() {
  static FakeService* svc = [] {
    auto* s = new FakeService;
    if (ostrel::Error err = s->start()) std::fprintf(stderr, "%s\n", err.message().c_str());
    return s;
  }();
  return *svc;
}

void BM_RequestOnceStream(benchmark::State& state) {
  ostrel::Config cfg;
  cfg.BaseURL = server().baseURL();
  cfg.APIKey = "bench";
  const std::vector<ostrel::Msg> msgs = {{"user", "stream"}};
  long rssBefore = peakRss();
  long rssGrowth = 0;
  std::size_t replyBytes = 0;
  for (auto _ : state) {
    server().push(Route::kMessages, reply());
    std::size_t lines = 0;
    // The stream's speed is measured past the program's reply cap, which is lifted here.
    ostrel::RequestTimings timings;
    timings.replyLimit = std::size_t{1} << 30;
    ostrel::Reply r = ostrel::requestOnce(
        cfg, msgs, 64000, [&](std::string_view) { ++lines; }, timings);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    replyBytes = r.text.size() + 1;  // the trimmed line feed
    benchmark::DoNotOptimize(lines);
    if (rssGrowth == 0) rssGrowth = peakRss() - rssBefore;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replyBytes));
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(rssGrowth) / 1e6;
}
BENCHMARK(BM_RequestOnceStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlProgramStream(benchmark::State& state) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl is not installed");
    return;
  }
  const std::string command =
      "curl -s -X POST -d '{}' " + server().baseURL() + "/v1/messages > /dev/null";
  for (auto _ : state) {
    server().push(Route::kMessages, reply());
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_CurlProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

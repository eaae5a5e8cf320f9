// Session files: encoding and decoding a 5 MB session of real source code, tool markup and
// non-ASCII text, and listing 200 sessions of 1 MB each.
#include <benchmark/benchmark.h>

#include <string>

#include "state/session.h"
#include "support/test_env.h"

namespace {

// Cuts the source text into 20000-byte pieces, each becoming an assistant write call and a user
// result with non-ASCII prose; a 5242880-byte text gives 263 pieces, the last of 2880 bytes, and
// 526 messages.
ostrel::Session makeSession(std::size_t bytes) {
  ostrel::Session s;
  s.ID = "20250314-092653";
  s.Workspace = "/home/user/project";
  s.Title = "refactor the parser";
  s.Created = ostrel::Time::now();
  s.Updated = s.Created;
  std::string code = ostrel::testing::sourceText(bytes);
  const std::string prose = "Die Änderung ist fertig — 変更は完了しました. Grüße! ";
  for (std::size_t at = 0; at < code.size(); at += 20000) {
    std::string piece = code.substr(at, 20000);
    s.Msgs.push_back(
        {"assistant", "<tool name=\"write_file\" path=\"src/a.cc\">\n" + piece + "\n</tool>"});
    s.Msgs.push_back(
        {"user",
         "<tool_result name=\"write_file\" path=\"src/a.cc\">\nok\n</tool_result>\n" + prose});
  }
  return s;
}

void BM_EncodeSession(benchmark::State& state) {
  ostrel::Session s = makeSession(5 << 20);
  // The encoded size is taken once before the loop and used for the throughput of every iteration.
  std::size_t size = ostrel::encodeSession(s).size();
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::encodeSession(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeSession)->Unit(benchmark::kMillisecond);

void BM_DecodeSession(benchmark::State& state) {
  std::string bytes = ostrel::encodeSession(makeSession(5 << 20));
  for (auto _ : state) {
    // A fresh Session each iteration, so every decode starts empty rather than from the last
    // iteration's result.
    ostrel::Session s;
    benchmark::DoNotOptimize(ostrel::decodeSession(bytes, &s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSession)->Unit(benchmark::kMillisecond);

void BM_ListSessions(benchmark::State& state) {
  ostrel::testing::TempHome home;
  ostrel::Session s = makeSession(1 << 20);
  for (int i = 0; i < 200; ++i) {
    // IDs run from 20250314-100000 to 20250314-100199, so each save names its own file while the
    // content stays the same.
    s.ID = "20250314-" + std::to_string(100000 + i);
    (void)ostrel::saveSession(home.dataDir(), &s);
  }
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::listSessions(home.dataDir()));
}
// Five fixed iterations.
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

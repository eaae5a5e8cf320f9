// The tool-call parser on large replies: calls with multi-line bodies of real source text,
// many small calls, a long unclosed tag and DSML markup.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/parser.h"
#include "support/test_env.h"

namespace {

// A reply of about `bytes` bytes holding `calls` write calls, prose between them.
std::string replyWithCalls(std::size_t bytes, int calls, bool dsml) {
  const std::string prose =
      "I will now update the next file. **Note**: the `parser` keeps its interface — "
      "die Änderung ist klein, 変更は小さい.\n";
  const std::size_t bodySize = bytes / static_cast<std::size_t>(calls) - prose.size() - 80;
  const std::string code = ostrel::testing::sourceText(bodySize * 4);
  std::string reply;
  for (int i = 0; i < calls; ++i) {
    const std::string body = code.substr((i % 4) * bodySize, bodySize);
    const std::string attrs = "name=\"write_file\" path=\"src/file_" + std::to_string(i) + ".cc\"";
    reply += prose;
    if (dsml) {
      reply += "<｜DSML｜function_calls>\n<｜DSML｜invoke " + attrs + ">\n" + body +
               "\n</｜DSML｜invoke>\n</｜DSML｜function_calls>\n";
    } else {
      reply += "<tool " + attrs + ">\n" + body + "\n</tool>\n";
    }
  }
  return reply;
}

void runParse(benchmark::State& state, const std::string& reply, std::size_t wantCalls) {
  if (ostrel::parseCalls(reply).size() != wantCalls) {
    state.SkipWithError("unexpected number of calls");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::parseCalls(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// 200 calls per megabyte, at 1 MB and 10 MB.
void BM_ParseCalls(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const int calls = 200 * static_cast<int>(megabytes);
  runParse(state, replyWithCalls(megabytes << 20, calls, false), calls);
}
BENCHMARK(BM_ParseCalls)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ParseCallsDsml(benchmark::State& state) {
  runParse(state, replyWithCalls(1 << 20, 200, true), 200);
}
BENCHMARK(BM_ParseCallsDsml)->Unit(benchmark::kMillisecond);

void BM_ParseTenThousandCalls(benchmark::State& state) {
  std::string reply;
  for (int i = 0; i < 10000; ++i) {
    reply += "Step " + std::to_string(i) + ":\n<tool name=\"read_file\" path=\"src/f" +
             std::to_string(i) + ".cc\"></tool>\n";
  }
  runParse(state, reply, 10000);
}
BENCHMARK(BM_ParseTenThousandCalls)->Unit(benchmark::kMillisecond);

// A megabyte of "<tool " never closed, alone and followed by one closed call.
void BM_ParseUnclosed(benchmark::State& state) {
  std::string reply;
  while (reply.size() < (1u << 20)) reply += "<tool ";
  if (state.range(0) != 0) reply += "><tool name=\"x\">y</tool>";
  runParse(state, reply, state.range(0) != 0 ? 1 : 0);
}
BENCHMARK(BM_ParseUnclosed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The streaming reply renderer fed byte by byte: replies of many short lines and of one
// long line, at 1 MB and 10 MB, to show that the time grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/render.h"

namespace {

// Repeats a block that mixes a heading, bold and inline code, a tool call with no body, a tool
// call with a hidden body, a code fence, non-ASCII prose ending in CRLF and a blank line, then
// cuts the result to exactly `bytes`, so the last block may stop mid-line.
std::string shortLines(std::size_t bytes) {
  const std::string block =
      "## Plan\n"
      "First read the file, then **change** the `parse` function.\n"
      "<tool name=\"read_file\" path=\"src/agent/parser.cc\"></tool>\n"
      "<tool name=\"write_file\" path=\"src/a.txt\">\n"
      "hidden body line\n"
      "</tool>\n"
      "```cpp\n"
      "  int main() { return 0; }\n"
      "```\n"
      "Die Änderung ist fertig — 変更は完了しました.\r\n"
      "\n";
  std::string reply;
  while (reply.size() < bytes) reply += block;
  reply.resize(bytes);
  return reply;
}

// There is no line feed anywhere, so the whole reply is one line that only ends at Flush.
std::string longLine(std::size_t bytes) {
  const std::string words = "plain words **bold** and `code` and more text, ";
  std::string reply;
  while (reply.size() < bytes) reply += words;
  reply.resize(bytes);
  return reply;
}

void feedByteByByte(benchmark::State& state, const std::string& reply) {
  std::size_t printed = 0;
  // A new renderer each iteration, so no state from the last pass carries over; the callback only
  // counts the bytes it is handed.
  for (auto _ : state) {
    ostrel::streamRender renderer([&printed](std::string_view text) { printed += text.size(); });
    // Each one-byte view points at the loop's copy `c`, which lives for the whole Write call.
    for (char c : reply) renderer.Write(std::string_view(&c, 1));
    renderer.Flush();
  }
  benchmark::DoNotOptimize(printed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_StreamRenderShortLines(benchmark::State& state) {
  // Arg 1 or 10 shifted left by 20 gives 1048576 or 10485760 bytes.
  feedByteByByte(state, shortLines(static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_StreamRenderShortLines)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_StreamRenderLongLine(benchmark::State& state) {
  feedByteByByte(state, longLine(static_cast<std::size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_StreamRenderLongLine)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The same replies written in one piece: the cost of rendering alone, without the
// per-chunk overhead.
void BM_StreamRenderWhole(benchmark::State& state) {
  // Arg 0 picks short lines and 1 picks the long line; the reply is built before the loop, so
  // building it is not timed.
  const std::string reply = state.range(0) == 0 ? shortLines(10 << 20) : longLine(10 << 20);
  std::size_t printed = 0;
  for (auto _ : state) {
    ostrel::streamRender renderer([&printed](std::string_view text) { printed += text.size(); });
    renderer.Write(reply);
    renderer.Flush();
  }
  benchmark::DoNotOptimize(printed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_StreamRenderWhole)->ArgName("longLine")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

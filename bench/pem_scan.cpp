// The PEM block search on hostile text: begin markers that no end marker
// closes, and begin markers that all meet one end marker.
// A bundle or store file like this is read before any time limit applies,
// so the search must stay linear in the text.
#include <benchmark/benchmark.h>

#include <string>

#include "pem/pem.h"

namespace {

using namespace chainpeek;

void decodeAll(const std::string& text, benchmark::State& state) {
  size_t blocks = 0;
  for (auto _ : state) {
    ByteView rest = asBytes(text);
    blocks = 0;
    while (!rest.empty()) {
      std::optional<pem::Block> block = pem::decode(rest);
      if (!block) break;
      ++blocks;
      benchmark::DoNotOptimize(block);
    }
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string beginLines(int64_t n) {
  std::string text;
  for (int64_t i = 0; i < n; ++i) text += "-----BEGIN CERTIFICATE-----\n";
  return text;
}

void BM_UnmatchedBeginLines(benchmark::State& state) {
  decodeAll(beginLines(state.range(0)), state);
}
BENCHMARK(BM_UnmatchedBeginLines)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_BeginLinesMeetingAForeignEndLine(benchmark::State& state) {
  decodeAll(beginLines(state.range(0)) + "-----END OTHER-----\n", state);
}
BENCHMARK(BM_BeginLinesMeetingAForeignEndLine)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The label matches, so every begin marker gets as far as its contents,
// which are the other begin lines.
void BM_BeginLinesMeetingTheirEndLine(benchmark::State& state) {
  decodeAll(beginLines(state.range(0)) + "-----END CERTIFICATE-----\n", state);
}
BENCHMARK(BM_BeginLinesMeetingTheirEndLine)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

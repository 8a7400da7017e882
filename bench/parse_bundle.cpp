// Cost of reading a whole trust store: every certificate of the system
// bundle parsed, and parsed then rendered as a report. The PEM text is
// decoded once, outside the timed loops.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/output.h"
#include "pem/pem.h"
#include "report/report.h"
#include "x509/certificate.h"

namespace {

using namespace chainpeek;

// Both benchmarks work from one list of DER certificates, read from the bundle file on first use
// and kept for the life of the process. Each calls checkBundle before its timed loop, so that
// first read is never timed, and an empty list skips the benchmark.
const char* bundlePath() {
  const char* p = std::getenv("CHAINPEEK_BENCH_BUNDLE");
  return p ? p : "/etc/ssl/certs/ca-certificates.crt";
}

const std::vector<Bytes>& bundleDer() {
  static const std::vector<Bytes> ders = [] {
    // A file that cannot be opened yields empty text and so an empty list, which checkBundle
    // reports.
    std::ifstream in(bundlePath(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> out;
    ByteView rest = asBytes(text);
    // Each decode moves rest past the block it returns; blocks of other types are dropped.
    while (auto block = pem::decode(rest))
      if (block->type == "CERTIFICATE") out.push_back(std::move(block->bytes));
    return out;
  }();
  return ders;
}

bool checkBundle(benchmark::State& state) {
  if (bundleDer().empty()) {
    state.SkipWithError("no certificates in the bundle");
    return false;
  }
  return true;
}

void BM_ParseBundle(benchmark::State& state) {
  if (!checkBundle(state)) return;
  const auto& ders = bundleDer();
  size_t failed = 0;
  for (auto _ : state) {
    for (const Bytes& der : ders) {
      Result<x509::Certificate> cert = x509::parseCertificate(der);
      if (!cert.ok()) ++failed;
      benchmark::DoNotOptimize(cert);
    }
  }
  state.counters["certs"] = static_cast<double>(ders.size());
  // failed adds up over all passes: 2 bad certificates in 500 passes give 1000 / 500 = 2.
  state.counters["failed_per_pass"] =
      static_cast<double>(failed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseBundle)->Unit(benchmark::kMicrosecond);

void BM_ParseAndReportBundle(benchmark::State& state) {
  if (!checkBundle(state)) return;
  const auto& ders = bundleDer();
  NullOutput out;
  // A fixed time keeps the report's input the same in every pass.
  const Clock clock = [] { return Timestamp{1'900'000'000, 0}; };
  for (auto _ : state) {
    for (const Bytes& der : ders) {
      Result<x509::Certificate> cert = x509::parseCertificate(der);
      if (cert.ok()) report::certDumper(*cert, out, clock);
    }
  }
  // Counts the whole list, including certificates that failed to parse and were not rendered.
  state.counters["certs"] = static_cast<double>(ders.size());
}
BENCHMARK(BM_ParseAndReportBundle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// A whole chainpeek run against a loopback TLS 1.3 server with a
// three-certificate chain, beside `openssl s_client -showcerts` doing the
// same, interleaved. Reports the ratios chainpeek / s_client of wall time,
// CPU time (user + system of the child) and peak resident memory, once with
// each program's default trust (the system store) and once with both given
// the chain's root as their only trust. Beside them, the same comparison for
// bench/floor/crypto_floor, the least such a run could cost; and the same
// run with -json against the text report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_usage.h"
#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/temp_dir.h"

namespace {

using namespace chainpeek;
using bench::runOnce;
using bench::Usage;

// A loopback TLS 1.3 server with a three-certificate chain for server.test,
// and a bundle file holding just the chain's root.
class Setup {
 public:
  Setup() : chain_(testing::chainOf(3, "server.test")) {
    testing::ExternalPeerOptions o;
    o.useChain(chain_);
    o.args = {"-tls1_3", "-naccept", "1000000"};
    peer_ = testing::ExternalPeer::opensslServer(o);
    if (!peer_->ok()) {
      error_ = peer_->startError();
      return;
    }
    if (!dir_.ok()) {
      error_ = "no temporary directory";
      return;
    }
    rootFile_ = dir_.write("root.pem", chain_.back().pem());
  }
  const std::string& error() const { return error_; }
  const std::string& rootFile() const { return rootFile_; }
  std::string port() const { return std::to_string(peer_->port()); }

 private:
  std::vector<testing::Cert> chain_;
  std::unique_ptr<testing::ExternalPeer> peer_;
  testing::TempDir dir_{"chainpeek-bench"};
  std::string rootFile_;
  std::string error_;
};

// Runs ours and theirs alternately and reports ours / theirs.
void compare(benchmark::State& state, const std::vector<std::string>& ours,
             const std::vector<std::string>& theirs, const std::string& theirName = "s_client") {
  Usage a, b;
  for (auto _ : state) {
    Usage x = runOnce(ours), y = runOnce(theirs);
    a.wall += x.wall, a.cpu += x.cpu, a.maxRssKiB = std::max(a.maxRssKiB, x.maxRssKiB);
    b.wall += y.wall, b.cpu += y.cpu, b.maxRssKiB = std::max(b.maxRssKiB, y.maxRssKiB);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_wall_ms"] = 1000 * a.wall / n;
  state.counters[theirName + "_wall_ms"] = 1000 * b.wall / n;
  state.counters["wall_ratio"] = a.wall / b.wall;
  state.counters["ours_cpu_ms"] = 1000 * a.cpu / n;
  state.counters[theirName + "_cpu_ms"] = 1000 * b.cpu / n;
  state.counters["cpu_ratio"] = b.cpu > 0 ? a.cpu / b.cpu : 0;
  state.counters["ours_peak_KiB"] = a.maxRssKiB;
  state.counters[theirName + "_peak_KiB"] = b.maxRssKiB;
  state.counters["peak_memory_ratio"] = a.maxRssKiB / b.maxRssKiB;
}

std::vector<std::string> sClient(const Setup& setup, bool oneRoot) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + setup.port(), "-showcerts",
                                   "-servername", "server.test"};
  if (oneRoot) argv.insert(argv.end(), {"-CAfile", setup.rootFile()});
  return argv;
}

// Both programs verify the same chain against the same trust: the system
// store (each program's default), or a bundle holding just the chain's root.
enum class Trust { SystemStore, OneRootBundle };

void BM_WholeRunAgainstSClient(benchmark::State& state) {
  const Trust trust = static_cast<Trust>(state.range(0));
  Setup setup;
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  std::vector<std::string> ours = {CHAINPEEK_BINARY, "-host", "server.test", "-ip", "127.0.0.1",
                                   "-port", setup.port()};
  if (trust == Trust::OneRootBundle) ours.insert(ours.end(), {"-roots", setup.rootFile()});
  state.SetLabel(trust == Trust::SystemStore ? "chainpeek, system store" : "chainpeek, one-root bundle");
  compare(state, ours, sClient(setup, trust == Trust::OneRootBundle));
}
BENCHMARK(BM_WholeRunAgainstSClient)
    ->Arg(static_cast<int>(Trust::SystemStore))
    ->Arg(static_cast<int>(Trust::OneRootBundle))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseRealTime();

// The same run rendered as the JSON document against the text report, with
// -warn-days and -exit-status in both: what -json costs on top of the report.
void BM_JsonAgainstText(benchmark::State& state) {
  Setup setup;
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  const std::vector<std::string> text = {CHAINPEEK_BINARY, "-host", "server.test", "-ip", "127.0.0.1",
                                         "-port", setup.port(), "-roots", setup.rootFile(),
                                         "-warn-days", "30", "-exit-status"};
  std::vector<std::string> json = text;
  json.push_back("-json");
  state.SetLabel("chainpeek -json / text report, one-root bundle");
  compare(state, json, text, "text");
}
BENCHMARK(BM_JsonAgainstText)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// What no chainpeek could go below, against s_client with the one-root
// bundle: a process linked like chainpeek that only starts, or also makes
// an X25519 key share, or does all the cryptographic work of the handshake,
// without and with the bundle root's check of its own signature.
const char* const kFloorModes[] = {"empty", "x25519", "handshake", "handshake+bundle"};

void BM_FloorAgainstSClient(benchmark::State& state) {
  const char* mode = kFloorModes[state.range(0)];
  Setup setup;
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  state.SetLabel(std::string("crypto_floor ") + mode + ", one-root bundle");
  compare(state, {CHAINPEEK_CRYPTO_FLOOR, mode}, sClient(setup, true));
}
BENCHMARK(BM_FloorAgainstSClient)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

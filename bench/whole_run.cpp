// A whole chainpeek run against a loopback TLS 1.3 server with a
// three-certificate chain, beside `openssl s_client -showcerts` doing the
// same, interleaved. Reports the ratios chainpeek / s_client of wall time,
// CPU time (user + system of the child) and peak resident memory, once with
// each program's default trust (the system store) and once with both given
// the chain's root as their only trust.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/external_peers.h"

namespace {

using namespace chainpeek;

struct Usage {
  double wall = 0, cpu = 0, maxRssKiB = 0;
};

// Runs argv with standard input, output and error on /dev/null; the child's
// own resource use comes from wait4.
Usage runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.maxRssKiB = static_cast<double>(ru.ru_maxrss);
  return u;
}

// Both programs verify the same chain against the same trust: the system
// store (each program's default), or a bundle holding just the chain's root.
enum class Trust { SystemStore, OneRootBundle };

void BM_WholeRunAgainstSClient(benchmark::State& state) {
  const Trust trust = static_cast<Trust>(state.range(0));
  std::vector<testing::Cert> chain = testing::chainOf(3, "server.test");
  testing::ExternalPeerOptions o;
  o.useChain(chain);
  o.args = {"-tls1_3", "-naccept", "1000000"};
  auto peer = testing::ExternalPeer::opensslServer(o);
  if (!peer->ok()) {
    state.SkipWithError(peer->startError().c_str());
    return;
  }
  char dir[] = "/tmp/chainpeek-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string rootFile = std::string(dir) + "/root.pem";
  std::ofstream(rootFile, std::ios::binary) << chain.back().pem();

  std::string port = std::to_string(peer->port());
  std::vector<std::string> ours = {CHAINPEEK_BINARY, "-host", "server.test", "-ip", "127.0.0.1", "-port", port};
  std::vector<std::string> theirs = {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-showcerts",
                                     "-servername", "server.test"};
  if (trust == Trust::OneRootBundle) {
    ours.insert(ours.end(), {"-roots", rootFile});
    theirs.insert(theirs.end(), {"-CAfile", rootFile});
  }
  Usage a, b;
  for (auto _ : state) {
    Usage x = runOnce(ours), y = runOnce(theirs);
    a.wall += x.wall, a.cpu += x.cpu, a.maxRssKiB = std::max(a.maxRssKiB, x.maxRssKiB);
    b.wall += y.wall, b.cpu += y.cpu, b.maxRssKiB = std::max(b.maxRssKiB, y.maxRssKiB);
  }
  std::remove(rootFile.c_str());
  rmdir(dir);
  double n = static_cast<double>(state.iterations());
  state.SetLabel(trust == Trust::SystemStore ? "system store" : "one-root bundle");
  state.counters["chainpeek_wall_ms"] = 1000 * a.wall / n;
  state.counters["s_client_wall_ms"] = 1000 * b.wall / n;
  state.counters["wall_ratio"] = a.wall / b.wall;
  state.counters["chainpeek_cpu_ms"] = 1000 * a.cpu / n;
  state.counters["s_client_cpu_ms"] = 1000 * b.cpu / n;
  state.counters["cpu_ratio"] = b.cpu > 0 ? a.cpu / b.cpu : 0;
  state.counters["chainpeek_peak_KiB"] = a.maxRssKiB;
  state.counters["s_client_peak_KiB"] = b.maxRssKiB;
  state.counters["peak_memory_ratio"] = a.maxRssKiB / b.maxRssKiB;
}
BENCHMARK(BM_WholeRunAgainstSClient)
    ->Arg(static_cast<int>(Trust::SystemStore))
    ->Arg(static_cast<int>(Trust::OneRootBundle))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

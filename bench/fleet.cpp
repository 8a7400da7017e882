// A list of targets in one run (-targets, -parallel 16, the system store)
// against the same list through `xargs -P 16` of single runs, over ten
// loopback servers on 127.0.0.1 to 127.0.0.10: nine `openssl s_server`
// and one in-process libssl server, each line naming its server name.
// Reports targets per second, the client's CPU (user + system of the run
// and everything it waited for, never the servers') and peak RSS; then the
// list run's peak RSS for 100 and for 10,000 targets, which should match.
//
// Goals: the list run at under half of xargs' client CPU and at least twice
// its throughput; peak RSS independent of the list's length. The list runs
// use -exit-status: 3 says every target reached the verification (the
// test chain's root is in no system store), 4 or 1 that some did not, and
// the figures then measure nothing.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "child_usage.h"
#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace {

using namespace chainpeek;
using bench::runOnce;
using bench::Usage;

constexpr int kServers = 10;
constexpr int kParallel = 16;
constexpr const char* kServerName = "server.test";

struct Server {
  std::string ip;
  uint16_t port;
};

void report(const char* what, int targets, const Usage& u) {
  std::printf("%-34s %6d targets  %8.1f targets/s  client CPU %7.2f s  peak RSS %8.0f KiB  status %d\n", what,
              targets, targets / u.wall, u.cpu, u.maxRssKiB, u.status);
}

}  // namespace

int main() {
  const std::string binary = CHAINPEEK_BINARY;
  testing::TempDir dir("bench-fleet");
  if (!dir.ok()) return 1;
  const std::vector<testing::Cert> chain = testing::chainOf(3, kServerName);

  // Every connection of every run below; the in-process server serves them
  // one after another.
  const int perServer = (1000 + 1000 + 100 + 10000) / kServers + 10;
  testing::TlsServerOptions inProcess;
  inProcess.useChain(chain);
  inProcess.handshakes = perServer;
  inProcess.acceptTimeout = std::chrono::milliseconds(120000);
  testing::TlsServer local(inProcess);
  if (!local.ok()) {
    std::fprintf(stderr, "in-process server: %s\n", local.startError().c_str());
    return 1;
  }
  std::vector<Server> servers = {{"127.0.0.1", local.port()}};
  std::vector<std::unique_ptr<testing::ExternalPeer>> peers;
  for (int i = 2; i <= kServers; ++i) {
    testing::ExternalPeerOptions o;
    o.useChain(chain);
    o.acceptHost = "127.0.0." + std::to_string(i);
    o.args = {"-naccept", "1000000"};
    peers.push_back(testing::ExternalPeer::opensslServer(o));
    if (!peers.back()->ok()) {
      std::fprintf(stderr, "s_server on %s: %s\n", o.acceptHost.c_str(), peers.back()->startError().c_str());
      return 1;
    }
    servers.push_back({o.acceptHost, peers.back()->port()});
  }

  // The list, and the same targets as single runs' arguments for xargs.
  const auto lists = [&](int targets, const std::string& name) {
    std::string list, args;
    for (int i = 0; i < targets; ++i) {
      const Server& s = servers[static_cast<size_t>(i % kServers)];
      list += std::string(kServerName) + ":" + std::to_string(s.port) + " -ip " + s.ip + " -servername " +
              kServerName + "\n";
      args += std::string("-host ") + kServerName + " -ip " + s.ip + " -port " + std::to_string(s.port) +
              " -servername " + kServerName + " -json -timeout 10\n";
    }
    return std::make_pair(dir.write(name + ".txt", list), dir.write(name + ".args", args));
  };
  const auto fleet = [&](const std::string& list) {
    return runOnce({binary, "-targets", list, "-parallel", std::to_string(kParallel), "-json", "-exit-status",
                    "-timeout", "10"});
  };

  auto [list1000, args1000] = lists(1000, "t1000");
  const Usage built = fleet(list1000);
  const Usage xargs = runOnce({"xargs", "-P", std::to_string(kParallel), "-L", "1", binary}, args1000);
  report("-targets -parallel 16", 1000, built);
  report("xargs -P 16 of single runs", 1000, xargs);
  std::printf("client CPU ratio (list / xargs) %.2f (goal < 0.5); throughput ratio %.2f (goal >= 2)\n",
              built.cpu / xargs.cpu, xargs.wall / built.wall);

  auto [list100, unused100] = lists(100, "t100");
  auto [list10000, unused10000] = lists(10000, "t10000");
  const Usage small = fleet(list100);
  const Usage large = fleet(list10000);
  report("-targets, 100 targets", 100, small);
  report("-targets, 10,000 targets", 10000, large);
  std::printf("peak RSS ratio (10,000 / 100) %.2f (goal: 1 within noise)\n", large.maxRssKiB / small.maxRssKiB);
  return 0;
}

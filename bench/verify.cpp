// Costs of verification: loading the system trust store, verifying an
// ordinary three-certificate chain against it, and the worst chain the
// verifier's limits allow.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "verify/system_roots.h"
#include "verify/verifier.h"

namespace {

using namespace chainpeek;
using namespace chainpeek::testing;
using verify::CertHandle;
using verify::CertPool;

CertHandle handleOf(const Cert& c) {
  return verify::makeCertHandle(x509::parseCertificate(c.der).value());
}

// The whole load, as the first verification of a run pays it.
void BM_LoadSystemStore(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    auto store = verify::loadSystemRoots(verify::systemRootPaths());
    if (!store) {
      state.SkipWithError(store.error().text.c_str());
      return;
    }
    count = store.value()->size();
    benchmark::DoNotOptimize(store);
  }
  state.counters["roots"] = static_cast<double>(count);
}
BENCHMARK(BM_LoadSystemStore)->Unit(benchmark::kMillisecond);

// leaf -> intermediate -> a root added to a copy of the system store. Each
// iteration parses the server's two certificates and a fresh root handle,
// so every public key is loaded as in a real run.
void BM_VerifyThreeCertChain(benchmark::State& state) {
  auto store = verify::loadSystemRoots(verify::systemRootPaths());
  if (!store) {
    state.SkipWithError(store.error().text.c_str());
    return;
  }
  Cert root = rootCA("Bench Root", makeKey(KeyKind::Rsa, 2048, 1));
  Cert inter = intermediateCA("Bench Intermediate", root, makeKey(KeyKind::EcP256, 0, 2));
  Cert leaf = leafFor("www.example.test", inter);
  for (auto _ : state) {
    auto roots = std::make_shared<CertPool>();
    state.PauseTiming();
    for (const auto& c : store.value()->certs()) roots->add(c);
    state.ResumeTiming();
    roots->add(handleOf(root));
    verify::VerifyOptions opts;
    opts.dnsName = "www.example.test";
    opts.roots = roots;
    opts.intermediates->add(handleOf(inter));
    opts.currentTime = wallClockNow();
    auto chains = verify::verify(handleOf(leaf), opts);
    if (!chains) {
      state.SkipWithError(chains.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_VerifyThreeCertChain)->Unit(benchmark::kMillisecond);

// The limits' worst case: intermediates that all carry one key and one
// name (distinct alternative names keep them apart), so every one of the
// 100 signature checks succeeds and is followed by a certificate test that
// makes nearly 250000 name-constraint comparisons; no root ends any path.
// Run with P-256 and with P-521, the slowest curve to check, and with the
// comparisons made over DNS names or over IP ranges, which are compared one
// by one.
enum class ConstrainedForm { Dns, Ip };

void BM_WorstCaseWithinLimits(benchmark::State& state) {
  const auto kind = static_cast<KeyKind>(state.range(0));
  const auto form = static_cast<ConstrainedForm>(state.range(1));
  Key key = makeKey(kind, 0, 2);
  const auto name = DistinguishedName::cn("Loop CA");
  NameConstraintsSpec nc;
  for (int i = 0; i < 500; ++i) {
    if (form == ConstrainedForm::Dns)
      nc.excludedDns.push_back("excluded" + std::to_string(i) + ".test");
    else
      nc.excludedIps.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  std::vector<CertHandle> cas;
  for (int i = 0; i < 40; ++i) {
    CertSpec s;
    s.withCN("Loop CA").withKey(key);
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::nameConstraints(nc),
                    ext::dnsNames({"ca" + std::to_string(i) + ".test"})};
    cas.push_back(handleOf(issue(s, name, key)));
  }
  AltNames sans;
  for (int i = 0; i < 440; ++i) {
    if (form == ConstrainedForm::Dns)
      sans.dns.push_back("host" + std::to_string(i) + ".example.test");
    else
      sans.ips.push_back("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  CertSpec ls;
  ls.withCN("leaf").with(ext::subjectAltName(sans));
  CertHandle leaf = handleOf(issue(ls, name, key));
  auto roots = std::make_shared<CertPool>();
  roots->add(handleOf(rootCA("Unrelated Root")));
  std::string verdict;
  for (auto _ : state) {
    verify::VerifyOptions opts;
    opts.roots = roots;
    for (const auto& c : cas) opts.intermediates->add(c);
    opts.currentTime = wallClockNow();
    auto r = verify::verify(leaf, opts);
    verdict = r ? "verified" : r.error().text;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(kind == KeyKind::EcP521 ? "P-521" : "P-256") +
                 (form == ConstrainedForm::Dns ? ", DNS: " : ", IP: ") + verdict);
}
BENCHMARK(BM_WorstCaseWithinLimits)
    ->Args({static_cast<int>(KeyKind::EcP256), static_cast<int>(ConstrainedForm::Dns)})
    ->Args({static_cast<int>(KeyKind::EcP521), static_cast<int>(ConstrainedForm::Dns)})
    ->Args({static_cast<int>(KeyKind::EcP521), static_cast<int>(ConstrainedForm::Ip)})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Costs of verification: loading the system trust store, verifying an
// ordinary three-certificate chain against it, and the worst chains the
// verifier's limits and the key rules allow a server, each a whole
// verification that should stay well under a second of CPU; and the
// analysis of the longest certificate list a server can send, which should
// stay under 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/analyse.h"
#include "support/cert_factory.h"
#include "tls/messages.h"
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

// What the key rules leave a server: 100 signature checks (the verifier's
// limit) with RSA keys of the largest modulus a server may send, 8192 bits,
// and the longest exponent admitted, 33 bits with every bit set. Each of
// the 100 candidates carries its own such key, so each check also loads a
// key; the leaf's 1024-octet signature fails under every one.
void BM_RsaChecksAtLargestAdmittedKey(benchmark::State& state) {
  Bytes modulus(1 + 1024, 0xff);
  modulus[0] = 0x00;  // sign octet
  const Bytes exponent = {0x01, 0xff, 0xff, 0xff, 0xff};
  const auto caName = DistinguishedName::cn("Heavy Key CA");
  const Key signer = makeKey(KeyKind::EcP256, 0, 2);
  std::vector<CertHandle> cas;
  for (int i = 0; i < verify::kMaxSignatureChecks; ++i) {
    CertSpec s;
    s.withCN("Heavy Key CA").withSerial(i + 1);
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign)};
    s.rawSubjectPublicKeyInfo = spki::rsa(modulus, exponent);
    cas.push_back(handleOf(issue(s, caName, signer)));
  }
  CertSpec ls;
  ls.withCN("leaf").with(ext::dnsNames({"www.example.test"}));
  ls.signature = SignatureSpec::rsa(Digest::Sha256);
  const Cert unsignedLeaf = issue(ls, caName, makeKey(KeyKind::Rsa, 2048, 1));
  Bytes signature(1024, 0x5a);
  signature[0] = 0x01;  // below the modulus, so the exponentiation is made
  const CertHandle leaf = verify::makeCertHandle(
      x509::parseCertificate(assembleCertificate(tbsOf(unsignedLeaf.der),
                                                 algorithmIdentifier(SignatureSpec::rsa(Digest::Sha256)), signature))
          .value());
  auto roots = std::make_shared<CertPool>();
  roots->add(handleOf(rootCA("Unrelated Root")));
  std::string verdict;
  for (auto _ : state) {
    // Fresh handles, so every key is loaded as in a run.
    state.PauseTiming();
    std::vector<CertHandle> fresh;
    for (const auto& c : cas) fresh.push_back(verify::makeCertHandle(x509::Certificate(c->cert())));
    state.ResumeTiming();
    verify::VerifyOptions opts;
    opts.roots = roots;
    for (const auto& c : fresh) opts.intermediates->add(c);
    opts.currentTime = wallClockNow();
    auto r = verify::verify(leaf, opts);
    verdict = r ? "verified" : r.error().text.substr(0, 60);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(verdict);
}
BENCHMARK(BM_RsaChecksAtLargestAdmittedKey)->Unit(benchmark::kMillisecond);

// Long names under many constraint lists: 40 CAs of one key and name, each
// excluding 25 DNS subtrees that share the last 100 characters of the
// leaf's two names (of the argument's length, "a.a.a...") without holding
// them, so that every one of the 100 signature checks is followed by a
// certificate test that looks both names up deep into the subtrees. With
// 50000-character names, about 200 kB in all: within what a server may send.
void BM_LongNamesUnderConstraints(benchmark::State& state) {
  const Key key = makeKey(KeyKind::EcP256, 0, 2);
  const auto name = DistinguishedName::cn("Loop CA");
  std::string longName;
  while (longName.size() + 2 < static_cast<size_t>(state.range(0))) longName += "a.";
  longName += "a";
  NameConstraintsSpec nc;
  for (int i = 0; i < 25; ++i)
    nc.excludedDns.push_back("x" + std::to_string(i) + longName.substr(longName.size() - 100));
  std::vector<CertHandle> cas;
  for (int i = 0; i < 40; ++i) {
    CertSpec s;
    s.withCN("Loop CA").withKey(key);
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::nameConstraints(nc),
                    ext::dnsNames({"ca" + std::to_string(i) + ".test"})};
    cas.push_back(handleOf(issue(s, name, key)));
  }
  CertSpec ls;
  ls.withCN("leaf").with(ext::dnsNames({longName, "b." + longName.substr(2)}));
  const CertHandle leaf = handleOf(issue(ls, name, key));
  auto roots = std::make_shared<CertPool>();
  roots->add(handleOf(rootCA("Unrelated Root")));
  std::string verdict;
  for (auto _ : state) {
    verify::VerifyOptions opts;
    opts.roots = roots;
    for (const auto& c : cas) opts.intermediates->add(c);
    opts.currentTime = wallClockNow();
    auto r = verify::verify(leaf, opts);
    verdict = r ? "verified" : r.error().text.substr(0, 60);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(verdict);
}
BENCHMARK(BM_LongNamesUnderConstraints)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The unknown-authority hint naming its candidate by a serial of the
// argument's length in octets (no Common Name, no Organization), with 49
// intermediates of one key and name that each end in that failure: one dead
// end per intermediate, one text printed. 200000 octets is about what a
// server's certificate message has room for.
void BM_LongSerialHintWithDeadEnds(benchmark::State& state) {
  const auto nameless = DistinguishedName().add("C", "DE").add("OU", "unit");
  Bytes serial(static_cast<size_t>(state.range(0)), 0x5a);
  serial[0] = 0x12;
  CertSpec cs;
  cs.subject = nameless;
  cs.serial = serial;
  cs.withKey(makeKey(KeyKind::EcP256, 0, 6));
  cs.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign)};
  const CertHandle candidate = handleOf(selfSign(cs));
  const Key interKey = makeKey(KeyKind::EcP256, 0, 2);
  const auto interName = DistinguishedName::cn("Inter");
  std::vector<CertHandle> inters;
  for (int i = 0; i < 49; ++i) {
    CertSpec s;
    s.withCN("Inter").withKey(interKey);
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign),
                    ext::dnsNames({"inter" + std::to_string(i) + ".test"})};
    inters.push_back(handleOf(issue(s, nameless, makeKey(KeyKind::EcP256, 0, 5))));
  }
  CertSpec ls;
  ls.withCN("leaf").with(ext::dnsNames({"www.example.test"}));
  const CertHandle leaf = handleOf(issue(ls, interName, interKey));
  auto roots = std::make_shared<CertPool>();
  roots->add(handleOf(rootCA("Unrelated Root")));
  size_t length = 0;
  for (auto _ : state) {
    verify::VerifyOptions opts;
    opts.roots = roots;
    for (const auto& c : inters) opts.intermediates->add(c);
    opts.intermediates->add(candidate);
    opts.currentTime = wallClockNow();
    auto r = verify::verify(leaf, opts);
    length = r ? 0 : r.error().text.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["error_chars"] = static_cast<double>(length);
}
BENCHMARK(BM_LongSerialHintWithDeadEnds)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

// The analysis's worst case: as many certificates as fit the largest
// Certificate message the TLS layer admits, smallest (Ed25519, a short
// name) so there are the most, forming one long sent path sent in reverse
// order and every one expired, so each step of the path and each finding
// (with its one-line names) is paid for.
void BM_AnalyseLargestCertificateList(benchmark::State& state) {
  const Key key = makeKey(KeyKind::Ed25519);
  const Timestamp now = wallClockNow();
  const Timestamp from{now.seconds - 400 * 86400, 0}, to{now.seconds - 86400, 0};
  std::vector<report::CertFacts> sent;
  size_t bytes = 0;
  for (int i = 0;; ++i) {
    CertSpec s;
    s.withCN("C" + std::to_string(i)).withKey(key).withValidity(from, to);
    s.extensions.clear();
    const Cert c = issue(s, DistinguishedName::cn("C" + std::to_string(i + 1)), key);
    // Each entry of a TLS 1.3 Certificate message: a 3-byte length and
    // 2 bytes of (empty) extensions around the DER.
    if (bytes + c.der.size() + 5 > tls::kMaxCertificateMessage) break;
    bytes += c.der.size() + 5;
    sent.push_back(report::judgeCertificate(
        std::make_shared<const x509::Certificate>(x509::parseCertificate(c.der).value()), now, 0));
  }
  // Certificate 0 first, then the rest from the top of the path down.
  std::reverse(sent.begin() + 1, sent.end());
  report::RunResult run;
  run.certificatesReached = true;
  run.certificates = sent;
  run.verificationTime = now;
  run.verification.verified = false;
  run.verification.nameChecked = "c0";
  const report::EmptyTrust trust;
  size_t findings = 0;
  for (auto _ : state) {
    auto found = diagnosis::analyse(run, trust);
    findings = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["certificates"] = static_cast<double>(sent.size());
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_AnalyseLargestCertificateList)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

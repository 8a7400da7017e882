// Chain verification over certificates the fuzzer picks: mutations of a
// small PKI (fuzz/tools/make_chain_seeds.sh) are sorted into a leaf, an
// intermediate pool and a root pool, then verified at a fixed time. Every
// chain that comes back is checked link by link.
//
// Input: entries of a tag octet, a 2-octet big-endian length and that many
// octets of DER. The first entry is the leaf, and its tag picks the name to
// verify (see kNames); a later entry joins the roots when its tag is odd,
// the intermediates when it is even. An entry that does not parse is left
// out, as a server's or a bundle's would never reach the verifier.
//
// The same certificates then go through the analysis, as if the server had
// sent the leaf and every intermediate entry: its findings must point at
// certificates and links that exist, use only the listed codes, and come
// in their order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "diagnosis/analyse.h"
#include "diagnosis/codes.h"
#include "verify/cert_pool.h"
#include "verify/trust_view.h"
#include "verify/verifier.h"
#include "x509/certificate.h"

namespace {

using namespace chainpeek;
using namespace chainpeek::verify;

// 2028-01-01T00:00:00Z, inside the seed PKI's validity.
constexpr Timestamp kNow{1830297600, 0};
// The name the leaf is asked for: its DNS name, none (so chain building is
// reached whatever the leaf names), an address, and that address as an
// IPv4-mapped IPv6 one.
constexpr std::string_view kNames[] = {"leaf.fuzz.test", "", "10.0.0.1", "::ffff:10.0.0.1"};
// More than any chain the seeds hold; keeps a run of tiny entries short.
constexpr size_t kMaxEntries = 12;

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<const x509::Certificate> certOf(const CertHandle& h) { return {h, &h->cert()}; }

int severityRank(const std::string& s) { return s == "error" ? 0 : s == "warning" ? 1 : 2; }

void analyseAsSent(const CertHandle& leaf, const std::vector<CertHandle>& sent, const VerifyOptions& opts,
                   const Result<std::vector<Chain>>& chains) {
  report::RunResult run;
  run.certificatesReached = true;
  run.verificationTime = kNow;
  run.warnDays = 30;
  run.certificates.push_back(report::judgeCertificate(certOf(leaf), kNow, run.warnDays));
  for (const CertHandle& c : sent) run.certificates.push_back(report::judgeCertificate(certOf(c), kNow, run.warnDays));
  report::VerificationFacts& v = run.verification;
  v.bundle = true;
  if (!opts.dnsName.empty()) v.nameChecked = opts.dnsName;
  v.verified = chains.ok();
  if (chains) {
    for (const CertHandle& link : chains->front()) {
      report::ChainLink l;
      l.cert = certOf(link);
      for (size_t i = 0; i < run.certificates.size() && !l.index; ++i)
        if (run.certificates[i].cert->der == link->der()) l.index = i;
      v.chain.push_back(std::move(l));
    }
    v.anchor = report::judgeCertificate(v.chain.back().cert, kNow, run.warnDays);
  }
  const auto findings = diagnosis::analyse(run, *verify::trustViewOf(opts));
  for (size_t i = 0; i < findings.size(); ++i) {
    const report::Finding& f = findings[i];
    bool listed = false;
    for (const diagnosis::CodeInfo& c : diagnosis::codes())
      listed = listed || (c.name == f.code && c.severity == f.severity);
    check(listed);
    check(!f.certificate || *f.certificate < run.certificates.size());
    check(!f.chainLink || *f.chainLink < v.chain.size());
    check(!f.message.empty() && !f.fix.empty());
    if (i == 0) continue;
    const report::Finding& e = findings[i - 1];
    const int a = severityRank(e.severity), b = severityRank(f.severity);
    check(a <= b);
    if (a == b && e.certificate != f.certificate) check(f.certificate == std::nullopt || (e.certificate && *e.certificate < *f.certificate));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(ByteView(data, size));
  CertHandle leaf;
  VerifyOptions opts;
  auto roots = std::make_shared<CertPool>();
  opts.intermediates = std::make_shared<CertPool>();
  opts.currentTime = kNow;

  std::vector<CertHandle> sent;
  uint8_t tag = 0;
  ByteView der;
  for (size_t n = 0; n < kMaxEntries && in.u8(tag) && in.u16Prefixed(der); ++n) {
    auto parsed = x509::parseCertificate(der);
    if (!parsed) {
      if (n == 0) return 0;
      continue;
    }
    CertHandle cert = makeCertHandle(std::move(parsed).value());
    if (n == 0) {
      leaf = std::move(cert);
      opts.dnsName = std::string(kNames[tag % std::size(kNames)]);
    } else if (tag & 1) {
      roots->add(std::move(cert));
    } else {
      sent.push_back(cert);
      opts.intermediates->add(std::move(cert));
    }
  }
  if (!leaf) return 0;
  // Always a pool, empty or not: the system store is never loaded.
  opts.roots = roots;

  auto chains = chainpeek::verify::verify(leaf, opts);
  analyseAsSent(leaf, sent, opts, chains);
  if (!chains) {
    check(chains.error().text.rfind("x509: ", 0) == 0);
    return 0;
  }
  check(!chains->empty());
  const bool leafIsRoot = roots->containsDer(leaf->der());
  for (const Chain& chain : *chains) {
    check(!chain.empty() && chain.front() == leaf);
    check(roots->containsDer(chain.back()->der()));
    check(chain.size() <= opts.intermediates->size() + 2);
    if (leafIsRoot) check(chain.size() == 1);
    for (size_t i = 0; i < chain.size(); ++i) {
      const x509::Certificate& c = chain[i]->cert();
      check(!(kNow < c.notBefore) && !(c.notAfter < kNow));
      if (i + 1 < chain.size()) {
        check(equalBytes(c.rawIssuer(), chain[i + 1]->rawSubject()));
        // Only the top of a chain comes from the roots.
        if (i + 2 < chain.size()) check(opts.intermediates->containsDer(chain[i + 1]->der()));
      }
      for (size_t j = 0; j < i; ++j) check(chain[j] != chain[i]);
    }
  }
  return 0;
}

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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "verify/cert_pool.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(ByteView(data, size));
  CertHandle leaf;
  VerifyOptions opts;
  auto roots = std::make_shared<CertPool>();
  opts.intermediates = std::make_shared<CertPool>();
  opts.currentTime = kNow;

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
      opts.intermediates->add(std::move(cert));
    }
  }
  if (!leaf) return 0;
  // Always a pool, empty or not: the system store is never loaded.
  opts.roots = roots;

  auto chains = chainpeek::verify::verify(leaf, opts);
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

// Arbitrary bytes into the certificate parser. Every field of a parsed
// certificate is read, so a bad view or offset shows up under ASan, and a
// failure must carry the module's error prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "x509/certificate.h"

namespace {

using namespace chainpeek;
using namespace chainpeek::x509;

// Receives the sum of everything read from the certificate. A volatile write must really happen,
// so the optimizer cannot drop the reads that ASan is meant to watch.
volatile size_t sink;

// The other overloads end up here, where each byte is loaded once. The sum may wrap, which is
// harmless because only the reads matter; an empty view gives 0.
size_t touch(ByteView v) {
  size_t s = 0;
  for (uint8_t b : v) s += b;
  return s;
}
size_t touch(const Bytes& b) { return touch(ByteView(b)); }
size_t touch(const std::string& s) { return touch(asBytes(s)); }
size_t touch(const IpNet& n) { return touch(n.address) + touch(n.mask); }
// Calls the overload that fits the element type. Bytes is itself a vector, but its non-template
// overload above wins, so a list of Bytes recurses just one level.
template <class T>
size_t touch(const std::vector<T>& v) {
  size_t s = 0;
  for (const T& x : v) s += touch(x);
  return s;
}
size_t touch(const Name& n) {
  return touch(n.country) + touch(n.organization) + touch(n.organizationalUnit) + touch(n.locality) +
         touch(n.province) + touch(n.streetAddress) + touch(n.postalCode) + touch(n.serialNumber) +
         touch(n.commonName);
}
void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parseCertificate(ByteView(data, size));
  if (!r.ok()) {
    // With a start position of 0, rfind can match only at the front, so this is a prefix test.
    check(r.error().text.rfind("x509: ", 0) == 0);
    return 0;
  }
  const Certificate& c = *r;
  // The parsed certificate must span the whole input, so accepting trailing bytes would abort
  // here.
  check(equalBytes(c.der, ByteView(data, size)));
  // Subtracting after the offset check avoids an offset + length sum that could wrap. With 100
  // bytes and offset 90, length 10 passes and 11 aborts.
  for (auto range : {c.tbsRange, c.subjectRange, c.issuerRange, c.spkiRange})
    check(range.offset <= c.der.size() && range.length <= c.der.size() - range.offset);
  size_t s = touch(c.rawTbsCertificate()) + touch(c.rawSubject()) + touch(c.rawIssuer()) +
             touch(c.rawSubjectPublicKeyInfo()) + touch(c.serialNumber) + touch(c.signatureValue) +
             touch(c.issuer) + touch(c.subject) + touch(c.subjectKeyId) + touch(c.authorityKeyId) +
             touch(c.subjectAltNameValue) + touch(c.dnsNames) + touch(c.emailAddresses) + touch(c.ipAddresses) +
             touch(c.uris) + touch(c.unknownExtKeyUsage) + touch(c.crlDistributionPoints) +
             touch(c.policyIdentifiers) + touch(c.ocspServers) + touch(c.issuingCertificateUrls);
  s += touch(algorithmName(c.signatureAlgorithm)) + touch(algorithmName(c.publicKeyAlgorithm));
  for (const Extension& e : c.extensions) s += touch(e.oid) + touch(e.value) + e.critical;
  const NameConstraints& nc = c.nameConstraints;
  s += touch(nc.permittedDnsDomains) + touch(nc.excludedDnsDomains) + touch(nc.permittedIpRanges) +
       touch(nc.excludedIpRanges) + touch(nc.permittedEmailAddresses) + touch(nc.excludedEmailAddresses) +
       touch(nc.permittedUriDomains) + touch(nc.excludedUriDomains);
  for (const Bytes& ip : c.ipAddresses) check(ip.size() == 4 || ip.size() == 16);
  // At most one branch runs, since get_if yields null for alternatives the variant does not hold.
  if (const auto* rsa = std::get_if<RsaPublicKey>(&c.publicKey)) {
    // The emptiness test must come first, as it guards the index.
    check(!rsa->modulus.empty() && rsa->modulus[0] != 0 && rsa->bitLength > 0);
    s += touch(rsa->modulus) + touch(rsa->exponent);
  } else if (const auto* ec = std::get_if<EcdsaPublicKey>(&c.publicKey)) {
    s += touch(ec->point) + static_cast<size_t>(curveBits(ec->curve));
  } else if (const auto* dsa = std::get_if<DsaPublicKey>(&c.publicKey)) {
    s += touch(dsa->p) + touch(dsa->q) + touch(dsa->g) + touch(dsa->y);
  } else if (const auto* ed = std::get_if<Ed25519PublicKey>(&c.publicKey)) {
    s += touch(ByteView(ed->key));
  }
  // Holds both ways: an unknown algorithm carries no key, and a known one must carry some key.
  check((c.publicKeyAlgorithm == PublicKeyAlgorithm::Unknown) ==
        std::holds_alternative<std::monostate>(c.publicKey));
  check(c.notBefore.nanos >= 0 && c.notBefore.nanos < 1'000'000'000);
  // Only the nine low bits may be set, so 511 is the largest value that passes.
  check(c.keyUsage < 512);
  sink = s + static_cast<size_t>(c.version) + static_cast<size_t>(c.maxPathLen);
  return 0;
}

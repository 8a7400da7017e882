// Hand-built DER for parser tests: every field of a certificate can be
// replaced by an arbitrary (also malformed) encoding. Signatures are never
// checked by the parser, so the bytes need not be valid keys or signatures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "support/cert_factory.h"

namespace chainpeek::x509::testing {

// The primitives are the certificate factory's; these names keep the
// tables below short.
namespace der = chainpeek::testing::der;
inline Bytes cat(std::initializer_list<Bytes> parts) { return der::concat(parts); }
inline Bytes tlv(uint8_t tag, const Bytes& content) { return der::tlv(tag, content); }
inline Bytes tlv(uint8_t tag, std::initializer_list<Bytes> parts) { return tlv(tag, cat(parts)); }
inline Bytes seq(std::initializer_list<Bytes> parts) { return der::seq(parts); }
inline Bytes seqOf(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  return tlv(0x30, content);
}
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
inline Bytes oid(std::string_view dotted) { return der::oid(dotted); }
// A minimal two's complement INTEGER.
inline Bytes integer(int64_t value) { return der::integer(value); }
inline Bytes integerRaw(const Bytes& content) { return der::integerBytes(content); }
inline Bytes boolean(bool v) { return der::boolean(v); }
inline Bytes null() { return der::null(); }
inline Bytes octets(Bytes content) { return tlv(0x04, content); }
inline Bytes bits(Bytes content, uint8_t unused = 0) {
  content.insert(content.begin(), unused);
  return tlv(0x03, content);
}
inline Bytes text(uint8_t tag, std::string_view s) { return tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes utf8(std::string_view s) { return text(0x0c, s); }
inline Bytes printable(std::string_view s) { return text(0x13, s); }
inline Bytes ia5(std::string_view s) { return text(0x16, s); }
inline Bytes utcTime(std::string_view s) { return text(0x17, s); }
inline Bytes generalizedTime(std::string_view s) { return text(0x18, s); }
// [n] IMPLICIT primitive, and [n] constructed (EXPLICIT or IMPLICIT SEQUENCE).
inline Bytes ctx(uint8_t n, Bytes content) { return tlv(static_cast<uint8_t>(0x80 | n), content); }
inline Bytes ctxC(uint8_t n, std::initializer_list<Bytes> parts) { return tlv(static_cast<uint8_t>(0xa0 | n), cat(parts)); }

inline Bytes algorithm(std::string_view dotted, std::optional<Bytes> params = std::nullopt) {
  return params ? seq({oid(dotted), *params}) : seq({oid(dotted)});
}

inline Bytes attribute(std::string_view type, Bytes value) { return seq({oid(type), std::move(value)}); }
// A name of single-valued RDNs, one per attribute, in the given order.
inline Bytes name(std::initializer_list<std::pair<std::string_view, Bytes>> attributes) {
  Bytes content;
  for (const auto& [type, value] : attributes) {
    Bytes rdn = set({attribute(type, value)});
    content.insert(content.end(), rdn.begin(), rdn.end());
  }
  return tlv(0x30, content);
}

inline Bytes extension(std::string_view id, bool critical, Bytes value) {
  return critical ? seq({oid(id), boolean(true), octets(std::move(value))}) : seq({oid(id), octets(std::move(value))});
}

// A modulus of the given bit length (top bit set), as INTEGER content.
inline Bytes rsaModulus(int bitLength) {
  Bytes m(static_cast<size_t>((bitLength + 7) / 8), 0x5a);
  int topBits = bitLength % 8 == 0 ? 8 : bitLength % 8;
  m[0] = static_cast<uint8_t>(1u << (topBits - 1));
  if (m[0] & 0x80) m.insert(m.begin(), 0x00);
  return m;
}
inline Bytes rsaSpki(const Bytes& modulusContent, std::optional<Bytes> params = null()) {
  return seq({algorithm("1.2.840.113549.1.1.1", std::move(params)),
              bits(seq({integerRaw(modulusContent), integer(65537)}))});
}

// The parts of a certificate, each an encoding that is used as it stands.
struct CertSpec {
  std::optional<Bytes> version = integer(2);  // inside [0]; nullopt: field absent
  Bytes serial = integer(0x1234);
  Bytes signatureAlgorithm = algorithm("1.2.840.113549.1.1.11", null());
  std::optional<Bytes> outerSignatureAlgorithm;  // nullopt: same as above
  Bytes issuer = name({{"2.5.4.3", utf8("Test Issuer")}});
  Bytes validity = seq({utcTime("200101000000Z"), utcTime("300101000000Z")});
  Bytes subject = name({{"2.5.4.3", utf8("Test Subject")}});
  Bytes spki = rsaSpki(rsaModulus(2048));
  Bytes afterSpki;  // unique identifiers, stray fields
  std::optional<std::vector<Bytes>> extensions;  // nullopt: no [3] field
  Bytes signature = bits(Bytes(64, 0xab));

  Bytes tbs() const {
    Bytes content = cat({version ? ctxC(0, {*version}) : Bytes{}, serial, signatureAlgorithm, issuer, validity,
                         subject, spki, afterSpki});
    if (extensions) {
      Bytes field = ctxC(3, {seqOf(*extensions)});
      content.insert(content.end(), field.begin(), field.end());
    }
    return tlv(0x30, content);
  }
  Bytes der() const {
    return seq({tbs(), outerSignatureAlgorithm ? *outerSignatureAlgorithm : signatureAlgorithm, signature});
  }
};

inline Bytes withExtensions(std::vector<Bytes> extensions) {
  CertSpec spec;
  spec.extensions = std::move(extensions);
  return spec.der();
}

}  // namespace chainpeek::x509::testing

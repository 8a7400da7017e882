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

namespace chainpeek::x509::testing {

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes tlv(uint8_t tag, std::initializer_list<Bytes> parts) { return tlv(tag, cat(parts)); }

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes seqOf(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  return tlv(0x30, content);
}
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }

inline Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  Bytes content;
  auto put = [&](uint64_t x) {
    Bytes groups{static_cast<uint8_t>(x & 0x7f)};
    for (x >>= 7; x; x >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (x & 0x7f)));
    content.insert(content.end(), groups.begin(), groups.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return tlv(0x06, content);
}

// A minimal two's complement INTEGER.
inline Bytes integer(int64_t value) {
  Bytes content;
  for (int i = 7; i >= 0; --i) content.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
  while (content.size() > 1 && ((content[0] == 0 && !(content[1] & 0x80)) || (content[0] == 0xff && (content[1] & 0x80))))
    content.erase(content.begin());
  return tlv(0x02, content);
}
inline Bytes integerRaw(Bytes content) { return tlv(0x02, content); }
inline Bytes boolean(bool v) { return tlv(0x01, Bytes{static_cast<uint8_t>(v ? 0xff : 0x00)}); }
inline Bytes null() { return Bytes{0x05, 0x00}; }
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

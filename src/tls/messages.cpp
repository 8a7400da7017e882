/*
 * Writes the ClientHello and reads the ServerHello and certificate lists. Writing nests closures,
 * each length prefix enclosing the content it measures, and a field that outgrows its prefix
 * surfaces as nullopt at the end. Parsing goes through Reader and gives up at the first field that
 * does not fit. The two tables of offered groups and signature schemes drive what the hello
 * announces, and the scheme table also answers findSignatureScheme.
 */
#include "tls/messages.h"

#include <algorithm>

namespace chainpeek::tls {

using crypto::Hash;
using crypto::SignatureScheme;

// Sent in this order, which the protocol reads as preference. The group of the key share has to be
// one of these.
const std::array<uint16_t, 4> kOfferedGroups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521};

// Both the offer, in order of preference, and the lookup table: a new entry is announced to
// servers and found by findSignatureScheme at once.
const std::array<SignatureSchemeInfo, 12> kOfferedSignatureSchemes = {{
    {0x0804, SignatureScheme::RsaPss, Hash::SHA256, true},
    {0x0403, SignatureScheme::Ecdsa, Hash::SHA256, true},
    {0x0807, SignatureScheme::Ed25519, Hash::SHA512, true},
    {0x0805, SignatureScheme::RsaPss, Hash::SHA384, true},
    {0x0806, SignatureScheme::RsaPss, Hash::SHA512, true},
    {0x0401, SignatureScheme::RsaPkcs1, Hash::SHA256, false},
    {0x0501, SignatureScheme::RsaPkcs1, Hash::SHA384, false},
    {0x0601, SignatureScheme::RsaPkcs1, Hash::SHA512, false},
    {0x0503, SignatureScheme::Ecdsa, Hash::SHA384, true},
    {0x0603, SignatureScheme::Ecdsa, Hash::SHA512, true},
    {0x0201, SignatureScheme::RsaPkcs1, Hash::SHA1, false},
    {0x0203, SignatureScheme::Ecdsa, Hash::SHA1, false},
}};

// Does not look at allowedInTls13, so a TLS 1.3 caller must check that itself. The pointer is into
// the static table and stays valid.
const SignatureSchemeInfo* findSignatureScheme(uint16_t code) {
  for (const auto& s : kOfferedSignatureSchemes)
    if (s.code == code) return &s;
  return nullptr;
}

const std::array<uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};

namespace {

void extensions(Writer& w, const ClientHelloFields& f) {
  auto extension = [&](uint16_t type, auto&& content) {
    w.u16(type);
    w.u16Prefixed(content);
  };
  if (!f.serverName.empty()) {
    // Three nested lengths: for a 9-byte name the name length is 9, the list length 1 + 2 + 9 = 12
    // and the extension length 14.
    extension(ext::kServerName, [&] {
      w.u16Prefixed([&] {
        w.u8(0);  // host_name
        w.u16Prefixed([&] { w.bytes(asBytes(f.serverName)); });
      });
    });
  }
  extension(ext::kStatusRequest, [&] {
    w.u8(1);   // ocsp
    w.u16(0);  // no responder IDs
    w.u16(0);  // no request extensions
  });
  extension(ext::kSupportedGroups, [&] {
    w.u16Prefixed([&] {
      for (uint16_t g : kOfferedGroups) w.u16(g);
    });
  });
  extension(ext::kEcPointFormats, [&] {
    w.u8(1);
    w.u8(0);  // uncompressed
  });
  extension(ext::kSignatureAlgorithms, [&] {
    w.u16Prefixed([&] {
      for (const auto& s : kOfferedSignatureSchemes) w.u16(s.code);
    });
  });
  // A single zero is the length of an empty renegotiated_connection, as a first handshake
  // requires.
  extension(ext::kRenegotiationInfo, [&] { w.u8(0); });
  // The presence of an empty extension is the whole signal; it still carries a zero length.
  extension(ext::kExtendedMasterSecret, [] {});
  extension(ext::kSignedCertificateTimestamp, [] {});
  extension(ext::kSupportedVersions, [&] {
    w.u8Prefixed([&] {
      w.u16(kVersionTls13);
      w.u16(kVersionTls12);
    });
  });
  // Offers one share. For X25519 the entry takes 2 + 2 + 32 = 36 bytes and the extension 38.
  extension(ext::kKeyShare, [&] {
    w.u16Prefixed([&] {
      w.u16(f.keyShareGroup);
      w.u16Prefixed([&] { w.bytes(f.keyShare); });
    });
  });
  if (!f.cookie.empty()) {
    // The cookie gets its own length prefix here, so f.cookie must hold the bare value.
    extension(ext::kCookie, [&] { w.u16Prefixed([&] { w.bytes(f.cookie); }); });
  }
}

}  // namespace

std::optional<Bytes> handshakeMessage(HandshakeType type, ByteView body) {
  Writer w;
  w.u8(static_cast<uint8_t>(type));
  w.u24Prefixed([&] { w.bytes(body); });
  return w.take();
}

std::optional<Bytes> buildClientHello(const ClientHelloFields& f) {
  Writer w;
  w.u8(static_cast<uint8_t>(HandshakeType::ClientHello));
  w.u24Prefixed([&] {
    w.u16(kVersionTls12);  // legacy_version; the real offer is in supported_versions
    w.bytes(f.random);
    w.u8Prefixed([&] { w.bytes(f.sessionId); });
    w.u16Prefixed([&] {
      for (uint16_t s : f.cipherSuites) w.u16(s);
    });
    w.u8(1);  // one compression method:
    w.u8(0);  // null
    w.u16Prefixed([&] { extensions(w, f); });
  });
  return w.take();
}

// The pointer is into the extensions vector and the view into the message body, so both must
// outlive its use.
const ByteView* ServerHello::extension(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.first == type) return &e.second;
  return nullptr;
}

std::optional<ServerHello> parseServerHello(ByteView body) {
  Reader r(body);
  ServerHello sh;
  // The reads follow wire order and stop at the first failure. The one-byte prefix would admit a
  // session ID of 255 bytes, hence the separate limit of 32.
  if (!r.u16(sh.legacyVersion) || !r.take(32, sh.random) || !r.u8Prefixed(sh.sessionId) ||
      sh.sessionId.size() > 32 || !r.u16(sh.cipherSuite) || !r.u8(sh.compression))
    return std::nullopt;
  // A retry request has the same layout and message type as a ServerHello; only the random tells
  // them apart.
  sh.isHelloRetryRequest = std::equal(sh.random.begin(), sh.random.end(), kHelloRetryRequestRandom.begin());
  if (r.empty()) return sh;  // extensions may be omitted altogether
  Reader exts;
  if (!readAll(r.rest(), [&](Reader& rest) { return rest.u16Prefixed(exts); })) return std::nullopt;
  while (!exts.empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!exts.u16(type) || !exts.u16Prefixed(data)) return std::nullopt;
    // Refusing repeats here is what lets extension() return the first match.
    if (sh.extension(type) != nullptr) return std::nullopt;
    sh.extensions.emplace_back(type, data);
  }
  return sh;
}

std::optional<std::vector<Bytes>> parseCertificateList13(ByteView body, Bytes& requestContext) {
  ByteView context;
  Reader list;
  if (!readAll(body, [&](Reader& r) { return r.u8Prefixed(context) && r.u24Prefixed(list); })) return std::nullopt;
  // Set before the entries are read, so it can be filled in even when the result is nullopt.
  requestContext.assign(context.begin(), context.end());
  std::vector<Bytes> certs;
  while (!list.empty()) {
    ByteView der, extensions;
    // Entry extensions (OCSP status, SCTs) are accepted and not interpreted.
    if (!list.u24Prefixed(der) || !list.u16Prefixed(extensions)) return std::nullopt;
    certs.emplace_back(der.begin(), der.end());
  }
  // An empty list gives an empty vector, not nullopt, so the caller has to tell the two apart.
  return certs;
}

// Has neither the request context nor the per-entry extensions of TLS 1.3. A single 5-byte entry
// makes a list length of 3 + 5 = 8 here, against 3 + 5 + 2 = 10 there.
std::optional<std::vector<Bytes>> parseCertificateList12(ByteView body) {
  Reader list;
  if (!readAll(body, [&](Reader& r) { return r.u24Prefixed(list); })) return std::nullopt;
  std::vector<Bytes> certs;
  while (!list.empty()) {
    ByteView der;
    if (!list.u24Prefixed(der)) return std::nullopt;
    certs.emplace_back(der.begin(), der.end());
  }
  return certs;
}

}  // namespace chainpeek::tls

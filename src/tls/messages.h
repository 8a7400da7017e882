// Handshake message formats: the ClientHello the client sends, the parsing
// of what the server sends, and the signature schemes it may use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/algorithms.h"
#include "crypto/signature.h"

namespace chainpeek::tls {

enum class HandshakeType : uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateStatus = 22,
  KeyUpdate = 24,
  MessageHash = 254,
};

namespace ext {
constexpr uint16_t kServerName = 0;
constexpr uint16_t kStatusRequest = 5;
constexpr uint16_t kSupportedGroups = 10;
constexpr uint16_t kEcPointFormats = 11;
constexpr uint16_t kSignatureAlgorithms = 13;
constexpr uint16_t kSignedCertificateTimestamp = 18;
constexpr uint16_t kExtendedMasterSecret = 23;
constexpr uint16_t kSupportedVersions = 43;
constexpr uint16_t kCookie = 44;
constexpr uint16_t kKeyShare = 51;
constexpr uint16_t kRenegotiationInfo = 0xFF01;
}  // namespace ext

constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kVersionTls13 = 0x0304;

// Named groups as they appear on the wire.
constexpr uint16_t kGroupX25519 = 29;
constexpr uint16_t kGroupP256 = 23;
constexpr uint16_t kGroupP384 = 24;
constexpr uint16_t kGroupP521 = 25;
extern const std::array<uint16_t, 4> kOfferedGroups;

struct SignatureSchemeInfo {
  uint16_t code;
  crypto::SignatureScheme scheme;
  crypto::Hash hash;
  bool allowedInTls13;  // PKCS#1 v1.5 and SHA-1 schemes sign only TLS 1.2 key exchanges
};
extern const std::array<SignatureSchemeInfo, 12> kOfferedSignatureSchemes;
const SignatureSchemeInfo* findSignatureScheme(uint16_t code);

// The random parts of a ClientHello are inputs, so the exact bytes can be
// pinned by tests.
struct ClientHelloFields {
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  std::vector<uint16_t> cipherSuites;
  std::string serverName;  // empty: no server_name extension
  uint16_t keyShareGroup = kGroupX25519;
  Bytes keyShare;
  Bytes cookie;  // empty: no cookie extension (only a retried hello carries one)
};

// The whole handshake message, header included; nullopt when a field is too
// long for its length prefix (a server name of 64 KiB, say).
std::optional<Bytes> buildClientHello(const ClientHelloFields& f);

// Type and 24-bit length.
constexpr size_t kHandshakeHeaderSize = 4;

// A handshake message with its 4-byte header: type, 24-bit length, body;
// nullopt for a body of 16 MiB or more.
std::optional<Bytes> handshakeMessage(HandshakeType type, ByteView body);

// The fields of a ServerHello (or HelloRetryRequest) before any judgement;
// extensions are kept raw, in order, as views into the message body.
struct ServerHello {
  uint16_t legacyVersion = 0;
  ByteView random;
  ByteView sessionId;
  uint16_t cipherSuite = 0;
  uint8_t compression = 0;
  std::vector<std::pair<uint16_t, ByteView>> extensions;
  bool isHelloRetryRequest = false;

  const ByteView* extension(uint16_t type) const;
};

// nullopt on malformed encoding or a repeated extension.
std::optional<ServerHello> parseServerHello(ByteView body);

// The special random value that marks a HelloRetryRequest.
extern const std::array<uint8_t, 32> kHelloRetryRequestRandom;

// The certificate list of TLS 1.3 (entries with extensions) or TLS 1.2.
// nullopt on malformed encoding; the DER of each entry is copied out. An
// empty entry is kept: it is a certificate that fails to parse, and is
// refused as one when the certificates are checked.
std::optional<std::vector<Bytes>> parseCertificateList13(ByteView body, Bytes& requestContext);
std::optional<std::vector<Bytes>> parseCertificateList12(ByteView body);

// Upper bounds on what the server may make the client buffer.
constexpr size_t kMaxHandshakeMessage = 65536;
constexpr size_t kMaxCertificateMessage = 262144;

}  // namespace chainpeek::tls

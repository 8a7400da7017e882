// The parsed form of an X.509 certificate: every field the report, the TLS
// client's checks and the chain verifier read, plus the raw encodings that
// signature checks and issuer lookups need. Produced only by parseCertificate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace chainpeek::x509 {

// Identities of signature algorithms; the numbers are the ones the report
// prints when an identity has no name (only Unknown, 0, occurs).
enum class SignatureAlgorithm : int {
  Unknown = 0,
  MD2WithRSA = 1,
  MD5WithRSA = 2,
  SHA1WithRSA = 3,
  SHA256WithRSA = 4,
  SHA384WithRSA = 5,
  SHA512WithRSA = 6,
  DSAWithSHA1 = 7,
  DSAWithSHA256 = 8,
  ECDSAWithSHA1 = 9,
  ECDSAWithSHA256 = 10,
  ECDSAWithSHA384 = 11,
  ECDSAWithSHA512 = 12,
  SHA256WithRSAPSS = 13,
  SHA384WithRSAPSS = 14,
  SHA512WithRSAPSS = 15,
  PureEd25519 = 16,
};

enum class PublicKeyAlgorithm : int {
  Unknown = 0,
  RSA = 1,
  DSA = 2,
  ECDSA = 3,
  Ed25519 = 4,
};

// "SHA256-RSA", "ECDSA", ...; "0" for Unknown.
std::string algorithmName(SignatureAlgorithm a);
std::string algorithmName(PublicKeyAlgorithm a);

enum class Curve { P224, P256, P384, P521 };
int curveBits(Curve c);  // 224, 256, 384, 521

struct RsaPublicKey {
  Bytes modulus;   // big-endian magnitude, no leading zero octets, never empty
  Bytes exponent;  // big-endian magnitude
  int bitLength = 0;
};
struct DsaPublicKey {
  Bytes p, q, g, y;  // big-endian magnitudes
};
struct EcdsaPublicKey {
  Curve curve = Curve::P256;
  Bytes point;  // the encoded point as it stands in the certificate
};
struct Ed25519PublicKey {
  std::array<uint8_t, 32> key{};
};
// std::monostate: the algorithm is not one the parser knows (no parsed key).
using PublicKey = std::variant<std::monostate, RsaPublicKey, DsaPublicKey, EcdsaPublicKey, Ed25519PublicKey>;

// A distinguished name reduced to the nine attributes the report shows.
struct Name {
  std::vector<std::string> country;
  std::vector<std::string> organization;
  std::vector<std::string> organizationalUnit;
  std::vector<std::string> locality;
  std::vector<std::string> province;
  std::vector<std::string> streetAddress;
  std::vector<std::string> postalCode;
  std::string serialNumber;
  std::string commonName;

  friend bool operator==(const Name&, const Name&) = default;
};

// Key usage bits in RFC 5280 numbering: bit i has the value 1 << i.
enum KeyUsageBit : uint16_t {
  kDigitalSignature = 1 << 0,
  kContentCommitment = 1 << 1,
  kKeyEncipherment = 1 << 2,
  kDataEncipherment = 1 << 3,
  kKeyAgreement = 1 << 4,
  kCertSign = 1 << 5,
  kCrlSign = 1 << 6,
  kEncipherOnly = 1 << 7,
  kDecipherOnly = 1 << 8,
};

enum class ExtKeyUsage {
  Any,
  ServerAuth,
  ClientAuth,
  CodeSigning,
  EmailProtection,
  IPSECEndSystem,
  IPSECTunnel,
  IPSECUser,
  TimeStamping,
  OCSPSigning,
  MicrosoftServerGatedCrypto,
  NetscapeServerGatedCrypto,
  MicrosoftCommercialCodeSigning,
  MicrosoftKernelCodeSigning,
};

// An IP address constraint: 4 or 16 address bytes and a mask of equal size.
struct IpNet {
  Bytes address;
  Bytes mask;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};

struct NameConstraints {
  bool critical = false;
  std::vector<std::string> permittedDnsDomains, excludedDnsDomains;
  std::vector<IpNet> permittedIpRanges, excludedIpRanges;
  std::vector<std::string> permittedEmailAddresses, excludedEmailAddresses;
  std::vector<std::string> permittedUriDomains, excludedUriDomains;
  // A subtree uses a name form other than the four above (a directory name,
  // for instance); such constraints cannot be enforced.
  bool hasUnhandledForms = false;
};

// One subject alternative name kept by the parser: its form and its index
// in the certificate's list of that form.
struct AltNameRef {
  enum class Form : uint8_t { Dns, Email, Ip, Uri };
  Form form = Form::Dns;
  uint32_t index = 0;
  friend bool operator==(const AltNameRef&, const AltNameRef&) = default;
};

struct Extension {
  std::string oid;  // dotted decimal
  bool critical = false;
  Bytes value;      // the extnValue OCTET STRING's content
};

struct Certificate {
  Bytes der;  // exactly the bytes it was parsed from

  // Raw encodings, each a view into der.
  ByteView rawTbsCertificate() const { return view(tbsRange); }
  ByteView rawSubject() const { return view(subjectRange); }
  ByteView rawIssuer() const { return view(issuerRange); }
  ByteView rawSubjectPublicKeyInfo() const { return view(spkiRange); }

  int version = 1;   // 1, 2 or 3 as printed (the encoded value plus one)
  Bytes serialNumber;  // the INTEGER's content octets, two's complement
  SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::Unknown;
  Bytes signatureValue;  // the BIT STRING's bytes

  Name issuer;
  Name subject;
  Timestamp notBefore;
  Timestamp notAfter;

  PublicKeyAlgorithm publicKeyAlgorithm = PublicKeyAlgorithm::Unknown;
  PublicKey publicKey;

  std::vector<Extension> extensions;  // in encoded order

  uint16_t keyUsage = 0;  // bits 0..8; 0 when absent
  bool basicConstraintsValid = false;
  bool isCA = false;
  int maxPathLen = -1;  // -1: no limit stated
  bool maxPathLenZero = false;  // a stated limit of 0 (maxPathLen is then 0)

  Bytes subjectKeyId;    // empty when absent
  Bytes authorityKeyId;  // keyIdentifier of the extension; empty when absent

  bool hasSubjectAltName = false;
  Bytes subjectAltNameValue;  // raw extension value, for comparing certificates
  std::vector<std::string> dnsNames;
  std::vector<std::string> emailAddresses;
  std::vector<Bytes> ipAddresses;  // 4 or 16 bytes each
  std::vector<std::string> uris;
  // The four lists above interleaved again in encoded order, which decides
  // the order of the name-constraint tests.
  std::vector<AltNameRef> altNameOrder;

  bool hasNameConstraints = false;
  NameConstraints nameConstraints;

  std::vector<ExtKeyUsage> extKeyUsage;
  std::vector<std::string> unknownExtKeyUsage;  // dotted OIDs

  std::vector<std::string> crlDistributionPoints;
  std::vector<std::string> policyIdentifiers;  // dotted OIDs
  std::vector<std::string> ocspServers;
  std::vector<std::string> issuingCertificateUrls;

  // Critical extensions the parser does not process (chain verification
  // refuses such a certificate).
  bool hasUnhandledCriticalExtension = false;

  struct Range {
    size_t offset = 0, length = 0;
  };
  Range tbsRange, subjectRange, issuerRange, spkiRange;

 private:
  ByteView view(Range r) const { return ByteView(der).subspan(r.offset, r.length); }
};

// The name of a parsed key's type, as messages show it ("x509::DsaPublicKey";
// "<none>" when the algorithm is unknown and there is no parsed key).
std::string_view keyTypeName(const PublicKey& key);

// Parses one DER certificate. Error texts begin with "x509: ".
Result<Certificate> parseCertificate(ByteView der);

}  // namespace chainpeek::x509

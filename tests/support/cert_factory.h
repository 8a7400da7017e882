// Certificates and keys for tests, built from a declarative description.
//
// Typical use:
//
//   using namespace chainpeek::testing;
//   Cert root = rootCA("Test Root");                     // self-signed CA, EC P-256
//   Cert inter = intermediateCA("Test Intermediate", root);
//   Cert leaf = leafFor("www.example.test", inter);      // SAN dNSName + CN
//   std::string bundle = root.pem() + inter.pem();
//
//   // Anything else: describe it, then issue or self-sign it.
//   CertSpec spec;
//   spec.subject = DistinguishedName().add("O", "A B").add("O", "C").add("CN", "x");
//   spec.key = makeKey(KeyKind::Rsa, 4096);
//   spec.notAfter = at(9999, 12, 31, 23, 59, 59);
//   spec.extensions = {ext::keyUsage(kuDigitalSignature | kuCertSign),
//                      ext::basicConstraints(true, 0)};
//   spec.signature = SignatureSpec::rsaPss(Digest::Sha384, /*salt=*/0);
//   Cert odd = issue(spec, root);
//
//   // Encodings no API would produce: patch the TBS and sign it again.
//   Bytes tbs = tbsOf(odd.der);
//   ... patch tbs ...
//   Bytes der = signTbs(tbs, root.key, SignatureSpec::forKey(root.key));
//
// Keys are generated once per (kind, size, instance) and process, because
// RSA key generation is slow; ask for another instance to get a distinct key.
// RSA keys of 3072 bits and more and DSA keys are also kept in a private
// directory ($CHAINPEEK_TEST_KEY_CACHE, else /tmp/chainpeek-test-keys-<uid>)
// for later test processes: the first 16384-bit key costs minutes of CPU.
// A test that only needs a key of some size in a certificate (not a private
// key) is faster with spki::rsa over a made-up modulus.
// Nothing here is part of the product: test peers may hand certificates to
// libssl through x509() and privateKeyPem().
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace chainpeek::testing {

// ---------------------------------------------------------------- keys

enum class KeyKind {
  Rsa,          // bits: any size OpenSSL accepts (default 2048)
  EcP224,
  EcP256,
  EcP384,
  EcP521,
  EcSecp256k1,  // a curve the product does not support
  EcBrainpoolP256r1,
  Ed25519,
  Dsa,          // bits: size of p (default 2048, q is 256 bits)
  X25519,       // key agreement only: usable as a subject key, never as a signer
};

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  KeyKind kind = KeyKind::EcP256;
  int bits = 0;

  EVP_PKEY* get() const { return pkey.get(); }
  // DER SubjectPublicKeyInfo as OpenSSL encodes it.
  Bytes spki() const;
  // PKCS#8 "PRIVATE KEY" PEM, for test servers.
  std::string privateKeyPem() const;
};

// A generated key, cached per process. bits == 0 takes the kind's default;
// instance selects among distinct keys of the same kind and size.
Key makeKey(KeyKind kind, int bits = 0, int instance = 0);

// A key that is the same in every run, so certificates signed with a
// deterministic scheme (RSA PKCS#1 v1.5, Ed25519) have fixed bytes.
// Supported: Ed25519 and X25519 (from seed), EC curves (scalar from seed),
// Rsa with bits 2048 (one fixed key; seed must be 0).
Key fixedKey(KeyKind kind, uint8_t seed = 1, int bits = 0);

// ---------------------------------------------------------------- names

enum class StringType { UTF8, Printable, IA5, T61, BMP, Universal, Numeric, Visible };

struct Attribute {
  std::string oid;  // dotted decimal
  std::string value;  // UTF-8; converted to UCS-2/UCS-4 for BMP/Universal
  StringType type = StringType::UTF8;
  bool rawValue = false;  // value holds the exact content octets (no conversion)
};

// A distinguished name as an ordered list of RDNs; an RDN with more than one
// attribute is multi-valued. Short names accepted by add(): C O OU L ST
// STREET postalCode serialNumber CN emailAddress DC UID; anything with a
// digit-dot form is taken as an OID.
struct DistinguishedName {
  std::vector<std::vector<Attribute>> rdns;
  // DER sorts the members of a multi-valued RDN by their encodings; set this
  // to write them in the order given instead (not DER, but seen in the wild).
  bool keepRdnOrder = false;

  DistinguishedName& add(std::string_view attr, std::string value,
                         StringType type = StringType::UTF8);
  // Appends one multi-valued RDN.
  DistinguishedName& addMulti(std::vector<Attribute> rdn);
  Bytes der() const;

  static DistinguishedName cn(std::string commonName) {
    return DistinguishedName().add("CN", std::move(commonName));
  }
};

// The OID for a short attribute name ("CN" -> "2.5.4.3"); dotted input is
// returned unchanged.
std::string attributeOid(std::string_view shortName);

// ---------------------------------------------------------------- times

// UTC civil time; nanos > 0 forces GeneralizedTime with a fraction.
Timestamp at(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
             int32_t nanos = 0);

struct TimeSpec {
  enum class Encoding { Auto, UTCTime, GeneralizedTime };
  Timestamp time;
  // Auto: UTCTime for 1950..2049 without fraction, GeneralizedTime otherwise.
  Encoding encoding = Encoding::Auto;
  // When set, the exact DER TLV to use (e.g. a time with an offset).
  std::optional<Bytes> raw;

  TimeSpec() = default;
  TimeSpec(Timestamp t) : time(t) {}  // NOLINT(google-explicit-constructor)
  TimeSpec(Timestamp t, Encoding e) : time(t), encoding(e) {}
};

// ---------------------------------------------------------------- DER helpers

namespace der {
Bytes tlv(uint8_t tag, ByteView content);
Bytes seq(std::initializer_list<Bytes> parts);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes oid(std::string_view dotted);
Bytes integer(int64_t v);
// INTEGER from content octets given as-is (two's complement, not normalised).
Bytes integerBytes(ByteView content);
Bytes octetString(ByteView content);
Bytes boolean(bool v);
Bytes null();
Bytes bitString(ByteView bytes, uint8_t unusedBits = 0);
Bytes text(StringType type, std::string_view utf8);
Bytes time(const TimeSpec& t);
// Content (value) of the first TLV in `in`; empty when malformed.
ByteView contentOf(ByteView in);
}  // namespace der

// ---------------------------------------------------------------- extensions

struct Extension {
  std::string oid;
  bool critical = false;
  Bytes value;  // the extnValue OCTET STRING's content
};

// Key usage bits, RFC 5280 numbering.
enum : uint16_t {
  kuDigitalSignature = 1 << 0,
  kuContentCommitment = 1 << 1,
  kuKeyEncipherment = 1 << 2,
  kuDataEncipherment = 1 << 3,
  kuKeyAgreement = 1 << 4,
  kuCertSign = 1 << 5,
  kuCrlSign = 1 << 6,
  kuEncipherOnly = 1 << 7,
  kuDecipherOnly = 1 << 8,
};

namespace oids {
inline constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";
inline constexpr const char* kEmailProtection = "1.3.6.1.5.5.7.3.4";
inline constexpr const char* kTimeStamping = "1.3.6.1.5.5.7.3.8";
inline constexpr const char* kOcspSigning = "1.3.6.1.5.5.7.3.9";
inline constexpr const char* kAnyExtKeyUsage = "2.5.29.37.0";
inline constexpr const char* kAnyPolicy = "2.5.29.32.0";
}  // namespace oids

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> emails;
  std::vector<std::string> ips;  // textual IPv4/IPv6
  std::vector<std::string> uris;
  std::vector<Bytes> rawIps;     // exact octets (any length)
};

struct NameConstraintsSpec {
  std::vector<std::string> permittedDns, excludedDns;
  std::vector<std::string> permittedEmails, excludedEmails;
  std::vector<std::string> permittedUris, excludedUris;
  std::vector<std::string> permittedIps, excludedIps;  // CIDR: "10.0.0.0/8", "fd00::/8"
};

namespace ext {
Extension subjectAltName(const AltNames& names, bool critical = false);
Extension dnsNames(std::vector<std::string> names);
// Minimal DER BIT STRING of the bits (trailing zero bits dropped).
Extension keyUsage(uint16_t bits, bool critical = true);
// pathLen < 0: no pathLenConstraint. ca == false omits the cA field.
Extension basicConstraints(bool ca, int pathLen = -1, bool critical = true);
Extension nameConstraints(const NameConstraintsSpec& spec, bool critical = true);
Extension extKeyUsage(std::vector<std::string> oidList, bool critical = false);
Extension subjectKeyId(Bytes id);
Extension authorityKeyId(Bytes keyId);
Extension crlDistributionPoints(std::vector<std::string> uris);
Extension certificatePolicies(std::vector<std::string> policyOids);
Extension authorityInfoAccess(std::vector<std::string> ocsp, std::vector<std::string> caIssuers);
Extension raw(std::string oid, Bytes value, bool critical = false);
}  // namespace ext

// SubjectPublicKeyInfo encodings for CertSpec::rawSubjectPublicKeyInfo,
// where a key must be encoded in a way no key object would produce.
namespace spki {
// SEQUENCE { algorithm, BIT STRING keyBits }.
Bytes make(ByteView algorithmIdentifier, ByteView keyBits, uint8_t unusedBits = 0);
// RSA with the INTEGER contents given as-is (so zero, negative or padded
// moduli can be written), NULL parameters.
Bytes rsa(ByteView modulusContent, ByteView exponentContent);
// id-ecPublicKey on the named curve OID with the given point octets.
Bytes ec(std::string_view curveOid, ByteView point);
// Ed25519 key bits, optionally with (forbidden) NULL parameters.
Bytes ed25519(ByteView key32, bool withNullParameters = false);
}  // namespace spki

// SHA-1 of the subjectPublicKey bits, the usual key identifier.
Bytes keyIdOf(const Key& key);

// ---------------------------------------------------------------- signatures

enum class Digest { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

struct SignatureSpec {
  enum class Scheme { RsaPkcs1, RsaPss, Ecdsa, Dsa, Ed25519 };
  Scheme scheme = Scheme::RsaPkcs1;
  Digest digest = Digest::Sha256;
  int pssSalt = -1;  // -1: the digest length
  // When set, the AlgorithmIdentifier written into the TBS and the outer
  // certificate instead of the one matching scheme/digest.
  std::optional<Bytes> rawAlgorithm;

  static SignatureSpec rsa(Digest d) { return {Scheme::RsaPkcs1, d, -1, {}}; }
  static SignatureSpec rsaPss(Digest d, int salt = -1) { return {Scheme::RsaPss, d, salt, {}}; }
  static SignatureSpec ecdsa(Digest d) { return {Scheme::Ecdsa, d, -1, {}}; }
  static SignatureSpec dsa(Digest d) { return {Scheme::Dsa, d, -1, {}}; }
  static SignatureSpec ed25519() { return {Scheme::Ed25519, Digest::Sha256, -1, {}}; }
  // The usual scheme for a signing key: SHA-256 with RSA PKCS#1 v1.5, ECDSA or
  // DSA; SHA-384 for P-384, SHA-512 for P-521; pure Ed25519.
  static SignatureSpec forKey(const Key& key);
};

// The DER AlgorithmIdentifier for a scheme (PSS with explicit parameters).
Bytes algorithmIdentifier(const SignatureSpec& spec);
// A raw signature over message.
Bytes sign(ByteView message, const Key& key, const SignatureSpec& spec);
// Certificate ::= SEQUENCE { tbs, algorithm, BIT STRING signature }.
Bytes assembleCertificate(ByteView tbs, ByteView algorithm, ByteView signature);
// Signs arbitrary TBS bytes and assembles the certificate; the outer
// algorithm is spec's (the TBS keeps whatever it holds).
Bytes signTbs(ByteView tbs, const Key& key, const SignatureSpec& spec);
// The TBSCertificate TLV of a certificate.
Bytes tbsOf(ByteView certificateDer);

// ---------------------------------------------------------------- certificates

struct CertSpec {
  int version = 3;  // 1..3 as printed; encoded as version-1, omitted for 1
  Bytes serial;     // INTEGER content octets; empty: a fresh positive serial
  DistinguishedName subject = DistinguishedName::cn("Test Certificate");
  std::optional<DistinguishedName> issuerName;  // override of the issuer's subject
  // Left at the Unix epoch (the default) they become now - 1 day and
  // now + 365 days; to state the epoch itself, give it as raw DER.
  TimeSpec notBefore, notAfter;
  Key key;  // subject key; empty pkey: makeKey(EcP256, 0, 100)
  std::optional<SignatureSpec> signature;  // default: SignatureSpec::forKey(issuer key)
  std::vector<Extension> extensions;       // in this order
  std::optional<Bytes> rawSubjectPublicKeyInfo;  // instead of key.spki()
  std::optional<Bytes> rawSubject;               // instead of subject.der()
  std::optional<Bytes> rawIssuer;                // instead of the issuer name's DER

  CertSpec& withSubject(DistinguishedName n) { subject = std::move(n); return *this; }
  CertSpec& withCN(std::string cn) { subject = DistinguishedName::cn(std::move(cn)); return *this; }
  CertSpec& withKey(Key k) { key = std::move(k); return *this; }
  CertSpec& withSerial(int64_t s);
  CertSpec& withValidity(TimeSpec from, TimeSpec to) {
    notBefore = std::move(from);
    notAfter = std::move(to);
    return *this;
  }
  CertSpec& withSignature(SignatureSpec s) { signature = std::move(s); return *this; }
  CertSpec& with(Extension e) { extensions.push_back(std::move(e)); return *this; }
};

struct Cert {
  Bytes der;
  Key key;  // the subject key (with its private half)
  DistinguishedName subject;
  Bytes subjectKeyId;  // what an issued child puts in its AKI; empty: none

  std::string pem() const;  // one "CERTIFICATE" block
  // An owned libssl/libcrypto object (nullptr if OpenSSL cannot parse it).
  std::unique_ptr<X509, void (*)(X509*)> x509() const;
};

Cert selfSign(CertSpec spec);
Cert issue(CertSpec spec, const Cert& issuer);
Cert issue(CertSpec spec, const DistinguishedName& issuerName, const Key& issuerKey);

// An RSA key (n, e = 1) takes every number for its own signature, so anyone
// can sign for it: the SHA-256 PKCS#1 v1.5 signature of message under such a
// key is the encoded message itself, modulusBytes long.
Bytes exponentOneSignature(ByteView message, size_t modulusBytes);
// spec's certificate signed (SHA256-RSA) by such a key under issuerName;
// modulus is n's big-endian magnitude. A self-signed one has
// rawSubjectPublicKeyInfo = spki::rsa(modulus, {1}) and its own name.
Cert issueByExponentOne(CertSpec spec, const DistinguishedName& issuerName, ByteView modulus);

// ---------------------------------------------------------------- conveniences

// Self-signed CA: basic constraints CA (critical), key usage certSign|crlSign,
// SKI. Key default: makeKey(EcP256, 0, 1).
Cert rootCA(std::string commonName = "Test Root CA", Key key = {});
// CA issued by issuer, with SKI and AKI. Key default: makeKey(EcP256, 0, 2).
Cert intermediateCA(std::string commonName, const Cert& issuer, Key key = {});
// Server certificate: CN and SAN dNSName host (an IP literal goes into the
// SAN as an address), EKU serverAuth, key usage digitalSignature (plus
// keyEncipherment for RSA), AKI. Key default: makeKey(EcP256, 0, 3).
Cert leafFor(std::string host, const Cert& issuer, Key key = {});
// [leaf, intermediate 1 .. n-2, root]: n >= 1 certificates (n == 1: a
// self-signed leaf). Intermediates use distinct keys.
std::vector<Cert> chainOf(int n, std::string host);

// Concatenated PEM of the certificates, in order.
std::string pemOf(const std::vector<Cert>& certs);
// PEM of any DER with the given label, 64-column base64 (OpenSSL's encoder).
std::string pemEncode(std::string_view label, ByteView der);

}  // namespace chainpeek::testing

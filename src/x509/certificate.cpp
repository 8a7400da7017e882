/*
 * Turns the DER bytes of one X.509 certificate into a Certificate, and gives printable names to
 * the algorithms and key types found in it. parseCertificate walks the fields strictly in their
 * encoded order and returns an error at the first one that does not fit. On the way it hands the
 * algorithm identifier to identifySignatureAlgorithm and the subject's key to parsePublicKey,
 * which picks a parser by OID. An algorithm not known here is recorded as Unknown and parsing goes
 * on, while a malformed key of a known algorithm fails the whole certificate. The parsers work on
 * views into the certificate's own copy of the input and copy out what the key structures keep.
 */
#include "x509/certificate.h"

#include <bit>

#include "crypto/public_key.h"
#include "x509/der.h"
#include "x509/oids.h"
#include "x509/parse_parts.h"
#include "x509/public_key.h"

namespace chainpeek::x509 {

using detail::parseError;

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added algorithm that has no name yet.
std::string algorithmName(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::MD2WithRSA: return "MD2-RSA";
    case SignatureAlgorithm::MD5WithRSA: return "MD5-RSA";
    case SignatureAlgorithm::SHA1WithRSA: return "SHA1-RSA";
    case SignatureAlgorithm::SHA256WithRSA: return "SHA256-RSA";
    case SignatureAlgorithm::SHA384WithRSA: return "SHA384-RSA";
    case SignatureAlgorithm::SHA512WithRSA: return "SHA512-RSA";
    case SignatureAlgorithm::DSAWithSHA1: return "DSA-SHA1";
    case SignatureAlgorithm::DSAWithSHA256: return "DSA-SHA256";
    case SignatureAlgorithm::ECDSAWithSHA1: return "ECDSA-SHA1";
    case SignatureAlgorithm::ECDSAWithSHA256: return "ECDSA-SHA256";
    case SignatureAlgorithm::ECDSAWithSHA384: return "ECDSA-SHA384";
    case SignatureAlgorithm::ECDSAWithSHA512: return "ECDSA-SHA512";
    case SignatureAlgorithm::SHA256WithRSAPSS: return "SHA256-RSAPSS";
    case SignatureAlgorithm::SHA384WithRSAPSS: return "SHA384-RSAPSS";
    case SignatureAlgorithm::SHA512WithRSAPSS: return "SHA512-RSAPSS";
    case SignatureAlgorithm::PureEd25519: return "Ed25519";
    case SignatureAlgorithm::Unknown: break;
  }
  // Reached for Unknown and for a value no case names: the text is then the enumerator's number in
  // decimal, so the result is never empty.
  return std::to_string(static_cast<int>(a));
}

std::string algorithmName(PublicKeyAlgorithm a) {
  switch (a) {
    case PublicKeyAlgorithm::RSA: return "RSA";
    case PublicKeyAlgorithm::DSA: return "DSA";
    case PublicKeyAlgorithm::ECDSA: return "ECDSA";
    case PublicKeyAlgorithm::Ed25519: return "Ed25519";
    case PublicKeyAlgorithm::Unknown: break;
  }
  return std::to_string(static_cast<int>(a));
}

// The field size in bits, from which parseEcdsaKey derives the length of a point. P521 really is
// 521 bits, not a multiple of eight, so callers must round up to get octets. A value no case names
// gives 0.
int curveBits(Curve c) {
  switch (c) {
    case Curve::P224: return 224;
    case Curve::P256: return 256;
    case Curve::P384: return 384;
    case Curve::P521: return 521;
  }
  return 0;
}

std::string_view keyTypeName(const PublicKey& key) {
  struct Visitor {
    std::string_view operator()(const std::monostate&) const { return "<none>"; }
    std::string_view operator()(const RsaPublicKey&) const { return "x509::RsaPublicKey"; }
    std::string_view operator()(const DsaPublicKey&) const { return "x509::DsaPublicKey"; }
    std::string_view operator()(const EcdsaPublicKey&) const { return "x509::EcdsaPublicKey"; }
    std::string_view operator()(const Ed25519PublicKey&) const { return "x509::Ed25519PublicKey"; }
  };
  return std::visit(Visitor{}, key);
}

namespace detail {

namespace {

using der::Tag;

// Splits AlgorithmIdentifier content into its OID and its parameters (the
// whole encoding of the one optional element, empty when absent).
bool splitAlgorithm(ByteView content, ByteView& oid, ByteView& params) {
  // The lambda reads at most two elements and readAll accepts no leftovers, so a third element
  // makes the split fail. The parameters come back with their tag and length, which lets callers
  // tell an encoded NULL from absent parameters.
  return der::readAll(content, [&](der::Reader& in) {
    if (!in.readOid(oid)) return false;
    // Cleared before the early return, so that empty reliably means absent, whatever view the
    // caller passed in.
    params = {};
    if (in.empty()) return true;
    Tag tag;
    ByteView inner;
    return in.readAny(tag, inner, &params);
  });
}

// Tag and length of an ASN.1 NULL; the header belongs here because splitAlgorithm returns whole
// encodings.
const uint8_t kNullEncoding[] = {0x05, 0x00};

bool absentOrNull(ByteView params) { return params.empty() || equalBytes(params, kNullEncoding); }

// A hash AlgorithmIdentifier whose parameters are absent or NULL; the OID.
bool readHashAlgorithm(der::Reader& in, ByteView& hashOid) {
  ByteView content, params;
  return in.read(der::kSequence, content) && splitAlgorithm(content, hashOid, params) && absentOrNull(params);
}

// RSASSA-PSS parameters (RFC 4055). Only the three hash/salt pairings that
// TLS uses get an identity; everything else, including parameters that do
// not decode, is Unknown.
SignatureAlgorithm identifyPss(ByteView params) {
  // Each failed step below returns this value instead of an error, so a certificate with unusual
  // PSS parameters still parses and only its signature algorithm stays unidentified.
  constexpr auto kUnknown = SignatureAlgorithm::Unknown;
  ByteView hashField, mgfField, saltField, trailerField;
  bool hasTrailer = false;
  if (!der::readAll(params, der::kSequence, [&](der::Reader& fields) {
        // RFC 4055 gives the first three fields defaults based on SHA-1. They are required here,
        // because leaving one out selects a default that matches none of the pairings accepted at
        // the end.
        return fields.read(der::contextConstructed(0), hashField) &&
               fields.read(der::contextConstructed(1), mgfField) &&
               fields.read(der::contextConstructed(2), saltField) &&
               fields.readOptional(der::contextConstructed(3), trailerField, hasTrailer);
      }))
    return kUnknown;

  ByteView hashOid;
  if (!der::readAll(hashField, [&](der::Reader& in) { return readHashAlgorithm(in, hashOid); })) return kUnknown;

  ByteView mgfHashOid;
  // The mask generation function is itself an AlgorithmIdentifier: the MGF1 OID, with a hash
  // AlgorithmIdentifier as its parameter.
  if (!der::readAll(mgfField, der::kSequence, [&](der::Reader& mgf) {
        ByteView mgfOid;
        return mgf.readOid(mgfOid) && oid::is(mgfOid, oid::kMGF1) && readHashAlgorithm(mgf, mgfHashOid);
      }))
    return kUnknown;
  // RFC 4055 lets the two hashes differ, but the returned identity names a single hash, so a mixed
  // pair has no value to stand for it.
  if (!equalBytes(mgfHashOid, hashOid)) return kUnknown;

  int64_t salt = 0;
  if (!der::readAll(saltField, [&](der::Reader& in) { return in.readUint(salt); })) return kUnknown;
  // The trailer field may be left out; when it is written, only its default value of 1 is
  // accepted.
  if (hasTrailer) {
    int64_t trailer = 0;
    if (!der::readAll(trailerField, [&](der::Reader& in) { return in.readUint(trailer); }) || trailer != 1)
      return kUnknown;
  }

  // The salt must be as long as the hash output: 256 / 8 = 32 octets, 384 / 8 = 48 and 512 / 8 =
  // 64. SHA-256 with a salt of 20 octets therefore ends as Unknown.
  if (oid::is(hashOid, oid::kSHA256) && salt == 32) return SignatureAlgorithm::SHA256WithRSAPSS;
  if (oid::is(hashOid, oid::kSHA384) && salt == 48) return SignatureAlgorithm::SHA384WithRSAPSS;
  if (oid::is(hashOid, oid::kSHA512) && salt == 64) return SignatureAlgorithm::SHA512WithRSAPSS;
  return kUnknown;
}

// Content octets of a positive INTEGER without its sign octet.
ByteView magnitude(ByteView integer) {
  // The octets 00 80 encode 128 and become 80. A lone 00 is left as it is, so a non-empty input
  // never turns into an empty magnitude.
  return integer.size() > 1 && integer[0] == 0 ? integer.subspan(1) : integer;
}
// INTEGER contents are two's complement, so a set top bit means negative: 80 is -128, while 00 80
// is 128. Zero is not positive either, hence the loop looking for a non-zero octet. The content
// must hold at least one octet, since the first is read without a size check.
bool isPositive(ByteView integer) {
  if (integer[0] & 0x80) return false;
  for (uint8_t b : integer)
    if (b) return true;
  return false;
}

Status parseRsaKey(ByteView params, ByteView keyBytes, Certificate& cert) {
  // RFC 3279 requires NULL parameters for rsaEncryption.
  if (!equalBytes(params, kNullEncoding)) return parseError("RSA key missing NULL parameters");
  ByteView modulus, exponent;
  if (!der::readAll(keyBytes, der::kSequence,
                    [&](der::Reader& key) { return key.readInteger(modulus) && key.readInteger(exponent); }))
    return parseError("malformed RSA public key");
  // The sign has to be tested on the full contents, before magnitude drops the leading octet that
  // carries it: 00 80 and 80 would look alike afterwards.
  if (!isPositive(modulus)) return parseError("RSA modulus is not a positive number");
  if (!isPositive(exponent)) return parseError("RSA public exponent is not a positive number");
  // The same rule the crypto layer holds a key to, refused here so that the
  // certificate fails to parse wherever it comes from, not only when its key
  // is first used.
  switch (crypto::rsaExponentFault(magnitude(exponent))) {
    case crypto::RsaExponentFault::None: break;
    case crypto::RsaExponentFault::Even: return parseError("RSA public exponent is even");
    case crypto::RsaExponentFault::BelowThree: return parseError("RSA public exponent is less than 3");
    case crypto::RsaExponentFault::TooLong:
      return parseError("RSA public exponent is longer than " + std::to_string(crypto::kMaxRsaExponentBits) +
                        " bits");
  }
  RsaPublicKey rsa;
  // Not empty, because isPositive has found a non-zero octet, so m[0] below can be read. For the
  // bit length, a magnitude of 256 octets starting with 0x80 gives 255 * 8 + 8 = 2048, and one
  // starting with 0x01 gives 255 * 8 + 1 = 2041.
  ByteView m = magnitude(modulus);
  rsa.modulus.assign(m.begin(), m.end());
  ByteView e = magnitude(exponent);
  rsa.exponent.assign(e.begin(), e.end());
  // Minimal encoding leaves no leading zero octet in the magnitude.
  rsa.bitLength = static_cast<int>((m.size() - 1) * 8 + std::bit_width(unsigned{m[0]}));
  cert.publicKey = std::move(rsa);
  return Status::success();
}

// The key is split over two places: p, q and g, in that order, come from the algorithm's
// parameters, while the key bits hold only y, as a bare INTEGER without a SEQUENCE around it.
Status parseDsaKey(ByteView params, ByteView keyBytes, Certificate& cert) {
  ByteView p, q, g, y;
  if (!der::readAll(params, der::kSequence, [&](der::Reader& fields) {
        return fields.readInteger(p) && fields.readInteger(q) && fields.readInteger(g);
      }))
    return parseError("malformed DSA parameters");
  if (!der::readAll(keyBytes, [&](der::Reader& key) { return key.readInteger(y); }))
    return parseError("malformed DSA public key");
  if (!isPositive(p) || !isPositive(q) || !isPositive(g) || !isPositive(y))
    return parseError("zero or negative DSA parameter");
  DsaPublicKey dsa;
  auto copy = [](ByteView v, Bytes& out) {
    ByteView m = magnitude(v);
    out.assign(m.begin(), m.end());
  };
  copy(p, dsa.p);
  copy(q, dsa.q);
  copy(g, dsa.g);
  copy(y, dsa.y);
  cert.publicKey = std::move(dsa);
  return Status::success();
}

Status parseEcdsaKey(ByteView params, ByteView keyBytes, Certificate& cert) {
  ByteView curveOid;
  // Only a named curve is taken. Parameters that spell out the curve are a SEQUENCE, not an OID,
  // and are reported as malformed.
  if (!der::readAll(params, [&](der::Reader& in) { return in.readOid(curveOid); }))
    return parseError("malformed elliptic curve parameters");
  EcdsaPublicKey ec;
  if (oid::is(curveOid, oid::kP224))
    ec.curve = Curve::P224;
  else if (oid::is(curveOid, oid::kP256))
    ec.curve = Curve::P256;
  else if (oid::is(curveOid, oid::kP384))
    ec.curve = Curve::P384;
  else if (oid::is(curveOid, oid::kP521))
    ec.curve = Curve::P521;
  else
    return parseError("unsupported elliptic curve");
  // Only the uncompressed form (0x04, X, Y) is accepted, and only a point on
  // the curve: building the key checks that, for every certificate and not
  // just the ones whose key is ever used.
  size_t coordinate = (static_cast<size_t>(curveBits(ec.curve)) + 7) / 8;
  // One form octet and two coordinates of equal length. P256 has (256 + 7) / 8 = 32 octets per
  // coordinate and needs 65 in all; P521 has (521 + 7) / 8 = 66 and needs 133. The size is
  // compared first, so keyBytes[0] is not read from an empty key.
  if (keyBytes.size() != 1 + 2 * coordinate || keyBytes[0] != 0x04)
    return parseError("invalid elliptic curve public key");
  ec.point.assign(keyBytes.begin(), keyBytes.end());
  cert.publicKey = std::move(ec);
  // loadPublicKey works on the PublicKey variant, so the key is moved into cert before the check.
  // The loaded key is thrown away; only whether loading worked matters here.
  if (!loadPublicKey(cert.publicKey)) return parseError("invalid elliptic curve public key");
  return Status::success();
}

Status parseEd25519Key(ByteView params, ByteView keyBytes, Certificate& cert) {
  // Parameters must be absent altogether; unlike for RSA, even an encoded NULL is refused.
  if (!params.empty()) return parseError("Ed25519 key encoded with illegal parameters");
  Ed25519PublicKey ed;
  // The copy below writes into storage of fixed size and relies on this check.
  if (keyBytes.size() != ed.key.size()) return parseError("malformed Ed25519 public key");
  std::copy(keyBytes.begin(), keyBytes.end(), ed.key.begin());
  cert.publicKey = std::move(ed);
  return Status::success();
}

}  // namespace

// Takes the content of the AlgorithmIdentifier, without its SEQUENCE header. Unknown covers both
// an unlisted OID and an identifier that does not split; neither is an error, and parseCertificate
// simply stores the result.
SignatureAlgorithm identifySignatureAlgorithm(ByteView algorithmIdentifier) {
  ByteView id, params;
  if (!splitAlgorithm(algorithmIdentifier, id, params)) return SignatureAlgorithm::Unknown;
  // RSASSA-PSS has one OID for all hashes, so only the parameters can tell which algorithm is
  // meant.
  if (oid::is(id, oid::kRSAPSS)) return identifyPss(params);
  if (oid::is(id, oid::kEd25519))
    return params.empty() ? SignatureAlgorithm::PureEd25519 : SignatureAlgorithm::Unknown;
  struct Row {
    ByteView oid;
    SignatureAlgorithm identity;
  };
  // Matched on the OID alone; the parameters of these algorithms are not looked at. Two OIDs lead
  // to SHA1WithRSA, so the identity does not tell which one the certificate used.
  static const Row kTable[] = {
      {oid::kMD2WithRSA, SignatureAlgorithm::MD2WithRSA},
      {oid::kMD5WithRSA, SignatureAlgorithm::MD5WithRSA},
      {oid::kSHA1WithRSA, SignatureAlgorithm::SHA1WithRSA},
      {oid::kSHA1WithRSAOld, SignatureAlgorithm::SHA1WithRSA},
      {oid::kSHA256WithRSA, SignatureAlgorithm::SHA256WithRSA},
      {oid::kSHA384WithRSA, SignatureAlgorithm::SHA384WithRSA},
      {oid::kSHA512WithRSA, SignatureAlgorithm::SHA512WithRSA},
      {oid::kDSAWithSHA1, SignatureAlgorithm::DSAWithSHA1},
      {oid::kDSAWithSHA256, SignatureAlgorithm::DSAWithSHA256},
      {oid::kECDSAWithSHA1, SignatureAlgorithm::ECDSAWithSHA1},
      {oid::kECDSAWithSHA256, SignatureAlgorithm::ECDSAWithSHA256},
      {oid::kECDSAWithSHA384, SignatureAlgorithm::ECDSAWithSHA384},
      {oid::kECDSAWithSHA512, SignatureAlgorithm::ECDSAWithSHA512},
  };
  for (const Row& row : kTable)
    if (equalBytes(id, row.oid)) return row.identity;
  return SignatureAlgorithm::Unknown;
}

// Takes the content of the subject public key info, splits it into algorithm, parameters and key
// bits, and passes the last two to the parser for that algorithm.
Status parsePublicKey(ByteView spki, Certificate& cert) {
  ByteView algorithm, id, params;
  der::BitString key;
  if (!der::readAll(spki, [&](der::Reader& in) {
        return in.read(der::kSequence, algorithm) && splitAlgorithm(algorithm, id, params) && in.readBitString(key);
      }))
    return parseError("malformed subject public key info");

  // Reset first, so that a key of an unsupported algorithm leaves no key and Unknown behind. The
  // algorithm found is held in a local and stored only once its parser has succeeded.
  cert.publicKey = std::monostate{};
  cert.publicKeyAlgorithm = PublicKeyAlgorithm::Unknown;
  using Parser = Status (*)(ByteView, ByteView, Certificate&);
  Parser parser = nullptr;
  PublicKeyAlgorithm algo = PublicKeyAlgorithm::Unknown;
  if (oid::is(id, oid::kRSA)) {
    algo = PublicKeyAlgorithm::RSA;
    parser = parseRsaKey;
  } else if (oid::is(id, oid::kDSA)) {
    algo = PublicKeyAlgorithm::DSA;
    parser = parseDsaKey;
  } else if (oid::is(id, oid::kECPublicKey)) {
    algo = PublicKeyAlgorithm::ECDSA;
    parser = parseEcdsaKey;
  } else if (oid::is(id, oid::kEd25519)) {
    algo = PublicKeyAlgorithm::Ed25519;
    parser = parseEd25519Key;
  } else {
    // X25519 and every other algorithm: no parsed key, which is not a failure.
    return Status::success();
  }
  // The parsers work on whole octets, so a bit string ending within an octet is refused. The check
  // comes after the choice of parser, and so does not apply to the algorithms that are passed
  // over.
  if (key.unusedBits != 0) return parseError("malformed subject public key");
  Status s = parser(params, key.bytes, cert);
  if (!s) return s;
  cert.publicKeyAlgorithm = algo;
  return Status::success();
}

}  // namespace detail

// Returns a complete certificate or an error, never a partly filled one, because cert is local
// until the end. Order matters beyond the encoding itself: the version must be known before the
// unique identifiers and extensions are judged.
Result<Certificate> parseCertificate(ByteView input) {
  using der::Reader;
  Certificate cert;
  // The input is copied before anything is read, so that the views and ranges below refer to bytes
  // the certificate owns and the caller's buffer may go away.
  cert.der.assign(input.begin(), input.end());
  const ByteView all(cert.der);
  // Part must be a view into all, since the offset is a difference of two pointers. Offsets rather
  // than pointers are kept so that a range still fits after the certificate, and with it the
  // buffer, is copied.
  auto rangeOf = [&](ByteView part) {
    return Certificate::Range{static_cast<size_t>(part.data() - all.data()), part.size()};
  };

  Reader top(all);
  Reader certificate;
  // Bytes after the certificate have a message of their own, so the check
  // stands apart from the read rather than going through der::readAll.
  if (!top.read(der::kSequence, certificate)) return parseError("malformed certificate");
  if (!top.empty()) return parseError("trailing data after certificate");

  Reader tbs;
  ByteView tbsWhole, outerAlgorithm;
  der::BitString signature;
  // The whole encoding is kept beside the reader because the signature is computed over the tbs
  // certificate including its tag and length, not over its content alone.
  if (!certificate.read(der::kSequence, tbs, &tbsWhole)) return parseError("malformed tbs certificate");
  if (!certificate.read(der::kSequence, outerAlgorithm)) return parseError("malformed signature algorithm identifier");
  // The signature must be the last element: anything after it inside the outer SEQUENCE fails
  // here.
  if (!der::readAll(certificate.rest(), [&](Reader& in) { return in.readBitString(signature); }))
    return parseError("malformed signature");
  cert.tbsRange = rangeOf(tbsWhole);
  cert.signatureValue.assign(signature.bytes.begin(), signature.bytes.end());

  // version [0] EXPLICIT INTEGER DEFAULT v1
  bool hasVersion = false;
  ByteView versionField;
  if (!tbs.readOptional(der::contextConstructed(0), versionField, hasVersion))
    return parseError("malformed version");
  // The encoded number is one less than the version: 2 means version 3, and a written 0 is
  // accepted as version 1. Without the field, cert.version keeps its initial value.
  if (hasVersion) {
    int64_t v = 0;
    if (!der::readAll(versionField, [&](Reader& in) { return in.readUint(v); })) return parseError("malformed version");
    if (v > 2) return parseError("invalid version");
    cert.version = static_cast<int>(v) + 1;
  }

  ByteView serial;
  if (!tbs.readIntegerLenient(serial)) return parseError("malformed serial number");
  // Kept as octets rather than as a number, since a serial number may be longer than the built-in
  // integer types hold.
  cert.serialNumber.assign(serial.begin(), serial.end());

  ByteView innerAlgorithm;
  if (!tbs.read(der::kSequence, innerAlgorithm)) return parseError("malformed signature algorithm identifier");
  // The signed copy of the algorithm must be the one the signature is
  // checked under; otherwise the unsigned outer one could be swapped.
  if (!equalBytes(innerAlgorithm, outerAlgorithm)) return parseError("inner and outer signature algorithm identifiers don't match");
  cert.signatureAlgorithm = detail::identifySignatureAlgorithm(outerAlgorithm);

  ByteView issuer, issuerWhole;
  // parseName gets the content of the name, while the range covers its header too. The subject and
  // the key info below are recorded the same way.
  if (!tbs.read(der::kSequence, issuer, &issuerWhole)) return parseError("malformed issuer");
  cert.issuerRange = rangeOf(issuerWhole);
  if (Status s = detail::parseName(issuer, cert.issuer); !s) return s.error();

  if (!tbs.readAll(der::kSequence, [&](Reader& validity) {
        return validity.readTime(cert.notBefore) && validity.readTime(cert.notAfter);
      }))
    return parseError("malformed validity");

  ByteView subject, subjectWhole;
  if (!tbs.read(der::kSequence, subject, &subjectWhole)) return parseError("malformed subject");
  cert.subjectRange = rangeOf(subjectWhole);
  if (Status s = detail::parseName(subject, cert.subject); !s) return s.error();

  ByteView spki, spkiWhole;
  if (!tbs.read(der::kSequence, spki, &spkiWhole)) return parseError("malformed subject public key info");
  cert.spkiRange = rangeOf(spkiWhole);
  if (Status s = detail::parsePublicKey(spki, cert); !s) return s.error();

  // issuerUniqueID [1] and subjectUniqueID [2]: IMPLICIT BIT STRINGs that
  // version 1 certificates may not carry.
  for (uint32_t n : {1u, 2u}) {
    bool present = false;
    ByteView unused;
    // The content is skipped; only its presence matters. The loop asks for [1] and then [2], so
    // identifiers in the reverse order leave [1] unread, and the final check for trailing data
    // rejects the certificate.
    if (!tbs.readOptional(der::contextPrimitive(n), unused, present)) return parseError("malformed unique identifier");
    if (present && cert.version == 1) return parseError("unique identifier in a version 1 certificate");
  }

  bool hasExtensions = false;
  ByteView extensionsField;
  if (!tbs.readOptional(der::contextConstructed(3), extensionsField, hasExtensions))
    return parseError("malformed extensions");
  if (hasExtensions) {
    if (cert.version != 3) return parseError("extensions in a certificate older than version 3");
    ByteView extensions;
    // The [3] tag is explicit: it wraps a complete SEQUENCE, which must fill it, and the content
    // of that SEQUENCE is the list of extensions.
    if (!der::readAll(extensionsField, [&](Reader& in) { return in.read(der::kSequence, extensions); }))
      return parseError("malformed extensions");
    if (Status s = detail::parseExtensions(extensions, cert); !s) return s.error();
  }
  // Like every field above, anything after them fails with its own message.
  if (!tbs.empty()) return parseError("trailing data in tbs certificate");
  return cert;
}

}  // namespace chainpeek::x509

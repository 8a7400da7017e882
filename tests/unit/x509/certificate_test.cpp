/*
 * Checks the X.509 parser by feeding it DER certificates and comparing the parsed fields, or the
 * error text, with what each case expects. Input comes from two sources: the t helpers assemble
 * encodings piece by piece, so that one field can be made wrong while the rest stays valid, and
 * the f factory issues certificates with OpenSSL keys. The tables are run in loops through
 * mustParse and mustFail, which record a failure without leaving the test, and SCOPED_TRACE names
 * the case concerned. The sections follow the certificate's parts: algorithms, keys, names,
 * extensions and then the overall structure.
 */
#include "x509/certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/public_key.h"
#include "der_builder.h"
#include "support/cert_factory.h"

namespace chainpeek::x509 {
namespace {

namespace t = chainpeek::x509::testing;
namespace f = chainpeek::testing;

// The view does not own the bytes, so der has to live until the call returns. That holds for a
// temporary passed as the argument too.
Result<Certificate> parse(const Bytes& der) { return parseCertificate(ByteView(der)); }

// Parses or fails the test with the parser's message.
Certificate mustParse(const Bytes& der) {
  auto r = parse(der);
  if (!r.ok()) {
    // ADD_FAILURE is used because ASSERT macros return void and cannot be used in a function with
    // a result. The empty certificate lets the caller run on, so further mismatches after this
    // message are consequences of it.
    ADD_FAILURE() << "parse failed: " << r.error().text;
    return Certificate{};
  }
  return std::move(r).value();
}

// Returns the parser's message so that the caller can compare it. Callers that ignore the result
// still check two things: that parsing failed, and that the error carries the parser's prefix.
std::string mustFail(const Bytes& der) {
  auto r = parse(der);
  if (r.ok()) {
    ADD_FAILURE() << "parse unexpectedly succeeded";
    // An empty string equals none of the expected messages, so a caller that compares the text
    // reports a mismatch as well.
    return "";
  }
  // Searching backwards from position 0 can only match at the very start, which makes rfind a
  // prefix test: it gives 0 on a match and npos otherwise.
  EXPECT_EQ(r.error().text.rfind("x509: ", 0), 0u) << r.error().text;
  return r.error().text;
}

// Turns text into the content octets of a context-tagged field, where no string tag of its own is
// written. A literal ends at its first zero byte here.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------ algorithm names

TEST(AlgorithmNames, PrintedNamesAndCurveSizes) {
  // Unknown prints as the digit 0 and not as a word, for signature and key algorithms alike. A new
  // enumerator needs a row here, as nothing in the loop notices one that is missing.
  const std::pair<SignatureAlgorithm, const char*> sig[] = {
      {SignatureAlgorithm::Unknown, "0"},           {SignatureAlgorithm::MD2WithRSA, "MD2-RSA"},
      {SignatureAlgorithm::MD5WithRSA, "MD5-RSA"},  {SignatureAlgorithm::SHA1WithRSA, "SHA1-RSA"},
      {SignatureAlgorithm::SHA256WithRSA, "SHA256-RSA"}, {SignatureAlgorithm::SHA384WithRSA, "SHA384-RSA"},
      {SignatureAlgorithm::SHA512WithRSA, "SHA512-RSA"}, {SignatureAlgorithm::DSAWithSHA1, "DSA-SHA1"},
      {SignatureAlgorithm::DSAWithSHA256, "DSA-SHA256"}, {SignatureAlgorithm::ECDSAWithSHA1, "ECDSA-SHA1"},
      {SignatureAlgorithm::ECDSAWithSHA256, "ECDSA-SHA256"}, {SignatureAlgorithm::ECDSAWithSHA384, "ECDSA-SHA384"},
      {SignatureAlgorithm::ECDSAWithSHA512, "ECDSA-SHA512"}, {SignatureAlgorithm::SHA256WithRSAPSS, "SHA256-RSAPSS"},
      {SignatureAlgorithm::SHA384WithRSAPSS, "SHA384-RSAPSS"}, {SignatureAlgorithm::SHA512WithRSAPSS, "SHA512-RSAPSS"},
      {SignatureAlgorithm::PureEd25519, "Ed25519"},
  };
  for (auto [a, name] : sig) EXPECT_EQ(algorithmName(a), name);
  const std::pair<PublicKeyAlgorithm, const char*> pk[] = {
      {PublicKeyAlgorithm::Unknown, "0"}, {PublicKeyAlgorithm::RSA, "RSA"}, {PublicKeyAlgorithm::DSA, "DSA"},
      {PublicKeyAlgorithm::ECDSA, "ECDSA"}, {PublicKeyAlgorithm::Ed25519, "Ed25519"},
  };
  for (auto [a, name] : pk) EXPECT_EQ(algorithmName(a), name);
  EXPECT_EQ(curveBits(Curve::P224), 224);
  EXPECT_EQ(curveBits(Curve::P256), 256);
  EXPECT_EQ(curveBits(Curve::P384), 384);
  // 521 is not a multiple of 8, so code that turns curve bits into octets has to round up: (521 +
  // 7) / 8 is 66.
  EXPECT_EQ(curveBits(Curve::P521), 521);
}

// ------------------------------------------------------------ signature algorithm identity

SignatureAlgorithm identityOf(const Bytes& algorithmIdentifier) {
  // Puts one AlgorithmIdentifier into an otherwise valid certificate and reads back how it was
  // classified. Going through mustParse also fixes a rule: an algorithm that is not recognised
  // gives Unknown and must not fail the certificate. The signature bytes are not made for the
  // algorithm named, which is fine because parsing does not verify them.
  t::CertSpec spec;
  spec.signatureAlgorithm = algorithmIdentifier;
  return mustParse(spec.der()).signatureAlgorithm;
}

TEST(SignatureAlgorithmIdentity, LookedUpByIdentifier) {
  using S = SignatureAlgorithm;
  const struct {
    const char* oid;
    // Absent parameters and an explicit NULL are different encodings. SHA-256 with RSA is accepted
    // in both forms, while Ed25519 with a NULL turns into Unknown although its identifier is the
    // right one.
    std::optional<Bytes> params;
    S expected;
  } cases[] = {
      {"1.2.840.113549.1.1.2", t::null(), S::MD2WithRSA},
      {"1.2.840.113549.1.1.4", t::null(), S::MD5WithRSA},
      {"1.2.840.113549.1.1.5", t::null(), S::SHA1WithRSA},
      {"1.3.14.3.2.29", t::null(), S::SHA1WithRSA},
      {"1.2.840.113549.1.1.11", t::null(), S::SHA256WithRSA},
      {"1.2.840.113549.1.1.11", std::nullopt, S::SHA256WithRSA},
      {"1.2.840.113549.1.1.12", t::null(), S::SHA384WithRSA},
      {"1.2.840.113549.1.1.13", t::null(), S::SHA512WithRSA},
      {"1.2.840.10040.4.3", std::nullopt, S::DSAWithSHA1},
      {"2.16.840.1.101.3.4.3.2", std::nullopt, S::DSAWithSHA256},
      {"1.2.840.10045.4.1", std::nullopt, S::ECDSAWithSHA1},
      {"1.2.840.10045.4.3.2", std::nullopt, S::ECDSAWithSHA256},
      {"1.2.840.10045.4.3.3", std::nullopt, S::ECDSAWithSHA384},
      {"1.2.840.10045.4.3.4", std::nullopt, S::ECDSAWithSHA512},
      {"1.3.101.112", std::nullopt, S::PureEd25519},
      {"1.3.101.112", t::null(), S::Unknown},  // Ed25519 takes no parameters
      {"1.2.840.10045.4.3.1", std::nullopt, S::Unknown},  // ECDSA with SHA-224
      {"1.2.840.113549.1.1.14", t::null(), S::Unknown},   // SHA224 with RSA
      {"1.2.3.4", std::nullopt, S::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(identityOf(t::algorithm(c.oid, c.params)), c.expected);
  }
}

// RSASSA-PSS parameters with each field replaceable; absent optionals are
// left out of the encoding.
struct Pss {
  // The defaults form a complete, accepted SHA-256 set, so a case that changes one member shows
  // the effect of that member alone.
  std::optional<std::string> hash = "2.16.840.1.101.3.4.2.1";
  std::optional<Bytes> hashParams = t::null();
  std::optional<std::string> mgf = "1.2.840.113549.1.1.8";
  // Read whenever mgf is set, so a case may clear mgf but must not clear mgfHash on its own:
  // encode would dereference an empty optional.
  std::optional<std::string> mgfHash = "2.16.840.1.101.3.4.2.1";
  std::optional<Bytes> mgfHashParams = t::null();
  // The parser wants the salt to be as long as the digest: 32 octets for SHA-256, 48 for SHA-384
  // and 64 for SHA-512.
  std::optional<int64_t> salt = 32;
  // Left out by default. Its only accepted value is 1, which is also what absence stands for in
  // the standard.
  std::optional<int64_t> trailer;
  // Appended after the last known field but still inside the parameter SEQUENCE.
  Bytes extra;
  // Encodings appended inside a field, after what it should hold.
  Bytes afterHash, afterMgf, inMgf, afterSalt, afterTrailer;

  // Writes the fields in the order of their context tags 0 to 3, each wrapped in an explicit tag.
  // The after and in members land inside those wrappers, which lets a case show that a field with
  // one element too many is not accepted.
  Bytes encode() const {
    Bytes content;
    auto add = [&](const Bytes& b) { content.insert(content.end(), b.begin(), b.end()); };
    if (hash) add(t::ctxC(0, {t::algorithm(*hash, hashParams), afterHash}));
    // The mask generation function is itself an AlgorithmIdentifier whose parameter is the
    // identifier of a hash, so two algorithm SEQUENCEs are nested here.
    if (mgf) add(t::ctxC(1, {t::seq({t::oid(*mgf), t::algorithm(*mgfHash, mgfHashParams), inMgf}), afterMgf}));
    if (salt) add(t::ctxC(2, {t::integer(*salt), afterSalt}));
    if (trailer) add(t::ctxC(3, {t::integer(*trailer), afterTrailer}));
    add(extra);
    return t::algorithm("1.2.840.113549.1.1.10", t::tlv(0x30, content));
  }
};

TEST(SignatureAlgorithmIdentity, PssParameterRules) {
  using S = SignatureAlgorithm;
  const std::string sha384 = "2.16.840.1.101.3.4.2.2", sha512 = "2.16.840.1.101.3.4.2.3";
  // Applies one edit to a fresh default set, so the cases cannot influence each other.
  auto with = [](auto change) {
    Pss p;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    Pss pss;
    // An incomplete or inconsistent parameter set is not a parse error: the certificate is still
    // accepted and only its algorithm is Unknown. That includes omitted fields for which the
    // standard has defaults, since the defaults mean SHA-1 and a salt of 20.
    S expected;
  } cases[] = {
      {"SHA-256, salt 32", Pss{}, S::SHA256WithRSAPSS},
      {"SHA-384, salt 48", with([&](Pss& p) { p.hash = p.mgfHash = sha384; p.salt = 48; }), S::SHA384WithRSAPSS},
      {"SHA-512, salt 64", with([&](Pss& p) { p.hash = p.mgfHash = sha512; p.salt = 64; }), S::SHA512WithRSAPSS},
      {"hash parameters absent", with([](Pss& p) { p.hashParams.reset(); p.mgfHashParams.reset(); }), S::SHA256WithRSAPSS},
      {"trailer field 1", with([](Pss& p) { p.trailer = 1; }), S::SHA256WithRSAPSS},
      {"trailer field 2", with([](Pss& p) { p.trailer = 2; }), S::Unknown},
      {"salt 20 with SHA-256", with([](Pss& p) { p.salt = 20; }), S::Unknown},
      {"salt 48 with SHA-256", with([](Pss& p) { p.salt = 48; }), S::Unknown},
      {"salt absent", with([](Pss& p) { p.salt.reset(); }), S::Unknown},
      {"hash absent", with([](Pss& p) { p.hash.reset(); }), S::Unknown},
      {"mask generation absent", with([](Pss& p) { p.mgf.reset(); }), S::Unknown},
      {"MGF hash differs", with([&](Pss& p) { p.mgfHash = sha384; }), S::Unknown},
      {"MGF is not MGF1", with([](Pss& p) { p.mgf = "1.2.840.113549.1.1.9"; }), S::Unknown},
      {"hash parameters not NULL", with([](Pss& p) { p.hashParams = t::integer(0); }), S::Unknown},
      {"MGF hash parameters not NULL", with([](Pss& p) { p.mgfHashParams = t::octets({}); }), S::Unknown},
      {"SHA-1 hash", with([](Pss& p) { p.hash = p.mgfHash = "1.3.14.3.2.26"; p.salt = 20; }), S::Unknown},
      {"negative salt", with([](Pss& p) { p.salt = -32; }), S::Unknown},
      {"trailing field", with([](Pss& p) { p.extra = t::ctxC(4, {t::null()}); }), S::Unknown},
      {"element after the hash", with([](Pss& p) { p.afterHash = t::null(); }), S::Unknown},
      {"element after the MGF", with([](Pss& p) { p.afterMgf = t::null(); }), S::Unknown},
      {"element inside the MGF", with([](Pss& p) { p.inMgf = t::null(); }), S::Unknown},
      {"element after the salt", with([](Pss& p) { p.afterSalt = t::null(); }), S::Unknown},
      {"element after the trailer field", with([](Pss& p) { p.trailer = 1; p.afterTrailer = t::null(); }), S::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identityOf(c.pss.encode()), c.expected);
  }
  // Pss always encodes a SEQUENCE, so absent parameters and a plain NULL are tried separately
  // here.
  EXPECT_EQ(identityOf(t::algorithm("1.2.840.113549.1.1.10")), S::Unknown);
  EXPECT_EQ(identityOf(t::algorithm("1.2.840.113549.1.1.10", t::null())), S::Unknown);
}

TEST(SignatureAlgorithmIdentity, RealSignaturesFromOpenSSL) {
  using S = SignatureAlgorithm;
  // The key must have room for the largest padding used below: PSS with SHA-512 and a 64-octet
  // salt needs 64 + 64 + 2 = 130 octets, and 2048 bits give 256.
  f::Cert rsaRoot = f::rootCA("RSA Root", f::makeKey(f::KeyKind::Rsa, 2048));
  const struct {
    f::SignatureSpec spec;
    const f::Cert* issuer;
    S expected;
  } cases[] = {
      {f::SignatureSpec::rsaPss(f::Digest::Sha256), &rsaRoot, S::SHA256WithRSAPSS},
      {f::SignatureSpec::rsaPss(f::Digest::Sha512), &rsaRoot, S::SHA512WithRSAPSS},
      {f::SignatureSpec::rsaPss(f::Digest::Sha256, 0), &rsaRoot, S::Unknown},
      {f::SignatureSpec::rsa(f::Digest::Sha384), &rsaRoot, S::SHA384WithRSA},
  };
  for (const auto& c : cases) {
    f::CertSpec spec;
    // The spec chooses how the issuer signs, not what key the subject has. With a salt length of 0
    // OpenSSL produces a proper signature, yet the parser says Unknown because 0 is not the digest
    // length.
    spec.withSignature(c.spec);
    Certificate cert = mustParse(f::issue(spec, *c.issuer).der);
    EXPECT_EQ(cert.signatureAlgorithm, c.expected);
  }
}

// ------------------------------------------------------------ public keys

TEST(PublicKeys, EveryKindFromOpenSSLKeys) {
  const struct {
    f::KeyKind kind;
    // Passed on to makeKey, where it matters for RSA and DSA. It is 0 for the kinds whose size
    // follows from the curve.
    int bits;
    PublicKeyAlgorithm algorithm;
  } cases[] = {
      {f::KeyKind::Rsa, 2048, PublicKeyAlgorithm::RSA},      {f::KeyKind::EcP224, 0, PublicKeyAlgorithm::ECDSA},
      {f::KeyKind::EcP256, 0, PublicKeyAlgorithm::ECDSA},    {f::KeyKind::EcP384, 0, PublicKeyAlgorithm::ECDSA},
      {f::KeyKind::EcP521, 0, PublicKeyAlgorithm::ECDSA},    {f::KeyKind::Ed25519, 0, PublicKeyAlgorithm::Ed25519},
      {f::KeyKind::Dsa, 2048, PublicKeyAlgorithm::DSA},      {f::KeyKind::X25519, 0, PublicKeyAlgorithm::Unknown},
  };
  // A separate root signs the certificates, so the key under test need not be able to sign. X25519
  // is for key agreement only and could not sign a certificate for itself.
  f::Cert root = f::rootCA();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    f::Key key = f::makeKey(c.kind, c.bits);
    f::CertSpec spec;
    spec.withKey(key);
    Certificate cert = mustParse(f::issue(spec, root).der);
    EXPECT_EQ(cert.publicKeyAlgorithm, c.algorithm);
    // The raw range must cover the whole SubjectPublicKeyInfo, with its tag and length, exactly as
    // OpenSSL encodes it.
    EXPECT_TRUE(equalBytes(cert.rawSubjectPublicKeyInfo(), key.spki()));
    switch (c.kind) {
      case f::KeyKind::Rsa: {
        const auto& rsa = std::get<RsaPublicKey>(cert.publicKey);
        EXPECT_EQ(rsa.bitLength, 2048);
        EXPECT_EQ(rsa.modulus.size(), 256u);  // no sign octet
        // This is 65537 in big-endian octets.
        EXPECT_EQ(rsa.exponent, (Bytes{0x01, 0x00, 0x01}));
        break;
      }
      case f::KeyKind::EcP224:
      case f::KeyKind::EcP256:
      case f::KeyKind::EcP384:
      case f::KeyKind::EcP521: {
        const auto& ec = std::get<EcdsaPublicKey>(cert.publicKey);
        EXPECT_EQ(curveBits(ec.curve), EVP_PKEY_get_bits(key.get()));
        // An uncompressed point is one format octet followed by two coordinates, each rounded up
        // to whole octets. P-256 gives 1 + 2 * 32 = 65 and P-521 gives 1 + 2 * 66 = 133.
        EXPECT_EQ(ec.point.size(), 1 + 2 * ((static_cast<size_t>(curveBits(ec.curve)) + 7) / 8));
        break;
      }
      case f::KeyKind::Ed25519: {
        Bytes raw(32);
        size_t len = raw.size();
        // On input len holds the buffer's size, and OpenSSL replaces it with the number of octets
        // written. An Ed25519 key is 32 octets.
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
        const auto& ed = std::get<Ed25519PublicKey>(cert.publicKey);
        EXPECT_TRUE(equalBytes(ed.key, raw));
        break;
      }
      case f::KeyKind::Dsa: {
        const auto& dsa = std::get<DsaPublicKey>(cert.publicKey);
        // A 2048-bit p fills 256 octets, and q has 256 bits. g and y may happen to start with zero
        // bits and be shorter, so they are only required to be non-empty.
        EXPECT_EQ(dsa.p.size(), 256u);
        EXPECT_EQ(dsa.q.size(), 32u);
        EXPECT_FALSE(dsa.g.empty());
        EXPECT_FALSE(dsa.y.empty());
        break;
      }
      default:
        // X25519 ends up here: its algorithm is Unknown and no key is stored, but the certificate
        // parses.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(cert.publicKey));
    }
  }
}

TEST(PublicKeys, CurvesOutsideTheTableFailTheCertificate) {
  f::Cert root = f::rootCA();
  for (f::KeyKind kind : {f::KeyKind::EcSecp256k1, f::KeyKind::EcBrainpoolP256r1}) {
    f::CertSpec spec;
    spec.withKey(f::makeKey(kind));
    // An elliptic curve key on an unlisted curve is an error, unlike a key whose algorithm is not
    // known at all, which merely leaves the key empty.
    EXPECT_EQ(mustFail(f::issue(spec, root).der), "x509: unsupported elliptic curve");
  }
}

TEST(PublicKeys, RsaModulusBitLengthIgnoresTheSignOctet) {
  // The sizes cover both encodings of an INTEGER. 512 and 4096 bits fill whole octets with the top
  // bit set, so a zero sign octet comes first. 1023 bits leave the top bit clear, and 1025 or 8193
  // bits start with the octet 0x01, so these need none.
  for (int bits : {512, 1023, 1025, 4096, 8193}) {
    SCOPED_TRACE(bits);
    t::CertSpec spec;
    spec.spki = t::rsaSpki(t::rsaModulus(bits));
    Certificate cert = mustParse(spec.der());
    EXPECT_EQ(std::get<RsaPublicKey>(cert.publicKey).bitLength, bits);
    // A leading zero here would mean that the sign octet had been stored with the modulus.
    EXPECT_NE(std::get<RsaPublicKey>(cert.publicKey).modulus[0], 0);
  }
}

// Each check with an RSA key costs an exponentiation by its exponent, and
// exponent 1 makes every number its own signature: the parser and the
// crypto layer hold a key to the same rules.
TEST(PublicKeys, RsaExponentRules) {
  Bytes modulus = t::rsaModulus(2048);
  // Makes the modulus odd, as a product of two odd primes is. The crypto layer then has no reason
  // to refuse the modulus, and the exponent alone decides each case.
  modulus.back() |= 1;
  const ByteView modulusMagnitude = ByteView(modulus).subspan(1);  // without the sign octet
  // An odd exponent of 1.6 million bits: since it is neither even nor below 3, only the length
  // rule can reject it.
  Bytes huge(1 + 200000, 0xff);
  huge[0] = 0x00;  // sign octet
  // The order of the checks shows in the messages. 0 is reported as not positive, and 2 as less
  // than 3 although it is even too.
  const char* const kBelowThree = "x509: RSA public exponent is less than 3";
  const char* const kEven = "x509: RSA public exponent is even";
  // The limit counts bits, not octets. 2^33 - 1 is 01 ff ff ff ff with 33 bits and passes, while
  // 2^33 + 1 is 02 00 00 00 01, also five octets, but has 34 bits.
  const char* const kTooLong = "x509: RSA public exponent is longer than 33 bits";
  const struct {
    const char* name;
    Bytes exponent;      // INTEGER content
    const char* error;   // nullptr: the key is accepted
  } cases[] = {
      {"3", {0x03}, nullptr},
      {"65537", {0x01, 0x00, 0x01}, nullptr},
      {"2^32 + 1", {0x01, 0x00, 0x00, 0x00, 0x01}, nullptr},
      {"2^33 - 1, the longest", {0x01, 0xff, 0xff, 0xff, 0xff}, nullptr},
      {"2^31 + 1 after a sign octet", {0x00, 0x80, 0x00, 0x00, 0x01}, nullptr},
      {"0", {0x00}, "x509: RSA public exponent is not a positive number"},
      {"1", {0x01}, kBelowThree},
      {"2", {0x02}, kBelowThree},
      {"4", {0x04}, kEven},
      {"65536", {0x01, 0x00, 0x00}, kEven},
      {"2^33 + 1", {0x02, 0x00, 0x00, 0x00, 0x01}, kTooLong},
      {"2^64 + 1", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}, kTooLong},
      {"200000 octets", huge, kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::CertSpec spec;
    spec.spki = t::seq({t::algorithm("1.2.840.113549.1.1.1", t::null()),
                        t::bits(t::seq({t::integerRaw(modulus), t::integerRaw(c.exponent)}))});
    ByteView magnitude = c.exponent;
    // Removes the sign octet to get the form that the crypto layer and the parsed key use: 00 80
    // 00 00 01 becomes 80 00 00 01. The size check keeps the single octet of the value 0, which
    // would otherwise become an empty number.
    if (magnitude.size() > 1 && magnitude[0] == 0) magnitude = magnitude.subspan(1);
    // Loads the same pair directly into the crypto layer. If the two sets of rules drift apart,
    // the case fails in one of the branches below.
    const bool loads = crypto::rsaPublicKey(modulusMagnitude, magnitude).ok();
    if (c.error) {
      EXPECT_EQ(mustFail(spec.der()), c.error);
      EXPECT_FALSE(loads);
    } else {
      Certificate cert = mustParse(spec.der());
      EXPECT_TRUE(equalBytes(std::get<RsaPublicKey>(cert.publicKey).exponent, magnitude));
      EXPECT_TRUE(loads);
    }
  }
}

TEST(PublicKeys, MalformedKeysFailAndUnknownAlgorithmsDoNot) {
  const Bytes p256 = t::oid("1.2.840.10045.3.1.7");
  const Bytes ecAlg = t::algorithm("1.2.840.10045.2.1", p256);
  // Has the length and the leading 0x04 of an uncompressed P-256 point, but its coordinates do not
  // satisfy the curve equation. Only a check against the curve itself can turn it down.
  Bytes point(65, 0x11);
  point[0] = 0x04;
  // 0x02 followed by one 32-octet coordinate is the compressed form, which is refused even though
  // the standard for elliptic curve keys defines it.
  Bytes compressed(33, 0x11);
  compressed[0] = 0x02;
  const struct {
    const char* name;
    Bytes spki;
    const char* error;  // nullptr: parses, with no key
  } cases[] = {
      {"RSA zero modulus", t::rsaSpki({0x00}), "x509: RSA modulus is not a positive number"},
      {"RSA negative modulus", t::rsaSpki({0x80, 0x01}), "x509: RSA modulus is not a positive number"},
      {"RSA negative exponent",
       t::seq({t::algorithm("1.2.840.113549.1.1.1", t::null()),
               t::bits(t::seq({t::integerRaw(t::rsaModulus(2048)), t::integer(-3)}))}),
       "x509: RSA public exponent is not a positive number"},
      {"RSA non-minimal modulus", t::rsaSpki({0x00, 0x01}), "x509: malformed RSA public key"},
      {"RSA parameters absent", t::rsaSpki(t::rsaModulus(2048), std::nullopt), "x509: RSA key missing NULL parameters"},
      {"RSA trailing data in key",
       t::seq({t::algorithm("1.2.840.113549.1.1.1", t::null()),
               t::bits(t::cat({t::seq({t::integerRaw(t::rsaModulus(2048)), t::integer(3)}), t::null()}))}),
       "x509: malformed RSA public key"},
      {"RSA key with unused bits",
       t::seq({t::algorithm("1.2.840.113549.1.1.1", t::null()),
               t::bits(t::cat({t::seq({t::integerRaw(t::rsaModulus(64)), t::integer(3)}), Bytes{0x80}}), 7)}),
       "x509: malformed subject public key"},
      {"EC compressed point", t::seq({ecAlg, t::bits(compressed)}), "x509: invalid elliptic curve public key"},
      {"EC point too short", t::seq({ecAlg, t::bits(Bytes(point.begin(), point.end() - 1))}),
       "x509: invalid elliptic curve public key"},
      {"EC point off the curve", t::seq({ecAlg, t::bits(point)}), "x509: invalid elliptic curve public key"},
      {"EC point at infinity", t::seq({ecAlg, t::bits({0x00})}), "x509: invalid elliptic curve public key"},
      {"EC without curve", t::seq({t::algorithm("1.2.840.10045.2.1"), t::bits(point)}),
       "x509: malformed elliptic curve parameters"},
      {"EC explicit curve parameters", t::seq({t::algorithm("1.2.840.10045.2.1", t::seq({t::integer(1)})), t::bits(point)}),
       "x509: malformed elliptic curve parameters"},
      {"EC on secp256k1", t::seq({t::algorithm("1.2.840.10045.2.1", t::oid("1.3.132.0.10")), t::bits(point)}),
       "x509: unsupported elliptic curve"},
      {"Ed25519 with parameters", t::seq({t::algorithm("1.3.101.112", t::null()), t::bits(Bytes(32, 1))}),
       "x509: Ed25519 key encoded with illegal parameters"},
      {"Ed25519 short key", t::seq({t::algorithm("1.3.101.112"), t::bits(Bytes(31, 1))}),
       "x509: malformed Ed25519 public key"},
      {"DSA without parameters", t::seq({t::algorithm("1.2.840.10040.4.1"), t::bits(t::integer(5))}),
       "x509: malformed DSA parameters"},
      {"DSA zero key",
       t::seq({t::algorithm("1.2.840.10040.4.1", t::seq({t::integer(23), t::integer(11), t::integer(4)})),
               t::bits(t::integer(0))}),
       "x509: zero or negative DSA parameter"},
      {"X25519", t::seq({t::algorithm("1.3.101.110"), t::bits(Bytes(32, 1))}), nullptr},
      {"unknown algorithm with odd key bits", t::seq({t::algorithm("1.2.3.4", t::integer(7)), t::bits({0xf0}, 4)}),
       nullptr},
      {"no key BIT STRING", t::seq({t::algorithm("1.2.3.4")}), "x509: malformed subject public key info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::CertSpec spec;
    spec.spki = c.spki;
    if (c.error) {
      // The exact text also shows which check comes first. The secp256k1 case uses the same bad
      // point as the off-curve case, yet the message is about the curve, so the curve is looked up
      // before the point is examined.
      EXPECT_EQ(mustFail(spec.der()), c.error);
    } else {
      Certificate cert = mustParse(spec.der());
      // For an algorithm it does not know, the parser does not judge the key bits. The case with 4
      // unused bits passes, whereas an RSA key whose BIT STRING has unused bits fails.
      EXPECT_EQ(cert.publicKeyAlgorithm, PublicKeyAlgorithm::Unknown);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(cert.publicKey));
    }
  }
}

// ------------------------------------------------------------ names

TEST(Names, StringTypesAndBmpDecoding) {
  const struct {
    const char* name;
    // A BMPString holds big-endian 16-bit units that are converted to UTF-8. 20 ac is U+20AC and
    // becomes e2 82 ac. The pair d8 3d, de 00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, or
    // f0 9f 98 80. A surrogate without its partner becomes U+FFFD, ef bf bd.
    Bytes value;
    // The values that contain a zero are built with an explicit length, because a plain literal
    // would end at the zero and hide whether it was kept.
    std::optional<std::string> text;  // nullopt: the certificate fails with error
    // The default suits the cases with a forbidden type, so only a case that fails for another
    // reason needs to state its message.
    const char* error = "x509: unsupported string type in name";
  } cases[] = {
      {"UTF8String", t::utf8("caf\xc3\xa9"), "caf\xc3\xa9"},
      {"UTF8String kept byte for byte", t::utf8("\xff\xfe"), "\xff\xfe"},
      {"PrintableString", t::printable("Example Ltd."), "Example Ltd."},
      {"IA5String", t::ia5("a@b"), "a@b"},
      {"NumericString", t::text(0x12, "0123 45"), "0123 45"},
      {"T61String byte for byte", t::text(0x14, "caf\xe9"), "caf\xe9"},
      {"BMPString", t::tlv(0x1e, Bytes{0x00, 0x41, 0x00, 0xe9, 0x20, 0xac}), "A\xc3\xa9\xe2\x82\xac"},
      {"BMPString final zero dropped", t::tlv(0x1e, Bytes{0x00, 0x41, 0x00, 0x00}), "A"},
      {"BMPString only one final zero dropped", t::tlv(0x1e, Bytes{0x00, 0x41, 0x00, 0x00, 0x00, 0x00}),
       std::string("A\0", 2)},
      {"BMPString inner zero kept", t::tlv(0x1e, Bytes{0x00, 0x00, 0x00, 0x41}), std::string("\0A", 2)},
      {"BMPString surrogate pair", t::tlv(0x1e, Bytes{0xd8, 0x3d, 0xde, 0x00}), "\xf0\x9f\x98\x80"},
      {"BMPString lone high surrogate at end", t::tlv(0x1e, Bytes{0x00, 0x41, 0xd8, 0x3d}), "A\xef\xbf\xbd"},
      {"BMPString high surrogate before a letter", t::tlv(0x1e, Bytes{0xd8, 0x3d, 0x00, 0x41}), "\xef\xbf\xbd" "A"},
      {"BMPString lone low surrogate", t::tlv(0x1e, Bytes{0xdc, 0x00}), "\xef\xbf\xbd"},
      {"BMPString high surrogate then final zero", t::tlv(0x1e, Bytes{0xd8, 0x3d, 0x00, 0x00}), "\xef\xbf\xbd"},
      {"BMPString empty", t::tlv(0x1e, Bytes{}), ""},
      // A type names may use, but not whole code units.
      {"BMPString odd length", t::tlv(0x1e, Bytes{0x00, 0x41, 0x00}), std::nullopt, "x509: malformed name attribute"},
      {"UniversalString", t::tlv(0x1c, Bytes{0, 0, 0, 0x41}), std::nullopt},
      {"VisibleString", t::text(0x1a, "A"), std::nullopt},
      {"OCTET STRING", t::octets({0x41}), std::nullopt},
      {"constructed UTF8String", t::tlv(0x2c, t::utf8("A")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::CertSpec spec;
    // Each value is used as the subject's only common name, since that makes the decoded text
    // directly readable from the result.
    spec.subject = t::name({{"2.5.4.3", c.value}});
    if (c.text) {
      EXPECT_EQ(mustParse(spec.der()).subject.commonName, *c.text);
    } else {
      EXPECT_EQ(mustFail(spec.der()), c.error);
    }
  }
  // The rule holds for attributes the report does not show, and for issuers.
  t::CertSpec hidden;
  hidden.issuer = t::name({{"1.2.840.113549.1.9.1", t::tlv(0x1c, Bytes{0, 0, 0, 0x41})}});
  EXPECT_EQ(mustFail(hidden.der()), "x509: unsupported string type in name");
}

TEST(Names, FillingRulesFollowEncodedOrder) {
  // RDN 1 is multi-valued: O=B then O=A as encoded (not sorted).
  Bytes rdnMulti = t::set({t::attribute("2.5.4.10", t::utf8("B")), t::attribute("2.5.4.10", t::utf8("A"))});
  // The subject repeats attributes on purpose, within one RDN and across several. The e-mail
  // address and domain component have no member in Name and must be passed over without an error.
  Bytes subject = t::tlv(0x30, t::cat({
                                   t::set({t::attribute("2.5.4.6", t::printable("US"))}),
                                   rdnMulti,
                                   t::set({t::attribute("2.5.4.3", t::utf8("first"))}),
                                   t::set({t::attribute("2.5.4.11", t::utf8("Unit 1")),
                                           t::attribute("2.5.4.5", t::printable("S1"))}),
                                   t::set({t::attribute("2.5.4.10", t::utf8("C"))}),
                                   t::set({t::attribute("2.5.4.3", t::utf8("last"))}),
                                   t::set({t::attribute("2.5.4.5", t::printable("S2"))}),
                                   t::set({t::attribute("2.5.4.7", t::utf8("Town"))}),
                                   t::set({t::attribute("2.5.4.8", t::utf8("State"))}),
                                   t::set({t::attribute("2.5.4.9", t::utf8("1 Main St"))}),
                                   t::set({t::attribute("2.5.4.17", t::utf8("12345"))}),
                                   t::set({t::attribute("1.2.840.113549.1.9.1", t::ia5("e@x"))}),
                                   t::set({t::attribute("0.9.2342.19200300.100.1.25", t::ia5("dc"))}),
                                   t::set({t::attribute("2.5.4.11", t::utf8("Unit 2"))}),
                               }));
  t::CertSpec spec;
  spec.subject = subject;
  Certificate cert = mustParse(spec.der());
  Name expected;
  expected.country = {"US"};
  // List members collect all values in encoded order: B and A from the multi-valued RDN, then C
  // from a later one. Sorting the set, or keeping one value for each RDN, would break this.
  expected.organization = {"B", "A", "C"};
  expected.organizationalUnit = {"Unit 1", "Unit 2"};
  expected.locality = {"Town"};
  expected.province = {"State"};
  expected.streetAddress = {"1 Main St"};
  expected.postalCode = {"12345"};
  // Serial number and common name hold one value, and the last one encoded wins. S1 sits in an RDN
  // together with a unit name and is still replaced by S2.
  expected.serialNumber = "S2";
  expected.commonName = "last";
  EXPECT_EQ(cert.subject, expected);
  // Besides the decoded fields, the exact encoding must be kept, so that names can be compared
  // byte for byte.
  EXPECT_TRUE(equalBytes(cert.rawSubject(), subject));

  Name issuer;
  // The issuer that the spec writes when a test sets none. Its other fields must stay empty and
  // take nothing from the long subject above.
  issuer.commonName = "Test Issuer";
  EXPECT_EQ(cert.issuer, issuer);
}

TEST(Names, EmptyAndMalformedNames) {
  t::CertSpec empty;
  empty.subject = t::seq({});
  Certificate cert = mustParse(empty.der());
  EXPECT_EQ(cert.subject, Name{});
  // An empty name is still an encoded SEQUENCE, 30 00, so the raw range has two octets and is not
  // empty.
  EXPECT_EQ(cert.rawSubject().size(), 2u);

  const struct {
    const char* name;
    Bytes subject;
  } bad[] = {
      {"empty RDN", t::seq({t::set({})})},
      {"RDN that is a SEQUENCE", t::seq({t::seq({t::attribute("2.5.4.3", t::utf8("x"))})})},
      {"attribute without value", t::seq({t::set({t::seq({t::oid("2.5.4.3")})})})},
      {"attribute with two values", t::seq({t::set({t::seq({t::oid("2.5.4.3"), t::utf8("a"), t::utf8("b")})})})},
      {"attribute type not an OID", t::seq({t::set({t::seq({t::utf8("CN"), t::utf8("a")})})})},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    t::CertSpec spec;
    spec.subject = c.subject;
    // Only the failure and the message prefix are checked here, because the cases break at
    // different levels of the name.
    mustFail(spec.der());
  }
}

// ------------------------------------------------------------ extensions

TEST(Extensions, EveryKnownExtensionFromOpenSSL) {
  f::Cert root = f::rootCA();
  f::NameConstraintsSpec nc;
  nc.permittedDns = {"example.test", ".sub.test"};
  nc.excludedDns = {"bad.example.test"};
  nc.permittedIps = {"10.0.0.0/8", "fd00::/8"};
  nc.excludedEmails = {"x@example.test"};
  nc.permittedUris = {".uri.test"};
  f::AltNames alt;
  alt.dns = {"a.example.test", "*.b.example.test", "c.example.test"};
  alt.emails = {"admin@example.test"};
  alt.ips = {"192.0.2.1", "2001:db8::1"};
  alt.uris = {"https://example.test/x"};
  f::CertSpec spec;
  // The order of these calls matters: the test later relies on the alternative names being
  // extension 0 and compares the parsed list with spec.extensions index by index.
  spec.with(f::ext::subjectAltName(alt))
      .with(f::ext::keyUsage(f::kuDigitalSignature | f::kuCertSign | f::kuDecipherOnly))
      .with(f::ext::basicConstraints(true, 2))
      .with(f::ext::nameConstraints(nc))
      .with(f::ext::extKeyUsage({f::oids::kServerAuth, f::oids::kClientAuth, "1.3.6.1.4.1.311.10.3.3", "1.2.3.4.5"}))
      .with(f::ext::subjectKeyId({1, 2, 3}))
      .with(f::ext::authorityKeyId({4, 5, 6}))
      .with(f::ext::crlDistributionPoints({"http://crl.example.test/a.crl", "http://crl.example.test/b.crl"}))
      .with(f::ext::certificatePolicies({"2.23.140.1.2.1", f::oids::kAnyPolicy}))
      .with(f::ext::authorityInfoAccess({"http://ocsp.example.test"}, {"http://ca.example.test/ca.der"}));
  Certificate cert = mustParse(f::issue(spec, root).der);

  EXPECT_EQ(cert.dnsNames, (std::vector<std::string>{"a.example.test", "*.b.example.test", "c.example.test"}));
  EXPECT_EQ(cert.emailAddresses, std::vector<std::string>{"admin@example.test"});
  // Addresses are kept as raw network-order octets, 4 for IPv4 and 16 for IPv6, in one list.
  EXPECT_EQ(cert.ipAddresses, (std::vector<Bytes>{{192, 0, 2, 1}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(cert.uris, std::vector<std::string>{"https://example.test/x"});
  EXPECT_TRUE(cert.hasSubjectAltName);
  EXPECT_EQ(cert.subjectAltNameValue, spec.extensions[0].value);

  // decipherOnly is bit 8 and lies in the second octet of the BIT STRING, so this combination also
  // checks that both octets are read.
  EXPECT_EQ(cert.keyUsage, kDigitalSignature | kCertSign | kDecipherOnly);
  EXPECT_TRUE(cert.basicConstraintsValid);
  EXPECT_TRUE(cert.isCA);
  EXPECT_EQ(cert.maxPathLen, 2);
  // True only when a limit of 0 is stated, so it stays false for 2.
  EXPECT_FALSE(cert.maxPathLenZero);

  ASSERT_TRUE(cert.hasNameConstraints);
  const NameConstraints& got = cert.nameConstraints;
  EXPECT_TRUE(got.critical);
  EXPECT_EQ(got.permittedDnsDomains, (std::vector<std::string>{"example.test", ".sub.test"}));
  EXPECT_EQ(got.excludedDnsDomains, std::vector<std::string>{"bad.example.test"});
  ASSERT_EQ(got.permittedIpRanges.size(), 2u);
  // The prefix length is expanded into a full mask: /8 on IPv4 is 255.0.0.0. For the IPv6 range it
  // is one ff octet and then zeros, which the next checks sample at the boundary.
  EXPECT_EQ(got.permittedIpRanges[0], (IpNet{{10, 0, 0, 0}, {255, 0, 0, 0}}));
  EXPECT_EQ(got.permittedIpRanges[1].address.size(), 16u);
  EXPECT_EQ(got.permittedIpRanges[1].mask[0], 0xff);
  EXPECT_EQ(got.permittedIpRanges[1].mask[1], 0x00);
  EXPECT_EQ(got.excludedEmailAddresses, std::vector<std::string>{"x@example.test"});
  EXPECT_EQ(got.permittedUriDomains, std::vector<std::string>{".uri.test"});
  // DNS names, addresses, e-mail addresses and URIs are the forms the parser understands. Only
  // another form, such as a directory name, sets this flag.
  EXPECT_FALSE(got.hasUnhandledForms);

  // Recognised purposes become enumerators and the others are kept as dotted text in a separate
  // list. Each list keeps its own encoded order, but the order between the two is lost.
  EXPECT_EQ(cert.extKeyUsage, (std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth,
                                                        ExtKeyUsage::MicrosoftServerGatedCrypto}));
  EXPECT_EQ(cert.unknownExtKeyUsage, std::vector<std::string>{"1.2.3.4.5"});
  EXPECT_EQ(cert.subjectKeyId, (Bytes{1, 2, 3}));
  EXPECT_EQ(cert.authorityKeyId, (Bytes{4, 5, 6}));
  EXPECT_EQ(cert.crlDistributionPoints,
            (std::vector<std::string>{"http://crl.example.test/a.crl", "http://crl.example.test/b.crl"}));
  EXPECT_EQ(cert.policyIdentifiers, (std::vector<std::string>{"2.23.140.1.2.1", "2.5.29.32.0"}));
  EXPECT_EQ(cert.ocspServers, std::vector<std::string>{"http://ocsp.example.test"});
  EXPECT_EQ(cert.issuingCertificateUrls, std::vector<std::string>{"http://ca.example.test/ca.der"});
  // Extensions marked critical among those above are all understood by the parser, so none may
  // raise this flag.
  EXPECT_FALSE(cert.hasUnhandledCriticalExtension);

  // The generic list keeps each extension in its encoded form, including those already decoded
  // into fields of their own.
  ASSERT_EQ(cert.extensions.size(), spec.extensions.size());
  for (size_t i = 0; i < spec.extensions.size(); ++i) {
    EXPECT_EQ(cert.extensions[i].oid, spec.extensions[i].oid);
    EXPECT_EQ(cert.extensions[i].critical, spec.extensions[i].critical);
    EXPECT_EQ(cert.extensions[i].value, spec.extensions[i].value);
  }
}

TEST(Extensions, KeyUsageBitsInRfcNumbering) {
  const struct {
    const char* name;
    // The second argument of bits is the number of unused low bits in the last octet. RFC
    // numbering starts at the top bit of the first octet, so 0x06, binary 00000110, sets bits 5
    // and 6, which are keyCertSign and cRLSign. In ff ff only bits 0 to 8 count, giving 0x1ff.
    Bytes bitString;
    uint16_t expected;
  } cases[] = {
      {"no bits", t::bits({}), 0},
      {"digitalSignature only, short string", t::bits({0x80}, 7), kDigitalSignature},
      {"keyCertSign and cRLSign", t::bits({0x06}, 1), kCertSign | kCrlSign},
      {"encipherOnly is bit 7", t::bits({0x01}), kEncipherOnly},
      {"decipherOnly in the second octet", t::bits({0x00, 0x80}, 7), kDecipherOnly},
      {"bits from 9 on are ignored", t::bits({0xff, 0xff}), 0x1ff},
      {"only bits past 8", t::bits({0x00, 0x7f, 0xff}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustParse(t::withExtensions({t::extension("2.5.29.15", true, c.bitString)})).keyUsage, c.expected);
  }
  // An absent extension reads as 0, just like one that sets no bits. Code that must tell the two
  // apart cannot do so from keyUsage alone.
  EXPECT_EQ(mustParse(t::withExtensions({})).keyUsage, 0);
}

TEST(Extensions, BasicConstraintsForms) {
  const struct {
    const char* name;
    Bytes value;
    bool isCA;
    // -1 means that no limit was stated. The separate zero flag marks a stated limit of 0, which
    // allows no further intermediate CA below this one.
    int maxPathLen;
    bool zero;
  } cases[] = {
      {"empty", t::seq({}), false, -1, false},
      {"CA without limit", t::seq({t::boolean(true)}), true, -1, false},
      {"CA with limit 0", t::seq({t::boolean(true), t::integer(0)}), true, 0, true},
      {"CA with limit 5", t::seq({t::boolean(true), t::integer(5)}), true, 5, false},
      {"explicit false", t::seq({t::boolean(false)}), false, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate cert = mustParse(t::withExtensions({t::extension("2.5.29.19", true, c.value)}));
    // This says that the extension was present and well formed, not that the certificate is a CA:
    // an empty SEQUENCE sets it too, with isCA false by default.
    EXPECT_TRUE(cert.basicConstraintsValid);
    EXPECT_EQ(cert.isCA, c.isCA);
    EXPECT_EQ(cert.maxPathLen, c.maxPathLen);
    EXPECT_EQ(cert.maxPathLenZero, c.zero);
  }
  Certificate none = mustParse(t::withExtensions({}));
  EXPECT_FALSE(none.basicConstraintsValid);
  // Without the extension the path length has to be -1. A plain zero would read as the strictest
  // limit.
  EXPECT_EQ(none.maxPathLen, -1);
}

TEST(Extensions, SubjectAltNameForms) {
  // Context tags select the form: 1 e-mail, 2 DNS, 6 URI, 7 address. The directory name under tag
  // 4 and the other name under tag 0 are placed between them to show that skipping an unsupported
  // form neither fails the value nor stops the reading.
  Bytes value = t::seq({t::ctx(2, bytesOf("a.test")), t::ctxC(4, {t::seq({})}), t::ctx(7, {127, 0, 0, 1}),
                        t::ctx(1, bytesOf("m@a.test")), t::ctx(6, bytesOf("ldap://a.test")),
                        t::ctxC(0, {t::oid("1.2.3"), t::ctxC(0, {t::utf8("other")})}), t::ctx(2, bytesOf("b.test"))});
  Certificate cert = mustParse(t::withExtensions({t::extension("2.5.29.17", false, value)}));
  EXPECT_EQ(cert.dnsNames, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(cert.ipAddresses, (std::vector<Bytes>{{127, 0, 0, 1}}));
  EXPECT_EQ(cert.emailAddresses, std::vector<std::string>{"m@a.test"});
  EXPECT_EQ(cert.uris, std::vector<std::string>{"ldap://a.test"});
  EXPECT_EQ(cert.subjectAltNameValue, value);
  using F = AltNameRef::Form;
  // Records the order across the forms, which the separate lists lose. The number is the index
  // within that form's own list, so b.test, the seventh entry encoded, is {Dns, 1}. The two
  // skipped names leave no entry.
  EXPECT_EQ(cert.altNameOrder, (std::vector<AltNameRef>{{F::Dns, 0}, {F::Ip, 0}, {F::Email, 0}, {F::Uri, 0}, {F::Dns, 1}}));
}

TEST(Extensions, CriticalExtensionHandling) {
  const Bytes dirName = t::ctxC(4, {t::seq({})});
  const Bytes dnsSan = t::seq({t::ctx(2, bytesOf("a.test"))});
  const Bytes dirSan = t::seq({dirName});
  // One subtree for each supported form under tag 0, the permitted list. An address constraint is
  // the address followed by its mask, so 8 octets for IPv4.
  const Bytes ncFourForms = t::seq({t::ctxC(0, {t::seq({t::ctx(2, bytesOf("a.test"))}),
                                                t::seq({t::ctx(7, {10, 0, 0, 0, 255, 0, 0, 0})}),
                                                t::seq({t::ctx(1, bytesOf("a.test"))}),
                                                t::seq({t::ctx(6, bytesOf(".a.test"))})})});
  // Tag 1 is the excluded list. The DNS subtree next to the directory name shows that a single
  // unsupported form is enough to leave a critical extension unhandled.
  const Bytes ncDirName = t::seq({t::ctxC(1, {t::seq({t::ctx(2, bytesOf("a.test"))}), t::seq({dirName})})});
  const struct {
    const char* name;
    Bytes extension;
    // Expected to be true only when the extension is critical and the parser could not take in all
    // that matters. For alternative names, at least one supported form is needed, so an empty list
    // counts as unhandled as well. The flag reports this to later steps, and the parse itself
    // succeeds.
    bool unhandled;
  } cases[] = {
      {"key usage", t::extension("2.5.29.15", true, t::bits({0x80}, 7)), false},
      {"basic constraints", t::extension("2.5.29.19", true, t::seq({})), false},
      {"subject key id", t::extension("2.5.29.14", true, t::octets({1})), false},
      {"authority key id", t::extension("2.5.29.35", true, t::seq({t::ctx(0, {1})})), false},
      {"extended key usage", t::extension("2.5.29.37", true, t::seq({t::oid("1.2.3")})), false},
      {"CRL distribution points", t::extension("2.5.29.31", true, t::seq({})), false},
      {"certificate policies", t::extension("2.5.29.32", true, t::seq({t::seq({t::oid("1.2.3")})})), false},
      {"authority info access", t::extension("1.3.6.1.5.5.7.1.1", true, t::seq({})), false},
      {"SAN with a DNS name", t::extension("2.5.29.17", true, dnsSan), false},
      {"SAN with a directory name only", t::extension("2.5.29.17", true, dirSan), true},
      {"SAN empty", t::extension("2.5.29.17", true, t::seq({})), true},
      {"SAN with a directory name only, not critical", t::extension("2.5.29.17", false, dirSan), false},
      {"name constraints of the four forms", t::extension("2.5.29.30", true, ncFourForms), false},
      {"name constraints with a directory name", t::extension("2.5.29.30", true, ncDirName), true},
      {"name constraints with a directory name, not critical", t::extension("2.5.29.30", false, ncDirName), false},
      {"policy constraints", t::extension("2.5.29.36", true, t::seq({})), true},
      {"inhibit any policy", t::extension("2.5.29.54", true, t::integer(0)), true},
      {"unknown", t::extension("1.2.3.4", true, t::null()), true},
      {"unknown, not critical", t::extension("1.2.3.4", false, t::null()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate cert = mustParse(t::withExtensions({c.extension}));
    EXPECT_EQ(cert.hasUnhandledCriticalExtension, c.unhandled);
  }
  Certificate nc = mustParse(t::withExtensions({t::extension("2.5.29.30", false, ncDirName)}));
  // This flag is set whether or not the extension is critical, and the constraints that were
  // understood are still kept. The certificate-wide flag depends on criticality as well.
  EXPECT_TRUE(nc.nameConstraints.hasUnhandledForms);
  EXPECT_EQ(nc.nameConstraints.excludedDnsDomains, std::vector<std::string>{"a.test"});
}

TEST(Extensions, MalformedValuesFailTheCertificate) {
  const struct {
    const char* name;
    Bytes extension;
  } cases[] = {
      {"key usage not a BIT STRING", t::extension("2.5.29.15", false, t::octets({0x80}))},
      {"key usage with trailing data", t::extension("2.5.29.15", false, t::cat({t::bits({0x80}, 7), t::null()}))},
      {"basic constraints negative limit", t::extension("2.5.29.19", false, t::seq({t::boolean(true), t::integer(-1)}))},
      {"basic constraints huge limit", t::extension("2.5.29.19", false, t::seq({t::boolean(true), t::integer(1ll << 40)}))},
      {"basic constraints bad boolean", t::extension("2.5.29.19", false, t::seq({t::tlv(0x01, Bytes{0x01})}))},
      {"SAN IP of five octets", t::extension("2.5.29.17", false, t::seq({t::ctx(7, {1, 2, 3, 4, 5})}))},
      {"SAN DNS name not IA5", t::extension("2.5.29.17", false, t::seq({t::ctx(2, bytesOf("\xc3\xa9.test"))}))},
      {"SAN DNS name constructed", t::extension("2.5.29.17", false, t::seq({t::ctxC(2, {t::ia5("a")})}))},
      {"SAN universal tag", t::extension("2.5.29.17", false, t::seq({t::ia5("a.test")}))},
      {"SAN two sequences", t::extension("2.5.29.17", false, t::cat({t::seq({}), t::seq({})}))},
      {"name constraint IP with bad mask",
       t::extension("2.5.29.30", true, t::seq({t::ctxC(0, {t::seq({t::ctx(7, {10, 0, 0, 0, 255, 0, 255, 0})})})}))},
      {"name constraint IP of 4 octets",
       t::extension("2.5.29.30", true, t::seq({t::ctxC(0, {t::seq({t::ctx(7, {10, 0, 0, 0})})})}))},
      {"extended key usage not OIDs", t::extension("2.5.29.37", false, t::seq({t::utf8("x")}))},
      {"subject key id not an OCTET STRING", t::extension("2.5.29.14", false, t::bits({1}))},
      {"authority key id with a stray field", t::extension("2.5.29.35", false, t::seq({t::ctx(0, {1}), t::null()}))},
      {"policy without identifier", t::extension("2.5.29.32", false, t::seq({t::seq({})}))},
      {"AIA location missing", t::extension("1.3.6.1.5.5.7.1.1", false, t::seq({t::seq({t::oid("1.3.6.1.5.5.7.48.1")})}))},
      {"CRL point not a SEQUENCE", t::extension("2.5.29.31", false, t::seq({t::null()}))},
      {"extension value not an OCTET STRING", t::seq({t::oid("1.2.3"), t::bits({1})})},
      {"critical flag not DER", t::seq({t::oid("1.2.3"), t::tlv(0x01, Bytes{0x01}), t::octets({})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mustFail(t::withExtensions({c.extension}));
  }
}

TEST(Extensions, DuplicatesFailEvenWhenUnknown) {
  // The repeated identifier is unknown to the parser, and another extension stands between the two
  // copies. They also have different values, so the check has to go by identifier and look at more
  // than the previous entry.
  EXPECT_EQ(mustFail(t::withExtensions({t::extension("1.2.3.4", false, {}), t::extension("2.5.29.15", false, t::bits({})),
                                        t::extension("1.2.3.4", false, t::null())})),
            "x509: certificate contains duplicate extensions");
  // Both copies are well formed and equal, so being repeated is the only possible reason to fail.
  mustFail(t::withExtensions({t::extension("2.5.29.17", false, t::seq({})), t::extension("2.5.29.17", false, t::seq({}))}));
}

TEST(Extensions, OptionalPartsOfCrlPointsPoliciesAndAia) {
  // A point contributes only the URIs of its full name. The first has a URI, a directory name and
  // a reasons field, and yields one entry. The other two hold nothing of that kind and yield none,
  // without failing.
  Bytes crl = t::seq({
      t::seq({t::ctxC(0, {t::ctxC(0, {t::ctx(6, bytesOf("http://a/crl")), t::ctxC(4, {t::seq({})})})}),
              t::ctx(1, {0x07, 0x80})}),
      t::seq({t::ctxC(2, {t::ctx(6, bytesOf("http://issuer"))})}),                   // cRLIssuer only
      t::seq({t::ctxC(0, {t::ctxC(1, {t::attribute("2.5.4.3", t::utf8("x"))})})}),  // relative name
  });
  // The policy carries a qualifier with a practice statement address. The parser steps over it and
  // keeps just the policy identifier.
  Bytes policies = t::seq({t::seq({t::oid("2.23.140.1.2.2"), t::seq({t::seq({t::oid("1.3.6.1.5.5.7.2.1"),
                                                                              t::ia5("http://cps")})})})});
  // The access method decides the list: 48.2 is for issuer certificates and 48.1 for OCSP. The
  // OCSP entry holds a directory name in place of a URI, and the third entry has a method that is
  // not known, so both are dropped.
  Bytes aia = t::seq({t::seq({t::oid("1.3.6.1.5.5.7.48.2"), t::ctx(6, bytesOf("http://ca"))}),
                      t::seq({t::oid("1.3.6.1.5.5.7.48.1"), t::ctxC(4, {t::seq({})})}),  // not a URI
                      t::seq({t::oid("1.2.3"), t::ctx(6, bytesOf("http://other"))})});
  Certificate cert = mustParse(t::withExtensions(
      {t::extension("2.5.29.31", false, crl), t::extension("2.5.29.32", false, policies),
       t::extension("1.3.6.1.5.5.7.1.1", false, aia)}));
  EXPECT_EQ(cert.crlDistributionPoints, std::vector<std::string>{"http://a/crl"});
  EXPECT_EQ(cert.policyIdentifiers, std::vector<std::string>{"2.23.140.1.2.2"});
  EXPECT_EQ(cert.issuingCertificateUrls, std::vector<std::string>{"http://ca"});
  // An OCSP description is present, but without a URI it must not leave an empty string in the
  // list.
  EXPECT_TRUE(cert.ocspServers.empty());
}

// ------------------------------------------------------------ structure

TEST(Structure, VersionsSerialsAndTheOuterFrame) {
  // Version numbers are encoded one lower than they are named, and leaving the field out means
  // version 1. An explicit 0 is accepted as well, although DER would omit a default value.
  t::CertSpec v1;
  v1.version.reset();
  EXPECT_EQ(mustParse(v1.der()).version, 1);
  t::CertSpec v1Explicit;
  v1Explicit.version = t::integer(0);
  EXPECT_EQ(mustParse(v1Explicit.der()).version, 1);
  t::CertSpec v2;
  v2.version = t::integer(1);
  // The issuer and subject unique identifiers, tags 1 and 2, are allowed from version 2 on and are
  // read without being reported.
  v2.afterSpki = t::cat({t::ctx(1, {0x00, 0xaa}), t::ctx(2, {0x00, 0xbb})});
  EXPECT_EQ(mustParse(v2.der()).version, 2);

  t::CertSpec negativeSerial;
  negativeSerial.serial = t::integer(-5);
  // The serial is kept as the raw content octets: -5 in two's complement is the single octet fb.
  // No sign is interpreted and nothing is normalised.
  EXPECT_EQ(mustParse(negativeSerial.der()).serialNumber, Bytes{0xfb});
  t::CertSpec paddedSerial;  // non-minimal serials occur in deployed roots
  paddedSerial.serial = t::integerRaw({0x00, 0x01});
  EXPECT_EQ(mustParse(paddedSerial.der()).serialNumber, (Bytes{0x00, 0x01}));

  // Makes each case from a spec that is valid by itself, so the one edit is the only cause of the
  // failure.
  auto change = [](auto edit) {
    t::CertSpec spec;
    edit(spec);
    return spec.der();
  };
  const struct {
    const char* name;
    Bytes der;
  } bad[] = {
      {"version 4", change([](t::CertSpec& s) { s.version = t::integer(3); })},
      {"negative version", change([](t::CertSpec& s) { s.version = t::integer(-1); })},
      {"version not minimal", change([](t::CertSpec& s) { s.version = t::integerRaw({0x00, 0x02}); })},
      {"empty serial", change([](t::CertSpec& s) { s.serial = t::integerRaw({}); })},
      {"inner and outer algorithms differ",
       change([](t::CertSpec& s) { s.outerSignatureAlgorithm = t::algorithm("1.2.840.113549.1.1.12", t::null()); })},
      {"unique identifier in version 1", change([](t::CertSpec& s) {
         // Dropping the version turns the default certificate into version 1, where the field
         // added next is not permitted.
         s.version.reset();
         s.afterSpki = t::ctx(1, {0x00});
       })},
      {"extensions in version 1", change([](t::CertSpec& s) {
         s.version.reset();
         // The list is present but empty. Version 3 accepts that, so it is the mere presence of
         // the field in an older version that fails.
         s.extensions = std::vector<Bytes>{};
       })},
      {"extensions in version 2", change([](t::CertSpec& s) {
         s.version = t::integer(1);
         s.extensions = std::vector<Bytes>{};
       })},
      {"stray field after the key", change([](t::CertSpec& s) { s.afterSpki = t::null(); })},
      {"validity with one time", change([](t::CertSpec& s) { s.validity = t::seq({t::utcTime("200101000000Z")}); })},
      {"validity as text", change([](t::CertSpec& s) {
         // The digits are those of a proper time. Only the string type is wrong, so the tag has to
         // be checked and not just the text.
         s.validity = t::seq({t::printable("200101000000Z"), t::utcTime("300101000000Z")});
       })},
      {"signature with bad padding", change([](t::CertSpec& s) { s.signature = t::bits({0x01}, 1); })},
      {"signature as OCTET STRING", change([](t::CertSpec& s) { s.signature = t::octets({1}); })},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The padding case has the octet 01 with one unused bit: that bit is set, while DER requires
    // unused bits to be zero.
    mustFail(c.der);
  }

  Bytes good = t::CertSpec{}.der();
  Bytes trailing = good;
  // A single extra octet after the outer SEQUENCE has to be noticed, even though the certificate
  // before it is complete.
  trailing.push_back(0x00);
  EXPECT_EQ(mustFail(trailing), "x509: trailing data after certificate");
  EXPECT_EQ(mustFail({}), "x509: malformed certificate");
  // A well-formed SEQUENCE, but with a whole certificate in the place of its three parts.
  Bytes wrapped = t::seq({good});
  mustFail(wrapped);
}

// Each field that must hold exactly what its parser takes, given one element
// more, fails the certificate with that field's own message.
TEST(Structure, AnElementMoreInAnyFieldFailsWithThatFieldsMessage) {
  auto change = [](auto edit) {
    t::CertSpec spec;
    edit(spec);
    return spec.der();
  };
  // Wraps a value as the only extension of the certificate and marks it not critical, so the
  // failure cannot come from a critical flag.
  auto withExtension = [](std::string_view id, Bytes value) {
    return t::withExtensions({t::extension(id, false, std::move(value))});
  };
  // This algorithm and the key below are valid as they stand. The cases that use them differ from
  // an accepted certificate by one added NULL.
  const Bytes rsaAlgorithm = t::algorithm("1.2.840.113549.1.1.1", t::null());
  const Bytes rsaKey = t::seq({t::integerRaw(t::rsaModulus(2048)), t::integer(65537)});
  // Supplies the three valid parts of a certificate, so that a fourth can be placed after them
  // inside the outer SEQUENCE.
  const t::CertSpec plain;
  const struct {
    const char* name;
    Bytes der;
    const char* error;
  } cases[] = {
      {"after the signature", t::seq({plain.tbs(), plain.signatureAlgorithm, plain.signature, t::null()}),
       "x509: malformed signature"},
      {"in the version", change([](t::CertSpec& s) { s.version = t::cat({t::integer(2), t::null()}); }),
       "x509: malformed version"},
      {"in the validity", change([](t::CertSpec& s) {
         // Both times are valid and in order, so the parser gets past them and has to notice the
         // NULL that remains.
         s.validity = t::seq({t::utcTime("200101000000Z"), t::utcTime("300101000000Z"), t::null()});
       }),
       "x509: malformed validity"},
      {"in a name attribute", change([](t::CertSpec& s) {
         s.issuer = t::seq({t::set({t::seq({t::oid("2.5.4.3"), t::utf8("x"), t::null()})})});
       }),
       "x509: malformed name attribute"},
      {"in the key info", change([&](t::CertSpec& s) { s.spki = t::seq({rsaAlgorithm, t::bits(rsaKey), t::null()}); }),
       "x509: malformed subject public key info"},
      {"in the key algorithm", change([&](t::CertSpec& s) {
         // The algorithm helper takes a single parameter, so the SEQUENCE with two NULLs is put
         // together by hand.
         s.spki = t::seq({t::seq({t::oid("1.2.840.113549.1.1.1"), t::null(), t::null()}), t::bits(rsaKey)});
       }),
       "x509: malformed subject public key info"},
      {"in the RSA key", change([&](t::CertSpec& s) {
         const Bytes key = t::seq({t::integerRaw(t::rsaModulus(2048)), t::integer(65537), t::null()});
         s.spki = t::seq({rsaAlgorithm, t::bits(key)});
       }),
       "x509: malformed RSA public key"},
      {"in the DSA parameters", change([](t::CertSpec& s) {
         // p = 23, q = 11 and g = 4 form a tiny but consistent group: 11 divides 22, and 4^11
         // leaves 1 modulo 23. The numbers are positive, so only the extra element is at fault.
         const Bytes params = t::seq({t::integer(23), t::integer(11), t::integer(4), t::null()});
         s.spki = t::seq({t::algorithm("1.2.840.10040.4.1", params), t::bits(t::integer(5))});
       }),
       "x509: malformed DSA parameters"},
      {"after the DSA key", change([](t::CertSpec& s) {
         // Here the parameters are in order and the addition follows the key INTEGER inside the
         // BIT STRING, which has a message of its own.
         s.spki = t::seq({t::algorithm("1.2.840.10040.4.1", t::seq({t::integer(23), t::integer(11), t::integer(4)})),
                          t::bits(t::cat({t::integer(5), t::null()}))});
       }),
       "x509: malformed DSA public key"},
      {"after the last field", change([](t::CertSpec& s) { s.afterSpki = t::null(); }),
       "x509: trailing data in tbs certificate"},
      {"in the extensions field", change([](t::CertSpec& s) { s.afterSpki = t::ctxC(3, {t::seq({}), t::null()}); }),
       "x509: malformed extensions"},
      {"in an extension", t::withExtensions({t::seq({t::oid("1.2.3"), t::octets({}), t::null()})}),
       "x509: malformed extension"},
      {"in basic constraints", withExtension("2.5.29.19", t::seq({t::boolean(true), t::integer(0), t::null()})),
       "x509: malformed basic constraints"},
      {"after basic constraints", withExtension("2.5.29.19", t::cat({t::seq({}), t::null()})),
       "x509: malformed basic constraints"},
      {"in name constraints",
       withExtension("2.5.29.30", t::seq({t::ctxC(0, {t::seq({t::ctx(2, bytesOf("a.test"))})}), t::null()})),
       "x509: malformed name constraints"},
      {"after the key usage", withExtension("2.5.29.15", t::cat({t::bits({0x80}, 7), t::null()})),
       "x509: malformed key usage"},
      {"after the subject key id", withExtension("2.5.29.14", t::cat({t::octets({1}), t::null()})),
       "x509: malformed subject key identifier"},
      {"in the authority key id", withExtension("2.5.29.35", t::seq({t::ctx(0, {1}), t::null()})),
       "x509: malformed authority key identifier"},
      {"after extended key usage", withExtension("2.5.29.37", t::cat({t::seq({}), t::null()})),
       "x509: malformed extended key usage"},
      {"in a CRL point's full name",
       withExtension("2.5.29.31",
                     t::seq({t::seq({t::ctxC(0, {t::ctxC(0, {t::ctx(6, bytesOf("http://a"))}), t::null()})})})),
       "x509: malformed CRL distribution points"},
      {"in a CRL point's relative name",
       withExtension("2.5.29.31",
                     t::seq({t::seq({t::ctxC(0, {t::ctxC(1, {t::attribute("2.5.4.3", t::utf8("x"))}), t::null()})})})),
       "x509: malformed CRL distribution points"},
      {"in a policy", withExtension("2.5.29.32", t::seq({t::seq({t::oid("1.2.3"), t::seq({}), t::null()})})),
       "x509: malformed certificate policies"},
      {"in an access description",
       withExtension("1.3.6.1.5.5.7.1.1",
                     t::seq({t::seq({t::oid("1.3.6.1.5.5.7.48.1"), t::ctx(6, bytesOf("http://o")), t::null()})})),
       "x509: malformed authority information access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact text matters: an extra element that slipped through one check could still fail a
    // later one, and then the message would name the wrong field.
    EXPECT_EQ(mustFail(c.der), c.error);
  }
}

TEST(Structure, ValidityTimesAndRawRanges) {
  f::Cert root = f::rootCA();
  f::CertSpec spec;
  // The two ends use different encodings. 1950 is the earliest year a two-digit UTCTime can
  // express, and years from 2050 on need GeneralizedTime, up to the last second of 9999.
  spec.withValidity(f::at(1950, 1, 1), f::at(9999, 12, 31, 23, 59, 59));
  f::Cert leaf = f::issue(spec, root);
  Certificate cert = mustParse(leaf.der);
  EXPECT_EQ(cert.notBefore, fromCivil({1950, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(cert.notAfter, fromCivil({9999, 12, 31, 23, 59, 59, 0}));
  // The signature is computed over these exact bytes, so the range must include the outer tag and
  // length of the signed part and nothing beyond it.
  EXPECT_TRUE(equalBytes(cert.rawTbsCertificate(), f::tbsOf(leaf.der)));
  EXPECT_TRUE(equalBytes(cert.rawSubject(), spec.subject.der()));
  // The issuer field of a leaf is the subject of the certificate that signed it, which is why the
  // root's name is the expected value.
  EXPECT_TRUE(equalBytes(cert.rawIssuer(), root.subject.der()));
  EXPECT_TRUE(equalBytes(cert.rawSubjectPublicKeyInfo(), leaf.key.spki()));
  EXPECT_EQ(cert.der, leaf.der);
  EXPECT_EQ(cert.version, 3);

  f::CertSpec fraction;
  fraction.withValidity(f::at(2030, 1, 15, 8, 30, 0, 500000000), f::at(2031, 1, 1));
  // Half a second is stored as 500000000 nanoseconds next to the whole seconds, so a fraction is
  // neither dropped nor rounded.
  EXPECT_EQ(mustParse(f::issue(fraction, root).der).notBefore, (Timestamp{fromCivil({2030, 1, 15, 8, 30, 0, 0}).seconds, 500000000}));

  // A parsed certificate keeps its own copy: views stay valid after the
  // input is gone, and moving it keeps them.
  Bytes input = leaf.der;
  auto r = parseCertificate(input);
  ASSERT_TRUE(r.ok());
  // Overwriting the input exposes a view that still points into it, since the comparison below
  // would then read zeros.
  std::fill(input.begin(), input.end(), 0);
  Certificate moved = std::move(r).value();
  EXPECT_TRUE(equalBytes(moved.rawSubjectPublicKeyInfo(), leaf.key.spki()));
}

TEST(Structure, EveryTruncationIsAnErrorNeverACrash) {
  f::Cert root = f::rootCA();
  f::AltNames alt;
  alt.dns = {"a.test"};
  alt.ips = {"192.0.2.7"};
  f::CertSpec spec;
  // These extensions and the RSA key lead the parser through many nested structures, so the cuts
  // fall inside names, times, key numbers and extension values.
  spec.with(f::ext::subjectAltName(alt)).with(f::ext::basicConstraints(true, 1)).with(f::ext::keyUsage(f::kuCertSign));
  spec.with(f::ext::authorityInfoAccess({"http://o"}, {"http://c"}));
  spec.withKey(f::makeKey(f::KeyKind::Rsa, 2048));
  Bytes der = f::issue(spec, root).der;
  // The complete certificate has to parse first. Otherwise the prefixes could all fail for a
  // reason that has nothing to do with their length.
  ASSERT_TRUE(parse(der).ok());
  // Starts with the empty input and stops one octet short of the full size. The outer length
  // promises more than any of these prefixes holds, so none may be accepted.
  for (size_t n = 0; n < der.size(); ++n) {
    // A fresh heap copy of exactly n bytes, so ASan sees any read past it.
    Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = parseCertificate(prefix);
    // ASSERT ends the test at the first bad prefix, and the printed length shows where to cut to
    // reproduce it.
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes";
    ASSERT_EQ(r.error().text.rfind("x509: ", 0), 0u);
  }
}

}  // namespace
}  // namespace chainpeek::x509

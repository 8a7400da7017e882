/*
 * Tests that public keys taken from parsed certificates can be loaded and used to verify
 * signatures. Generated keys go into self-signed certificates, the parser extracts the public
 * part, and loadPublicKey turns it into the key that verifySignature uses. Damaged, unsupported
 * and empty keys must be refused.
 */
#include "x509/public_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/signature.h"
#include "support/cert_factory.h"

namespace chainpeek::x509 {
namespace {

namespace f = chainpeek::testing;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// failure the caller therefore goes on with an empty Certificate, and the test is already marked
// as failed.
Certificate certWithKey(const f::Key& key) {
  f::CertSpec spec;
  spec.key = key;
  auto parsed = parseCertificate(f::selfSign(spec).der);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text;
  return parsed.ok() ? std::move(parsed).value() : Certificate{};
}

// signing drives the signer, while scheme and hash drive the verifier, so they must agree within a
// row. Ed25519 signing takes no digest here, yet hash is filled in because verifySignature has a
// parameter for it.
struct SigningCase {
  std::string name;
  f::KeyKind kind;
  f::SignatureSpec signing;
  crypto::SignatureScheme scheme;
  crypto::Hash hash;
};

// The key built from the parsed parts verifies what its private half signed,
// and nothing else: a wrong byte order or a mangled point would fail here.
TEST(LoadPublicKey, VerifiesSignaturesOfEveryUsableKind) {
  using S = crypto::SignatureScheme;
  using H = crypto::Hash;
  const std::vector<SigningCase> cases = {
      {"RSA PKCS#1", f::KeyKind::Rsa, f::SignatureSpec::rsa(f::Digest::Sha256), S::RsaPkcs1, H::SHA256},
      {"RSA-PSS", f::KeyKind::Rsa, f::SignatureSpec::rsaPss(f::Digest::Sha384), S::RsaPss, H::SHA384},
      {"P-224", f::KeyKind::EcP224, f::SignatureSpec::ecdsa(f::Digest::Sha256), S::Ecdsa, H::SHA256},
      {"P-256", f::KeyKind::EcP256, f::SignatureSpec::ecdsa(f::Digest::Sha256), S::Ecdsa, H::SHA256},
      {"P-384", f::KeyKind::EcP384, f::SignatureSpec::ecdsa(f::Digest::Sha384), S::Ecdsa, H::SHA384},
      {"P-521", f::KeyKind::EcP521, f::SignatureSpec::ecdsa(f::Digest::Sha512), S::Ecdsa, H::SHA512},
      {"Ed25519", f::KeyKind::Ed25519, f::SignatureSpec::ed25519(), S::Ed25519, H::SHA256},
  };
  const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'};
  for (const SigningCase& c : cases) {
    SCOPED_TRACE(c.name);
    f::Key key = f::makeKey(c.kind);
    auto loaded = loadPublicKey(certWithKey(key).publicKey);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    Bytes signature = f::sign(message, key, c.signing);
    EXPECT_TRUE(crypto::verifySignature(loaded.value(), c.scheme, c.hash, message, signature));
    Bytes other = message;
    // Changes the final 's' to 'r', so the signature no longer matches the message.
    other.back() ^= 1;
    EXPECT_FALSE(crypto::verifySignature(loaded.value(), c.scheme, c.hash, other, signature));
  }
}

TEST(LoadPublicKey, RefusesKeysThatCannotVerify) {
  // A P-256 point with a flipped bit is (all but certainly) off the curve.
  // The parser refuses such a certificate for the same reason.
  Bytes point = f::makeKey(f::KeyKind::EcP256).spki();
  // An uncompressed P-256 point is 04 followed by two 32-byte coordinates, 65 bytes in all, and it
  // ends the key structure. The check on 04 confirms that the cut fell in the right place.
  point.erase(point.begin(), point.end() - 65);
  ASSERT_EQ(point.front(), 0x04);
  point.back() ^= 1;
  f::CertSpec spec;
  spec.rawSubjectPublicKeyInfo = f::spki::ec("1.2.840.10045.3.1.7", point);
  auto parsed = parseCertificate(f::selfSign(spec).der);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text, "x509: invalid elliptic curve public key");
  // Hands the same point over directly, without the parser, so loadPublicKey has to detect it by
  // itself.
  auto refused = loadPublicKey(EcdsaPublicKey{Curve::P256, point});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "crypto: malformed public key");

  // The DSA certificate must parse, as certWithKey checks; it is loading the key that has to fail.
  EXPECT_FALSE(loadPublicKey(certWithKey(f::makeKey(f::KeyKind::Dsa)).publicKey).ok());
  EXPECT_FALSE(loadPublicKey(PublicKey{}).ok());
}

}  // namespace
}  // namespace chainpeek::x509

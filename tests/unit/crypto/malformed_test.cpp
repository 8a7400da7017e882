// Inputs a lax implementation would accept. Where possible each case is
// built from a valid value so that it would still verify, or agree, if the
// strict check were missing: a re-encoded signature with the same r and s, a
// coordinate that equals the true one modulo p.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/key_exchange.h"
#include "crypto/signature.h"
#include "support/cert_factory.h"
#include "unit/crypto/libcrypto_keys.h"

namespace chainpeek::crypto {
namespace {

namespace f = chainpeek::testing;
using testing::bnBytes;
using testing::rsaKeyOf;

// Gives the module broken signatures, points, peer values and keys, and expects each to be
// refused. The helpers here decode hex, write DER by hand and add big numbers, so one field can be
// spoiled while the rest stays valid. The signature and point tests first show that the untouched
// value is accepted, which ties the later refusals to the change made. libcrypto supplies the
// group order, the field prime and the valid inputs. hex reads two digits at a time, ignores an
// odd last digit and throws on a pair that does not start with a hex digit.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Expects an EC key, as other kinds have no encoded point. The tests rely on the uncompressed
// form, a prefix byte followed by x and y at equal width.
Bytes encodedPoint(const f::Key& key) {
  Bytes out(200);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len), 1);
  out.resize(len);
  return out;
}

// DER INTEGER content of a non-negative magnitude, minimal.
Bytes minimalInteger(Bytes magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude.erase(magnitude.begin());
  // A DER INTEGER is signed: magnitude 80 must be written 00 80 or it would read as negative,
  // while 7f stands alone. Zero, emptied by the loop above, becomes the single byte 00.
  if (magnitude.empty() || magnitude.front() & 0x80) magnitude.insert(magnitude.begin(), 0);
  return magnitude;
}

// Lengths from 128 to 255 take the prefix 0x81, so a content of 136 bytes is written 81 88.
// Contents must stay below 256 bytes, as just one length byte is stored.
Bytes tlv(uint8_t tag, ByteView content) {
  Bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Copies the parts in order. The views may refer to temporaries in the call, since those live
// until the call has returned.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A valid P-curve signature taken apart, so the tests can reassemble it with one piece changed.
// The public key, message, r and s belong together; changing one alone breaks verification.
struct EcdsaFixture {
  f::Key key;
  PublicKey ours;
  Bytes message;
  Bytes r, s;  // minimal INTEGER contents of a valid signature
  Bytes n;     // the group order

  // Signs repeatedly because r differs from one ECDSA signature to the next. About half of P-256's
  // r values have the top bit set; on P-521 only about a quarter need the pad, those filling 65
  // bytes exactly. If 64 tries bring none, the last signature is returned and the caller has to
  // check.
  static EcdsaFixture make(f::KeyKind kind, const char* curve, int nid, bool wantHighBitR) {
    f::Key key = f::makeKey(kind);
    Bytes message = {'t', 'b', 's'};
    Bytes r, s;
    // Sign until r's top bit is set when the case needs the 0x00 pad.
    for (int i = 0; i < 64; ++i) {
      Bytes der = f::sign(message, key, f::SignatureSpec::ecdsa(f::Digest::Sha256));
      // The decoder advances the pointer it is given, so it works on a copy.
      const uint8_t* p = der.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
      // The get0 calls lend numbers owned by sig, so r and s are copied out before it is freed.
      r = minimalInteger(bnBytes(ECDSA_SIG_get0_r(sig)));
      s = minimalInteger(bnBytes(ECDSA_SIG_get0_s(sig)));
      ECDSA_SIG_free(sig);
      if (!wantHighBitR || r.front() == 0) break;
    }
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    Bytes n = bnBytes(EC_GROUP_get0_order(group));
    EC_GROUP_free(group);
    auto loaded = ecPublicKey(curve, encodedPoint(key));
    EXPECT_TRUE(loaded.ok());
    // Aggregate initialisation: the values must follow the member order, with r before s.
    return {key, *loaded, message, r, s, n};
  }

  // Wraps the two contents as they are, without making them minimal or checking their range, so a
  // malformed INTEGER reaches the verifier unchanged.
  Bytes signature(ByteView rContent, ByteView sContent) const {
    return tlv(0x30, concat({tlv(0x02, rContent), tlv(0x02, sContent)}));
  }
  // The hash has to match the SHA-256 digest that make signs with.
  bool verifies(ByteView signature) const {
    return verifySignature(ours, SignatureScheme::Ecdsa, Hash::SHA256, message, signature);
  }
};

// magnitude + n, as a minimal INTEGER content.
Bytes plus(ByteView a, ByteView b) {
  BIGNUM *x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr), *y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  // BN_add allows its result to be one of its operands, so x holds the sum. The caller gets
  // minimal INTEGER content, with a 00 pad if needed.
  BN_add(x, x, y);
  Bytes out = minimalInteger(bnBytes(x));
  BN_free(x);
  BN_free(y);
  return out;
}

TEST(Malformed, EcdsaSignaturesAreRefused) {
  for (auto [kind, curve, nid] : {std::tuple{f::KeyKind::EcP256, "P-256", NID_X9_62_prime256v1},
                                  std::tuple{f::KeyKind::EcP521, "P-521", NID_secp521r1}}) {
    SCOPED_TRACE(curve);
    EcdsaFixture fx = EcdsaFixture::make(kind, curve, nid, true);
    const Bytes& r = fx.r;
    const Bytes& s = fx.s;
    const Bytes good = fx.signature(r, s);
    // Our re-encoding is the signature as signed: the cases below differ from it only where named.
    ASSERT_TRUE(fx.verifies(good));
    // The rows that drop r's first byte depend on that byte being the pad; otherwise they would
    // remove part of the value instead.
    ASSERT_EQ(r.front(), 0) << "wanted an r with its top bit set";

    Bytes body = concat({tlv(0x02, r), tlv(0x02, s)});
    // 0x81 is wrong only for a body under 128 bytes. P-256 gives about 70, so this is a needless
    // long form; a P-521 body is normally longer and needs 0x81, so its row falls back to a
    // trailing byte.
    Bytes longFormLength = concat({Bytes{0x30, 0x81, static_cast<uint8_t>(body.size())}, body});
    // r takes 33 bytes on P-256 and 66 on P-521, both under 128, so the long form is non-minimal
    // on either curve.
    Bytes rLongForm = concat({Bytes{0x02, 0x81, static_cast<uint8_t>(r.size())}, r});
    // r and s must lie in 1..n-1. A value of n is zero modulo n, and r + n or s + n equals the
    // original modulo n, so a verifier that reduced first would accept the sums. The encoding rows
    // keep r and s intact where they can and alter the DER around them.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"r zero", fx.signature(Bytes{0}, s)},
        {"s zero", fx.signature(r, Bytes{0})},
        {"r = n", fx.signature(minimalInteger(fx.n), s)},
        {"s = n", fx.signature(r, minimalInteger(fx.n))},
        {"r + n", fx.signature(plus(r, fx.n), s)},
        {"s + n", fx.signature(r, plus(s, fx.n))},
        {"r with a needless 0x00", fx.signature(concat({Bytes{0}, r}), s)},
        {"s with a needless 0x00", fx.signature(r, concat({Bytes{0}, s}))},
        {"r read as negative (0x00 pad dropped)", fx.signature(ByteView(r).subspan(1), s)},
        {"byte after the sequence", concat({good, Bytes{0}})},
        {"byte inside the sequence after s", tlv(0x30, concat({body, Bytes{0}}))},
        {"long-form sequence length", body.size() < 0x80 ? longFormLength : concat({good, Bytes{0}})},
        {"long-form integer length", tlv(0x30, concat({rLongForm, tlv(0x02, s)}))},
        {"indefinite length", concat({Bytes{0x30, 0x80}, body, Bytes{0, 0}})},
        {"set instead of sequence", tlv(0x31, body)},
        {"s missing", tlv(0x30, tlv(0x02, r))},
        {"sequence cut short", Bytes(good.begin(), good.end() - 1)},
        {"empty", Bytes{}},
        {"raw r || s", concat({ByteView(r).subspan(1), s})},
    };
    for (const auto& [name, signature] : cases) EXPECT_FALSE(fx.verifies(signature)) << name;
  }
}

// Coordinates padded to the field size; p and the points come from libcrypto.
struct CurveCase {
  // name goes to ecPublicKey, kind to the factory, nid to libcrypto and group to KeyShare, so all
  // four must mean the same curve.
  const char* name;
  f::KeyKind kind;
  int nid;
  Group group;
};

TEST(Malformed, PointsOffTheCurveOrAtInfinityAreRefused) {
  for (const CurveCase& c : {CurveCase{"P-256", f::KeyKind::EcP256, NID_X9_62_prime256v1, Group::P256},
                             CurveCase{"P-384", f::KeyKind::EcP384, NID_secp384r1, Group::P384},
                             CurveCase{"P-521", f::KeyKind::EcP521, NID_secp521r1, Group::P521}}) {
    SCOPED_TRACE(c.name);
    Bytes good = encodedPoint(f::makeKey(c.kind));
    // After the prefix byte both coordinates have equal width: 65 bytes give 32, and P-521's 133
    // give 66.
    const size_t size = (good.size() - 1) / 2;
    ASSERT_TRUE(ecPublicKey(c.name, good).ok());
    KeyShare share = KeyShare::generate(c.group);
    // The same share meets the bad points below, so this shows that it works with a good one.
    ASSERT_TRUE(share.sharedSecret(good));

    EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
    BIGNUM* p = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr), 1);
    EC_GROUP_free(group);
    // Pads a magnitude on the left to the field width, after removing leading zeros and any sign
    // byte. Zero becomes all zero bytes. A value too wide for the field is returned at its own
    // length, which the y + p case tests for.
    auto padded = [&](ByteView magnitude) {
      Bytes m = minimalInteger(Bytes(magnitude.begin(), magnitude.end()));
      if (m.front() == 0) m.erase(m.begin());
      Bytes out(size > m.size() ? size - m.size() : 0, 0);
      out.insert(out.end(), m.begin(), m.end());
      return out;
    };
    Bytes x(good.begin() + 1, good.begin() + 1 + static_cast<long>(size)), y(good.begin() + 1 + static_cast<long>(size), good.end());
    Bytes pBytes = padded(bnBytes(p));
    BN_free(p);

    Bytes offCurve = good;
    // For one x only y and p - y are on the curve, so changing the low bit of y all but certainly
    // leaves it.
    offCurve.back() ^= 1;
    // The compressed and hybrid rows encode the very same valid point, with y's parity in the
    // prefix: an odd y gives 03 and 07. They are here because the module takes uncompressed points
    // only. x = p equals 0 modulo p but is outside the coordinate range.
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"y changed", offCurve},
        {"infinity, SEC 1 form", Bytes{0x00}},
        {"infinity as (0, 0)", concat({Bytes{0x04}, Bytes(2 * size, 0)})},
        {"x = p, y = 0", concat({Bytes{0x04}, pBytes, Bytes(size, 0)})},
        {"compressed", concat({Bytes{static_cast<uint8_t>(0x02 | (y.back() & 1))}, x})},
        {"hybrid", concat({Bytes{static_cast<uint8_t>(0x06 | (y.back() & 1))}, x, y})},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long", concat({good, Bytes{0}})},
        {"empty", Bytes{}},
    };
    // P-521's coordinates have room above p: the same point with p added
    // to a coordinate is equal modulo p, and must still be refused.
    Bytes yPlusP = padded(plus(y, pBytes));
    // On P-521 y + p stays below 2^522 and fits in 66 bytes (528 bits). On P-256 and P-384 p lies
    // just under the full width, so the sum nearly always needs an extra byte and the row is left
    // out.
    if (yPlusP.size() == size) cases.push_back({"y + p", concat({Bytes{0x04}, x, yPlusP})});
    for (const auto& [name, encoded] : cases) {
      // Points enter through two functions, key loading and key exchange, and both have to refuse
      // them.
      EXPECT_FALSE(ecPublicKey(c.name, encoded).ok()) << name;
      EXPECT_FALSE(share.sharedSecret(encoded)) << name;
    }
    // A good point of another curve.
    EXPECT_FALSE(share.sharedSecret(encodedPoint(f::makeKey(c.kind == f::KeyKind::EcP256 ? f::KeyKind::EcP384 : f::KeyKind::EcP256))));
  }
  // 49 bytes is 1 + 2 * 24, the right length for this curve, and the first byte is the
  // uncompressed prefix 04, so neither length nor prefix gives it away.
  EXPECT_FALSE(ecPublicKey("P-192", Bytes(49, 4)).ok());
}

TEST(Malformed, X25519LowOrderPointsAreRefused) {
  // The points of small order and their non-canonical encodings (u + p, and
  // with the top bit set, which RFC 7748 has ignored): each makes the result
  // all zeros.
  const std::vector<std::string> lowOrder = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  // X25519 clamps the private scalar to a multiple of 8, which sends these points to zero whatever
  // the key; new shares in each round check that the refusal does not hang on one key.
  for (int round = 0; round < 3; ++round) {
    KeyShare share = KeyShare::generate(Group::X25519);
    for (const std::string& u : lowOrder) EXPECT_FALSE(share.sharedSecret(hex(u))) << u;
    // An ordinary peer value still works on the same share after the refusals.
    EXPECT_TRUE(share.sharedSecret(KeyShare::generate(Group::X25519).publicKey()));
    // An X25519 public value is 32 bytes, so one byte less and one more must both fail.
    EXPECT_FALSE(share.sharedSecret(Bytes(31, 9)));
    EXPECT_FALSE(share.sharedSecret(Bytes(33, 9)));
  }
}

TEST(Malformed, RsaSignaturesOfTheWrongLengthAreRefused) {
  f::Key key = f::makeKey(f::KeyKind::Rsa, 1024);
  auto ours = rsaKeyOf(key);
  ASSERT_TRUE(ours.ok());
  // A signature whose first byte is zero: without it, the same number.
  Bytes message, signature;
  // PKCS#1 v1.5 signatures are deterministic, so a new one needs a new message; i in two bytes
  // makes each try distinct. At least one signature in about 256 starts with a zero byte, so 4096
  // tries almost certainly find one.
  for (uint32_t i = 0; i < 4096; ++i) {
    message = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    signature = f::sign(message, key, f::SignatureSpec::rsa(f::Digest::Sha256));
    if (signature.front() == 0) break;
  }
  ASSERT_EQ(signature.front(), 0);
  auto verifies = [&](ByteView sig) { return verifySignature(*ours, SignatureScheme::RsaPkcs1, Hash::SHA256, message, sig); };
  ASSERT_TRUE(verifies(signature));
  // Dropping the zero, or adding one below, leaves the integer unchanged, so the RSA arithmetic
  // would still succeed and only a length check can refuse it.
  EXPECT_FALSE(verifies(ByteView(signature).subspan(1))) << "one byte short";
  EXPECT_FALSE(verifies(concat({Bytes{0}, signature}))) << "one byte long";
  EXPECT_FALSE(verifies(ByteView(signature).first(signature.size() - 1))) << "last byte cut";
  EXPECT_FALSE(verifies(Bytes{})) << "empty";
}

TEST(Malformed, PssWithAnotherSaltLengthIsRefused) {
  f::Key key = f::makeKey(f::KeyKind::Rsa, 2048);
  auto ours = rsaKeyOf(key);
  ASSERT_TRUE(ours.ok());
  const Bytes message = {'t', 'b', 's'};
  // Each tuple holds the digest for the signer, the same hash for the verifier, and its output
  // size, which is the one salt length to be accepted.
  for (auto [digest, hash, length] : {std::tuple{f::Digest::Sha256, Hash::SHA256, 32}, std::tuple{f::Digest::Sha384, Hash::SHA384, 48},
                                      std::tuple{f::Digest::Sha512, Hash::SHA512, 64}}) {
    EXPECT_TRUE(verifySignature(*ours, SignatureScheme::RsaPss, hash, message,
                                f::sign(message, key, f::SignatureSpec::rsaPss(digest, length))));
    // These are well-formed PSS signatures that a verifier working out the salt length for itself
    // would accept. Even with SHA-512 a 2048-bit key has room for 256 - 64 - 2 = 190 salt bytes,
    // so 100 can be signed.
    for (int salt : {0, 20, length - 1, length + 1, 100}) {
      EXPECT_FALSE(verifySignature(*ours, SignatureScheme::RsaPss, hash, message,
                                   f::sign(message, key, f::SignatureSpec::rsaPss(digest, salt))))
          << length << " salt " << salt;
    }
  }
}

TEST(Malformed, KeysThatCannotBeBuiltAreRefused) {
  EXPECT_FALSE(rsaPublicKey(Bytes{}, Bytes{1, 0, 1}).ok());
  EXPECT_FALSE(rsaPublicKey(Bytes(256, 0xff), Bytes{}).ok());
  // An RSA modulus is a product of odd primes, so it cannot be even; apart from the last bit this
  // one has a normal size.
  Bytes even(256, 0xff);
  even.back() = 0xfe;
  EXPECT_FALSE(rsaPublicKey(even, Bytes{1, 0, 1}).ok());
  EXPECT_FALSE(rsaPublicKey(Bytes{0xff}, Bytes{3}).ok());  // far too small
  // Ed25519 public keys are 32 bytes; these fall one short and one over.
  EXPECT_FALSE(ed25519PublicKey(Bytes(31, 1)).ok());
  EXPECT_FALSE(ed25519PublicKey(Bytes(33, 1)).ok());
}

}  // namespace
}  // namespace chainpeek::crypto

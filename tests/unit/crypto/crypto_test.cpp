/*
 * Checks key derivation, ciphers and key exchange in three ways: against fixed expected outputs,
 * against libcrypto's own implementation, and by round trips between two ends. Where a function
 * can refuse its input, as when opening a sealed message or using a peer's public value, refusal
 * shows as an empty result, so the negative cases change one input at a time and expect nothing
 * back.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/key_exchange.h"

namespace chainpeek::crypto {
namespace {

Bytes hex(std::string_view s) {
  Bytes out;
  // Takes two digits per byte, so "0bff" gives 0x0b and 0xff. Writing i + 1 < size keeps the empty
  // string from wrapping an unsigned size() - 1.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hkdf, MatchesRfc5869FirstCase) {
  Bytes ikm(22, 0x0b);
  Bytes salt = hex("000102030405060708090a0b0c");
  Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // Salt comes before key material; both have the same type, so swapping them would compile and
  // only change the result.
  Bytes prk = hkdfExtract(Hash::SHA256, salt, ikm);
  EXPECT_EQ(prk, hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes need a second SHA-256 block of 32, of which 10 bytes are kept.
  EXPECT_EQ(hkdfExpand(Hash::SHA256, prk, info, 42),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// The PRF is checked against libcrypto's own TLS1-PRF, an independent
// implementation, for both hashes and for lengths that cut a block.
TEST(Tls12Prf, AgreesWithLibcryptoKdf) {
  Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  for (Hash h : {Hash::SHA256, Hash::SHA384}) {
    // For SHA-256's 32-byte blocks these are part of one, one and a half, and three plus 4 bytes;
    // for SHA-384's 48 they are part of one, exactly one, and two plus 4.
    for (size_t length : {12u, 48u, 100u}) {
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      std::string label = "test label";
      // libcrypto takes label and seed as one string, label first, where tls12Prf takes them
      // apart. The parameters only point at these buffers, which must therefore live until the
      // derivation is done.
      Bytes labelSeed(label.begin(), label.end());
      labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(h == Hash::SHA256 ? "SHA256" : "SHA384"), 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
          OSSL_PARAM_construct_end()};
      Bytes want(length);
      ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EVP_KDF_free(kdf);
      EXPECT_EQ(tls12Prf(h, secret, label, seed, length), want) << static_cast<int>(h) << " " << length;
    }
  }
}

TEST(Aead, SealsAndOpensAndRejectsTampering) {
  for (Cipher c : {Cipher::Aes128Gcm, Cipher::Aes256Gcm, Cipher::ChaCha20Poly1305}) {
    Bytes key(keyLength(c), 0x42), nonce(12, 0x07), aad = hex("17030300ff");
    Aead aead(c, key);
    Bytes msg = hex("68656c6c6f20776f726c64");
    Bytes sealed = aead.seal(nonce, aad, msg);
    ASSERT_EQ(sealed.size(), msg.size() + Aead::kTagSize);
    // Only the first 11 bytes, the message's length, are compared; with the tag included the sizes
    // alone would make the two differ.
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 11), msg);
    auto opened = aead.open(nonce, aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, msg);
    // Each input takes part in authentication.
    Bytes badCipher = sealed;
    badCipher[0] ^= 1;
    EXPECT_FALSE(aead.open(nonce, aad, badCipher));
    Bytes badAad = aad;
    badAad[4] ^= 1;
    EXPECT_FALSE(aead.open(nonce, badAad, sealed));
    Bytes badNonce = nonce;
    badNonce[11] ^= 1;
    EXPECT_FALSE(aead.open(badNonce, aad, sealed));
    // Fifteen bytes cannot even hold the 16-byte tag.
    EXPECT_FALSE(aead.open(nonce, aad, ByteView(sealed).first(15)));
  }
}

TEST(Cbc, RoundTripsWithoutPadding) {
  for (Cipher c : {Cipher::Aes128Cbc, Cipher::Aes256Cbc, Cipher::DesEde3Cbc}) {
    Bytes key(keyLength(c), 0x11);
    CbcCipher enc(c, key, true), dec(c, key, false);
    Bytes iv(enc.blockSize(), 0x22);
    // Without padding the input must be whole blocks: three are 48 bytes for AES and 24 for triple
    // DES, and the output is just as long.
    Bytes data(enc.blockSize() * 3, 0x33);
    Bytes ct = enc.process(iv, data);
    ASSERT_EQ(ct.size(), data.size());
    EXPECT_NE(ct, data);
    EXPECT_EQ(dec.process(iv, ct), data);
    // A second record with another IV does not inherit the first's chaining state.
    Bytes iv2(enc.blockSize(), 0x23);
    EXPECT_EQ(dec.process(iv2, enc.process(iv2, data)), data);
  }
}

TEST(KeyShare, BothSidesAgreeOnEveryGroup) {
  for (Group g : {Group::X25519, Group::P256, Group::P384, Group::P521}) {
    KeyShare a = KeyShare::generate(g), b = KeyShare::generate(g);
    auto ab = a.sharedSecret(b.publicKey());
    auto ba = b.sharedSecret(a.publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    EXPECT_NE(a.publicKey(), b.publicKey());
  }
}

TEST(KeyShare, RejectsInvalidPeerValues) {
  KeyShare x = KeyShare::generate(Group::X25519);
  EXPECT_FALSE(x.sharedSecret(Bytes(32, 0)));  // small-order point: all-zero secret
  EXPECT_FALSE(x.sharedSecret(Bytes(31, 9)));
  KeyShare p = KeyShare::generate(Group::P256);
  Bytes offCurve = p.publicKey();
  // An uncompressed P-256 point is a format byte and two 32-byte coordinates, so index 64 is the
  // last byte of y. Changing it leaves a y that does not fit x.
  offCurve[64] ^= 1;
  EXPECT_FALSE(p.sharedSecret(offCurve));
  Bytes compressed(33, 0x02);
  EXPECT_FALSE(p.sharedSecret(compressed));
  // A valid point, but of another curve and longer: 97 bytes instead of 65.
  EXPECT_FALSE(p.sharedSecret(KeyShare::generate(Group::P384).publicKey()));
}

}  // namespace
}  // namespace chainpeek::crypto

// Every primitive against libcrypto, an independent implementation, on
// random inputs: a wrong byte order, a dropped leading zero or a mixed-up
// hash shows up as a difference.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/key_exchange.h"
#include "crypto/signature.h"
#include "support/cert_factory.h"
#include "unit/crypto/libcrypto_keys.h"

namespace chainpeek::crypto {
namespace {

namespace f = chainpeek::testing;

// Checks the module's hashes, HMAC, HKDF, ciphers, key exchange, signature verification and RSA
// encryption against libcrypto on freshly drawn inputs. A test walks a table of algorithms and
// lengths, gets the expected bytes from a small evp helper and compares them with ours; for
// ciphers and key exchange each side also consumes what the other produced. The switch helpers map
// our enums to libcrypto's objects, so a new enum value needs a case there as well as an entry in
// the test's list. The owning pointer aliases built on this deleter release libcrypto objects even
// when an ASSERT leaves a test early.
template <class T, void (*Free)(T*)>
struct Deleter {
  // The free function is a template argument rather than a stored pointer, so the deleter has no
  // state and unique_ptr can create it by itself. unique_ptr does not call it for a null pointer.
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Returns n random bytes. A length of 0 skips RAND_bytes, because data() of an empty vector may be
// null.
Bytes randomOf(size_t n) {
  Bytes out(n);
  if (n > 0) {
    // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function returning
    // Bytes cannot do.
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  }
  return out;
}

// The returned objects are static inside libcrypto and must not be freed. Null comes back only for
// a value outside the listed enumerators.
const EVP_MD* md(Hash h) {
  switch (h) {
    case Hash::MD5: return EVP_md5();
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
  }
  return nullptr;
}

// The name belongs to the EVP_MD and needs no release. Besides labelling failures it selects the
// digest in the HKDF test, so it has to be a name libcrypto itself accepts.
const char* nameOf(Hash h) { return EVP_MD_get0_name(md(h)); }

const std::vector<Hash> kHashes = {Hash::MD5, Hash::SHA1, Hash::SHA256, Hash::SHA384, Hash::SHA512};
// Around the 64- and 128-byte block boundaries, and a long input.
const std::vector<size_t> kLengths = {0, 1, 55, 56, 64, 111, 112, 128, 129, 1000, 4099};

TEST(Differential, DigestsMatch) {
  for (Hash h : kHashes) {
    // 55 and 56 sit on either side of a padding step: a 64-byte-block hash appends one byte and an
    // 8-byte length, so 55 + 1 + 8 fills one block exactly and 56 needs a second. With 128-byte
    // blocks and a 16-byte length the same step lies between 111 and 112.
    for (size_t n : kLengths) {
      Bytes data = randomOf(n);
      // Sized by libcrypto's digest length, so the comparison below also fails when our output is
      // too long or too short.
      Bytes want(EVP_MD_get_size(md(h)));
      unsigned len = 0;
      ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &len, md(h), nullptr), 1);
      EXPECT_EQ(hash(h, data), want) << nameOf(h) << " " << n;
      EXPECT_EQ(digestSize(h), want.size());
    }
  }
}

TEST(Differential, HmacMatches) {
  // HMAC initialisation in libcrypto can read a null key as "keep the previous key", and an empty
  // vector may hand out null. The zero-length key therefore gets a real address; its length stays
  // 0, so this byte does not enter the result.
  static const uint8_t kEmpty[1] = {0};
  for (Hash h : kHashes) {
    // Keys shorter than, equal to and longer than the block (hashed first).
    for (size_t keyLen : {0u, 20u, 64u, 128u, 129u, 300u}) {
      // The data grows with the key: key lengths 0, 20, 64, 128, 129 and 300 give 7, 67, 199, 391,
      // 394 and 907 bytes, so the message is never empty and spans from one to many blocks.
      Bytes key = randomOf(keyLen), data = randomOf(keyLen * 3 + 7);
      Bytes want(EVP_MAX_MD_SIZE);
      unsigned len = 0;
      ASSERT_NE(HMAC(md(h), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                     want.data(), &len),
                nullptr);
      // HMAC wrote len bytes into a buffer sized for the largest digest; without the trim the
      // trailing zeros would make shorter MACs differ.
      want.resize(len);
      EXPECT_EQ(hmac(h, key, data), want) << nameOf(h) << " key " << keyLen;
    }
  }
}

TEST(Differential, HkdfMatches) {
  for (Hash h : {Hash::SHA256, Hash::SHA384}) {
    // 80 bytes is longer than SHA-256's 64-byte block but shorter than SHA-384's 128, so the same
    // salt is hashed first under one hash and used directly as the HMAC key under the other.
    for (size_t saltLen : {0u, 13u, 80u}) {
      // 32 and 48 are exactly one output block of SHA-256 and SHA-384, and 49 forces a further
      // one. 200 takes seven SHA-256 blocks or five SHA-384 blocks, which exercises the chaining
      // and the counter byte.
      for (size_t length : {1u, 32u, 48u, 49u, 200u}) {
        Bytes salt = randomOf(saltLen), ikm = randomOf(41), info = randomOf(10);
        // libcrypto's HKDF takes an absent salt as the zero string, as RFC 5869 does.
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        // The context holds its own reference to kdf, so both objects have to be freed.
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        // These entries point into ikm, info and salt instead of copying them, so the vectors must
        // stay alive and unresized until the derive call. Length 0 for the digest name makes
        // libcrypto measure the string itself.
        std::vector<OSSL_PARAM> params = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(nameOf(h)), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size())};
        if (!salt.empty()) params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
        // libcrypto reads the array up to this marker, so it has to follow the optional salt.
        params.push_back(OSSL_PARAM_construct_end());
        Bytes want(length);
        ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params.data()), 1);
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
        // libcrypto runs extract and expand in one call, while ours are two functions; a mismatch
        // can come from either half.
        EXPECT_EQ(hkdfExpand(h, hkdfExtract(h, salt, ikm), info, length), want)
            << nameOf(h) << " salt " << saltLen << " length " << length;
      }
    }
  }
}

// Serves both the AEAD and the CBC helpers. The returned ciphers are static objects, and null
// means a value outside the enumerators above.
const EVP_CIPHER* evpCipher(Cipher c) {
  switch (c) {
    case Cipher::Aes128Gcm: return EVP_aes_128_gcm();
    case Cipher::Aes256Gcm: return EVP_aes_256_gcm();
    case Cipher::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    case Cipher::Aes128Cbc: return EVP_aes_128_cbc();
    case Cipher::Aes256Cbc: return EVP_aes_256_cbc();
    case Cipher::DesEde3Cbc: return EVP_des_ede3_cbc();
  }
  return nullptr;
}

// Encrypts with libcrypto and returns the ciphertext followed by the 16-byte tag, the layout that
// Aead::seal is compared with byte for byte.
Bytes evpSeal(Cipher c, ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), evpCipher(c), key.data(), nonce.data(), nullptr), 1);
  int len = 0;
  // A null output buffer marks the input as additional data. It has to go in before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  Bytes out(plain.size() + 16);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  // For these ciphers the final step writes no ciphertext but completes the tag, so the tag can be
  // fetched only afterwards. The offset is computed from the old len before the call overwrites
  // it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  return out;
}

// Counterpart of evpSeal: splits off the last 16 bytes as the tag and returns nullopt when it does
// not match. The input must hold at least 16 bytes, or the subtraction below would wrap around.
std::optional<Bytes> evpOpen(Cipher c, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_DecryptInit_ex2(ctx.get(), evpCipher(c), key.data(), nonce.data(), nullptr), 1);
  int len = 0;
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  size_t n = sealed.size() - 16;
  // The spare 16 bytes keep the buffer non-empty for a zero-length record; a null output pointer
  // would turn the ciphertext into additional data.
  Bytes out(n + 16);
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)), 1);
  Bytes tag(sealed.begin() + static_cast<long>(n), sealed.end());
  // The expected tag has to be in place before the final call, which does the comparison. It is a
  // copy because the control function takes a non-const pointer.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) return std::nullopt;
  out.resize(n);
  return out;
}

TEST(Differential, AeadSealsAndOpensBothWays) {
  for (Cipher c : {Cipher::Aes128Gcm, Cipher::Aes256Gcm, Cipher::ChaCha20Poly1305}) {
    Bytes key = randomOf(keyLength(c));
    Aead aead(c, key);
    // One context serves every record, as on a connection.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 16384u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c)) + " length " + std::to_string(n));
      // A new nonce for each record, since the key stays the same. The lengths 15, 16 and 17
      // straddle a 16-byte AES block.
      Bytes nonce = randomOf(Aead::kNonceSize), aad = randomOf(13), plain = randomOf(n);
      Bytes ours = aead.seal(nonce, aad, plain);
      // Sealing is deterministic for a given key, nonce and additional data, so whole outputs can
      // be compared.
      EXPECT_EQ(ours, evpSeal(c, key, nonce, aad, plain));
      auto byLibcrypto = evpOpen(c, key, nonce, aad, ours);
      ASSERT_TRUE(byLibcrypto);
      EXPECT_EQ(*byLibcrypto, plain);
      auto byUs = aead.open(nonce, aad, evpSeal(c, key, nonce, aad, plain));
      ASSERT_TRUE(byUs);
      EXPECT_EQ(*byUs, plain);
      // Any byte of ciphertext or tag, the nonce and the additional data count.
      for (size_t at : {size_t{0}, ours.size() / 2, ours.size() - 1}) {
        // Of a 1000-byte record, 1016 bytes sealed, bytes 0 and 508 are ciphertext and byte 1015
        // is tag. An empty record is tag alone, so positions 0, 8 and 15 all hit the tag.
        Bytes tampered = ours;
        tampered[at] ^= 0x01;
        EXPECT_FALSE(aead.open(nonce, aad, tampered)) << "byte " << at;
      }
      Bytes otherAad = aad;
      otherAad[4] ^= 0x80;
      EXPECT_FALSE(aead.open(nonce, otherAad, ours));
      Bytes otherNonce = nonce;
      otherNonce[0] ^= 0x80;
      // The next length reuses this Aead after the refused opens, so state left behind by a
      // failure would show up there.
      EXPECT_FALSE(aead.open(otherNonce, aad, ours));
    }
  }
}

// Runs CBC in either direction without padding, so data must be whole blocks and the result has
// the same length.
Bytes evpCbc(Cipher c, ByteView key, ByteView iv, ByteView data, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), evpCipher(c), key.data(), iv.data(), encrypt ? 1 : 0, nullptr), 1);
  // With padding on, encrypting 16 bytes with AES would return 32, and decrypting would try to
  // strip padding that is not there.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 16);
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())), 1);
  // Without padding this adds no bytes, and it fails if part of a block is left over, so the check
  // also confirms that the input was whole blocks.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin), 1);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

TEST(Differential, CbcMatchesBothWays) {
  for (Cipher c : {Cipher::Aes128Cbc, Cipher::Aes256Cbc, Cipher::DesEde3Cbc}) {
    Bytes key = randomOf(keyLength(c));
    // The direction is fixed at construction, hence two objects. Each is reused with a new IV per
    // call, so an implementation that carried the last block over from the previous call would
    // differ.
    CbcCipher enc(c, key, true), dec(c, key, false);
    for (size_t blocks : {1u, 2u, 7u, 100u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c)) + " blocks " + std::to_string(blocks));
      Bytes iv = randomOf(enc.blockSize()), data = randomOf(blocks * enc.blockSize());
      Bytes ct = enc.process(iv, data);
      EXPECT_EQ(ct, evpCbc(c, key, iv, data, true));
      EXPECT_EQ(dec.process(iv, ct), data);
      EXPECT_EQ(evpCbc(c, key, iv, ct, false), data);
    }
  }
}

// ---------------------------------------------------------------- key exchange

PKey evpKeygen(Group g) {
  // Key generation gives null on failure, which the caller's ASSERT on the pointer catches.
  switch (g) {
    case Group::X25519: return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    case Group::P256: return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case Group::P384: return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case Group::P521: return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  }
  return nullptr;
}

// The group serves only to choose the export: raw bytes for X25519, an encoded point otherwise.
// ourKey relies on this and passes a group that merely picks the form.
Bytes evpPublic(EVP_PKEY* key, Group g) {
  // Room for the largest value exported here, an uncompressed P-521 point of 1 + 2 * 66 = 133
  // bytes.
  Bytes out(200);
  size_t len = out.size();
  if (g == Group::X25519)
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &len), 1);
  else
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len), 1);
  out.resize(len);
  return out;
}

// Turns our public bytes into a libcrypto key. X25519 needs no parameters and ignores `like`; an
// EC peer takes its curve from it.
PKey evpPeer(EVP_PKEY* like, Group g, ByteView pub) {
  if (g == Group::X25519) return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  PKey peer(EVP_PKEY_new());
  // The curve has to be set before the point, which cannot be decoded without it.
  EXPECT_EQ(EVP_PKEY_copy_parameters(peer.get(), like), 1);
  EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(peer.get(), pub.data(), pub.size()), 1);
  return peer;
}

// Derives in two calls: the first, with a null buffer, reports the size, and the second writes the
// secret and sets its actual length.
Bytes evpDerive(EVP_PKEY* mine, EVP_PKEY* peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 1);
  out.resize(len);
  return out;
}

// The EC secret is an x coordinate at full field width. P-521 has one bit in its top byte (521 =
// 65 * 8 + 1), so about half of its secrets start with 0x00 and repeated rounds soon expose a
// dropped leading zero.
TEST(Differential, KeyExchangeAgreesBothWays) {
  for (Group g : {Group::X25519, Group::P256, Group::P384, Group::P521}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(static_cast<int>(g));
      KeyShare ours = KeyShare::generate(g);
      PKey theirs = evpKeygen(g);
      ASSERT_TRUE(theirs);
      // Their secret from our public value, ours from theirs.
      Bytes theirSecret = evpDerive(theirs.get(), evpPeer(theirs.get(), g, ours.publicKey()).get());
      auto ourSecret = ours.sharedSecret(evpPublic(theirs.get(), g));
      ASSERT_TRUE(ourSecret);
      EXPECT_EQ(*ourSecret, theirSecret);
    }
  }
}

// ---------------------------------------------------------------- public keys

const char* curveOf(f::KeyKind k) {
  switch (k) {
    case f::KeyKind::EcP224: return "P-224";
    case f::KeyKind::EcP256: return "P-256";
    case f::KeyKind::EcP384: return "P-384";
    // Catches every other kind too, so ourKey has to sort out RSA and Ed25519 before asking for a
    // curve.
    default: return "P-521";
  }
}

Result<PublicKey> ourKey(const f::Key& key) {
  if (key.kind == f::KeyKind::Rsa) return testing::rsaKeyOf(key);
  // The group here only selects the raw-key getter, which serves Ed25519 as well.
  if (key.kind == f::KeyKind::Ed25519) return ed25519PublicKey(evpPublic(key.get(), Group::X25519));
  // P256 stands for "encoded point" whatever the curve; the curve itself comes from curveOf.
  return ecPublicKey(curveOf(key.kind), evpPublic(key.get(), Group::P256));
}

// spec tells the factory how to sign, scheme and hash tell our verifier what to expect, so the
// columns of a row must agree. bits matters for RSA and is 0 elsewhere.
struct SignatureCase {
  const char* name;
  f::KeyKind kind;
  int bits;
  f::SignatureSpec spec;
  SignatureScheme scheme;
  Hash hash;
};

const std::vector<SignatureCase>& signatureCases() {
  using K = f::KeyKind;
  using D = f::Digest;
  using S = SignatureScheme;
  using Sp = f::SignatureSpec;
  // The ECDSA rows mix sizes on purpose: SHA-512 with P-256 and SHA-256 with P-224 are longer than
  // the group order and must be cut to its leftmost bits, while SHA-256 with P-384 is shorter and
  // is used whole.
  static const std::vector<SignatureCase> cases = {
      {"RSA-2048 PKCS#1 SHA-1", K::Rsa, 2048, Sp::rsa(D::Sha1), S::RsaPkcs1, Hash::SHA1},
      {"RSA-2048 PKCS#1 SHA-256", K::Rsa, 2048, Sp::rsa(D::Sha256), S::RsaPkcs1, Hash::SHA256},
      {"RSA-2048 PKCS#1 SHA-384", K::Rsa, 2048, Sp::rsa(D::Sha384), S::RsaPkcs1, Hash::SHA384},
      {"RSA-2048 PKCS#1 SHA-512", K::Rsa, 2048, Sp::rsa(D::Sha512), S::RsaPkcs1, Hash::SHA512},
      {"RSA-3072 PKCS#1 SHA-384", K::Rsa, 3072, Sp::rsa(D::Sha384), S::RsaPkcs1, Hash::SHA384},
      {"RSA-2048 PSS SHA-256", K::Rsa, 2048, Sp::rsaPss(D::Sha256), S::RsaPss, Hash::SHA256},
      {"RSA-2048 PSS SHA-384", K::Rsa, 2048, Sp::rsaPss(D::Sha384), S::RsaPss, Hash::SHA384},
      {"RSA-2048 PSS SHA-512", K::Rsa, 2048, Sp::rsaPss(D::Sha512), S::RsaPss, Hash::SHA512},
      {"P-224 SHA-256", K::EcP224, 0, Sp::ecdsa(D::Sha256), S::Ecdsa, Hash::SHA256},
      {"P-256 SHA-256", K::EcP256, 0, Sp::ecdsa(D::Sha256), S::Ecdsa, Hash::SHA256},
      {"P-256 SHA-512", K::EcP256, 0, Sp::ecdsa(D::Sha512), S::Ecdsa, Hash::SHA512},
      {"P-384 SHA-384", K::EcP384, 0, Sp::ecdsa(D::Sha384), S::Ecdsa, Hash::SHA384},
      {"P-384 SHA-256", K::EcP384, 0, Sp::ecdsa(D::Sha256), S::Ecdsa, Hash::SHA256},
      {"P-521 SHA-512", K::EcP521, 0, Sp::ecdsa(D::Sha512), S::Ecdsa, Hash::SHA512},
      {"Ed25519", K::Ed25519, 0, Sp::ed25519(), S::Ed25519, Hash::SHA512},
  };
  return cases;
}

TEST(Differential, SignaturesOfEveryKeyTypeVerify) {
  for (const SignatureCase& c : signatureCases()) {
    SCOPED_TRACE(c.name);
    f::Key key = f::makeKey(c.kind, c.bits);
    auto loaded = ourKey(key);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    for (size_t n : {0u, 1u, 100u, 3000u}) {
      Bytes message = randomOf(n);
      Bytes signature = f::sign(message, key, c.spec);
      EXPECT_TRUE(verifySignature(*loaded, c.scheme, c.hash, message, signature)) << n;
      // An appended zero byte also changes the empty message, which has no byte to flip.
      Bytes otherMessage = message;
      otherMessage.push_back(0);
      EXPECT_FALSE(verifySignature(*loaded, c.scheme, c.hash, otherMessage, signature));
      for (size_t at : {size_t{0}, signature.size() / 2, signature.size() - 1}) {
        Bytes tampered = signature;
        // In a DER-encoded ECDSA signature byte 0 is the sequence tag, so the flip makes 0x30 into
        // 0x34 and breaks the structure; the last byte changes the value of s.
        tampered[at] ^= 0x04;
        EXPECT_FALSE(verifySignature(*loaded, c.scheme, c.hash, message, tampered)) << "byte " << at;
      }
      // The same key with another hash, or another scheme of its kind.
      Hash otherHash = c.hash == Hash::SHA256 ? Hash::SHA384 : Hash::SHA256;
      // Ed25519 is excluded because its hash is fixed by the scheme, so another hash argument
      // describes no different signature.
      if (c.scheme != SignatureScheme::Ed25519) {
        EXPECT_FALSE(verifySignature(*loaded, c.scheme, otherHash, message, signature));
      }
      if (c.scheme == SignatureScheme::RsaPkcs1) {
        EXPECT_FALSE(verifySignature(*loaded, SignatureScheme::RsaPss, c.hash, message, signature));
      }
      if (c.scheme == SignatureScheme::RsaPss) {
        EXPECT_FALSE(verifySignature(*loaded, SignatureScheme::RsaPkcs1, c.hash, message, signature));
      }
    }
  }
}

TEST(Differential, RsaEncryptionDecryptsWithTheLibcryptoPrivateKey) {
  for (int bits : {1024, 2048, 3072}) {
    SCOPED_TRACE(bits);
    f::Key key = f::makeKey(f::KeyKind::Rsa, bits);
    auto loaded = ourKey(key);
    ASSERT_TRUE(loaded.ok());
    // PKCS#1 v1.5 padding takes at least 11 bytes, so even the 1024-bit key, with 128 bytes, has
    // room for these 48.
    Bytes message = randomOf(48);
    auto sealed = rsaEncryptPkcs1(*loaded, message);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    // The output fills the modulus size, 128, 256 or 384 bytes, also when the number it encodes
    // starts with zero bytes.
    EXPECT_EQ(sealed->size(), static_cast<size_t>(bits / 8));
    PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes plain(sealed->size());
    // Goes in as the buffer's capacity and comes back as the message length, hence the resize
    // after decryption.
    size_t len = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, sealed->data(), sealed->size()), 1);
    plain.resize(len);
    EXPECT_EQ(plain, message);
    // Fresh random padding every time.
    EXPECT_NE(*rsaEncryptPkcs1(*loaded, message), *sealed);
  }
  auto ec = ourKey(f::makeKey(f::KeyKind::EcP256));
  ASSERT_TRUE(ec.ok());
  // The message is as long as the one accepted above, so the refusal is owed to the key's type.
  EXPECT_FALSE(rsaEncryptPkcs1(*ec, Bytes(48, 1)).ok());
}

}  // namespace
}  // namespace chainpeek::crypto

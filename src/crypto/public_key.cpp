// Public keys, the signature checks made with them and RSA encryption: the
// one place that knows how a loaded key is held.
#include "crypto/public_key.h"

#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>
#include <nettle/rsa.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/key_exchange.h"
#include "crypto/nettle_handles.h"
#include "crypto/signature.h"

namespace chainpeek::crypto {

using detail::EcPoint;
using detail::Mpz;

struct PublicKey::Impl {
  explicit Impl(Kind k) : kind(k) {}
  virtual ~Impl() = default;
  virtual bool verify(SignatureScheme scheme, Hash hash, ByteView message, ByteView signature) const = 0;
  const Kind kind;
};

PublicKey::Kind PublicKey::kind() const { return impl_->kind; }

namespace {

Error malformedKey() { return Error("crypto: malformed public key"); }

// The DER DigestInfo prefix for each hash: PKCS#1 v1.5 signs prefix || digest.
// Nettle 3.8 has helpers for some hashes but not SHA-384, so every hash takes
// this one path.
ByteView digestInfoPrefix(Hash h) {
  static constexpr uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static constexpr uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static constexpr uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static constexpr uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static constexpr uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (h) {
    case Hash::MD5: return kMd5;
    case Hash::SHA1: return kSha1;
    case Hash::SHA256: return kSha256;
    case Hash::SHA384: return kSha384;
    case Hash::SHA512: return kSha512;
  }
  return {};
}

class RsaKey final : public PublicKey::Impl {
 public:
  RsaKey() : Impl(PublicKey::Kind::Rsa) { rsa_public_key_init(&key_); }
  ~RsaKey() override { rsa_public_key_clear(&key_); }
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  bool load(ByteView modulus, ByteView exponent) {
    nettle_mpz_set_str_256_u(key_.n, modulus.size(), modulus.data());
    nettle_mpz_set_str_256_u(key_.e, exponent.size(), exponent.data());
    return rsa_public_key_prepare(&key_) == 1;
  }

  bool verify(SignatureScheme scheme, Hash hash, ByteView message, ByteView signature) const override {
    // The signature is an octet string exactly as long as the modulus; the
    // library takes a number, which would let a shorter or zero-padded
    // longer string through.
    if (signature.size() != key_.size) return false;
    Mpz s(signature);
    Bytes digest = crypto::hash(hash, message);
    if (scheme == SignatureScheme::RsaPkcs1) {
      Bytes info(digestInfoPrefix(hash).begin(), digestInfoPrefix(hash).end());
      info.insert(info.end(), digest.begin(), digest.end());
      return rsa_pkcs1_verify(&key_, info.size(), info.data(), s.get()) == 1;
    }
    if (scheme != SignatureScheme::RsaPss) return false;
    const size_t salt = digest.size();
    switch (hash) {
      case Hash::SHA256: return rsa_pss_sha256_verify_digest(&key_, salt, digest.data(), s.get()) == 1;
      case Hash::SHA384: return rsa_pss_sha384_verify_digest(&key_, salt, digest.data(), s.get()) == 1;
      case Hash::SHA512: return rsa_pss_sha512_verify_digest(&key_, salt, digest.data(), s.get()) == 1;
      default: return false;
    }
  }

  // RSAES-PKCS1-v1_5 (RFC 8017 section 7.2.1). The padded block holds the
  // message, a secret, so it is built here, where it is wiped after use,
  // rather than in the library's buffers, which are freed as they are.
  Result<Bytes> encrypt(ByteView message) const {
    const size_t k = key_.size;
    if (message.size() + 11 > k) return Error("crypto: RSA encryption failed");
    // 0x00 0x02, at least eight random non-zero bytes, 0x00, the message.
    Bytes block(k);
    block[1] = 0x02;
    const std::span<uint8_t> padding(block.data() + 2, k - 3 - message.size());
    randomBytes(padding);
    for (uint8_t& b : padding)
      while (b == 0) randomBytes({&b, 1});
    std::copy(message.begin(), message.end(), block.data() + (k - message.size()));
    Mpz m(block);
    wipe(block);
    Mpz c;
    mpz_powm(c.get(), m.get(), key_.e, key_.n);
    return c.bytes(k);
  }

 private:
  rsa_public_key key_;
};

// A DER INTEGER of an ECDSA-Sig-Value: short-form length (the largest, for
// P-521, is 67 bytes), minimal, non-negative, at most maxBytes of magnitude.
bool derPositiveInteger(Reader& in, size_t maxBytes, ByteView& magnitude) {
  uint8_t tag = 0, len = 0;
  ByteView body;
  if (!in.u8(tag) || tag != 0x02 || !in.u8(len) || len >= 0x80 || len == 0 || !in.take(len, body)) return false;
  if (body[0] & 0x80) return false;                                    // negative
  if (body[0] == 0 && body.size() > 1 && !(body[1] & 0x80)) return false;  // leading zero not needed
  if (body[0] == 0) body = body.subspan(1);
  if (body.size() > maxBytes) return false;
  magnitude = body;
  return true;
}

// Ecdsa-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }, nothing before or
// after it and nothing else inside.
bool parseEcdsaSignature(ByteView der, size_t maxBytes, ByteView& r, ByteView& s) {
  ByteView body;
  const bool framed = readAll(der, [&](Reader& in) {
    uint8_t tag = 0, len = 0;
    if (!in.u8(tag) || tag != 0x30 || !in.u8(len)) return false;
    size_t length = len;
    if (len == 0x81) {
      if (!in.u8(len) || len < 0x80) return false;  // long form only where short cannot say it
      length = len;
    } else if (len >= 0x80) {
      return false;  // indefinite, or longer than any signature here
    }
    return in.take(length, body);
  });
  return framed && readAll(body, [&](Reader& in) {
    return derPositiveInteger(in, maxBytes, r) && derPositiveInteger(in, maxBytes, s);
  });
}

class EcKey final : public PublicKey::Impl {
 public:
  explicit EcKey(const ecc_curve* curve) : Impl(PublicKey::Kind::Ec), curve_(curve), point_(curve) {}

  bool load(ByteView encoded) { return detail::decodePoint(encoded, point_, curve_); }

  bool verify(SignatureScheme scheme, Hash hash, ByteView message, ByteView signature) const override {
    if (scheme != SignatureScheme::Ecdsa) return false;
    ByteView r, s;
    // Nettle also refuses r or s outside 1..n-1; the size bound here keeps a
    // huge integer from reaching it.
    if (!parseEcdsaSignature(signature, detail::coordinateSize(curve_), r, s)) return false;
    detail::DsaSignature sig(r, s);
    Bytes digest = crypto::hash(hash, message);
    return ecdsa_verify(point_.get(), digest.size(), digest.data(), sig.get()) == 1;
  }

 private:
  const ecc_curve* curve_;
  EcPoint point_;
};

class Ed25519Key final : public PublicKey::Impl {
 public:
  explicit Ed25519Key(ByteView key) : Impl(PublicKey::Kind::Ed25519) { std::memcpy(key_, key.data(), sizeof key_); }

  bool verify(SignatureScheme scheme, Hash, ByteView message, ByteView signature) const override {
    if (scheme != SignatureScheme::Ed25519 || signature.size() != ED25519_SIGNATURE_SIZE) return false;
    return ed25519_sha512_verify(key_, message.size(), message.data(), signature.data()) == 1;
  }

 private:
  uint8_t key_[ED25519_KEY_SIZE];
};

const ecc_curve* curveByName(std::string_view name) {
  if (name == "P-224") return nettle_get_secp_224r1();
  if (name == "P-256") return nettle_get_secp_256r1();
  if (name == "P-384") return nettle_get_secp_384r1();
  if (name == "P-521") return nettle_get_secp_521r1();
  return nullptr;
}

}  // namespace

RsaExponentFault rsaExponentFault(ByteView exponent) {
  size_t first = 0;
  while (first < exponent.size() && exponent[first] == 0) ++first;
  const ByteView e = exponent.subspan(first);
  if (e.empty() || (e.size() == 1 && e[0] < 3)) return RsaExponentFault::BelowThree;
  const size_t bits = (e.size() - 1) * 8 + static_cast<size_t>(std::bit_width(unsigned{e[0]}));
  if (bits > static_cast<size_t>(kMaxRsaExponentBits)) return RsaExponentFault::TooLong;
  if ((e.back() & 1) == 0) return RsaExponentFault::Even;
  return RsaExponentFault::None;
}

Result<PublicKey> rsaPublicKey(ByteView modulus, ByteView exponent) {
  if (modulus.empty() || rsaExponentFault(exponent) != RsaExponentFault::None) return malformedKey();
  auto key = std::make_shared<RsaKey>();
  if (!key->load(modulus, exponent)) return malformedKey();
  return PublicKey(std::move(key));
}

Result<PublicKey> ecPublicKey(const char* curve, ByteView encodedPoint) {
  const ecc_curve* c = curveByName(curve);
  if (c == nullptr) return malformedKey();
  auto key = std::make_shared<EcKey>(c);
  if (!key->load(encodedPoint)) return malformedKey();
  return PublicKey(std::move(key));
}

Result<PublicKey> ed25519PublicKey(ByteView key) {
  if (key.size() != ED25519_KEY_SIZE) return malformedKey();
  return PublicKey(std::make_shared<Ed25519Key>(key));
}

bool verifySignature(const PublicKey& key, SignatureScheme scheme, Hash hash, ByteView message,
                     ByteView signature) {
  return key.impl().verify(scheme, hash, message, signature);
}

Result<Bytes> rsaEncryptPkcs1(const PublicKey& key, ByteView message) {
  if (key.kind() != PublicKey::Kind::Rsa) return Error("crypto: RSA encryption unavailable for this key");
  return static_cast<const RsaKey&>(key.impl()).encrypt(message);
}

}  // namespace chainpeek::crypto

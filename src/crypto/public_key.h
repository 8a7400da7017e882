// Public keys as values, built from the parts a certificate parser has
// already taken apart; the crypto library's own key decoders are never used.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::crypto {

class PublicKey {
 public:
  enum class Kind { Rsa, Ec, Ed25519 };
  struct Impl;

  Kind kind() const;

  // Copies share the loaded key.
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Every check made with an RSA key is one modular exponentiation by its
// public exponent, so the exponent's length is the check's cost: a peer that
// may choose it can make one signature check take minutes. Real keys use 3,
// 17, 65537 and at most 2^32 + 1; 33 bits admits all of them and keeps a
// check at the largest modulus a server may send (8192 bits) near a
// millisecond. An even exponent, or 1, makes no working key (with 1 any
// number is its own signature), so neither is accepted either.
inline constexpr int kMaxRsaExponentBits = 33;
enum class RsaExponentFault { None, Even, BelowThree, TooLong };
// exponent: big-endian magnitude (leading zero octets allowed).
RsaExponentFault rsaExponentFault(ByteView exponent);

// modulus and exponent: big-endian magnitudes. An even or tiny modulus, and
// an exponent with a fault, are refused.
Result<PublicKey> rsaPublicKey(ByteView modulus, ByteView exponent);
// curve: "P-224", "P-256", "P-384" or "P-521"; encodedPoint: uncompressed
// (0x04 || X || Y). A point off the curve, or any other encoding, is refused:
// calling this is how a parsed EC key is checked to lie on its curve.
Result<PublicKey> ecPublicKey(const char* curve, ByteView encodedPoint);
Result<PublicKey> ed25519PublicKey(ByteView key);

}  // namespace chainpeek::crypto

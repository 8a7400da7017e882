// Ephemeral Diffie-Hellman over X25519 and the NIST curves, and RSA
// encryption for TLS 1.2's RSA key exchange.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/public_key.h"

namespace chainpeek::crypto {

enum class Group { X25519, P256, P384, P521 };

class KeyShare {
 public:
  // A fresh key pair from the cryptographic random source.
  static KeyShare generate(Group g);

  KeyShare(KeyShare&&) noexcept = default;
  // The private key being replaced is wiped, not just freed.
  KeyShare& operator=(KeyShare&& other) noexcept;
  ~KeyShare();

  Group group() const { return group_; }
  // X25519: the 32-byte u-coordinate; NIST curves: the uncompressed point.
  const Bytes& publicKey() const { return public_; }
  // The shared secret with the peer's encoded public key; nullopt when the
  // peer's value is not a valid point (or X25519 yields the all-zero value).
  std::optional<Bytes> sharedSecret(ByteView peerPublic) const;

 private:
  KeyShare(Group g, Bytes priv, Bytes pub) : group_(g), private_(std::move(priv)), public_(std::move(pub)) {}
  Group group_;
  Bytes private_;  // X25519: the scalar as drawn; NIST: big-endian at coordinate size
  Bytes public_;
};

// RSAES-PKCS1-v1_5 encryption of message under an RSA public key; the result
// is as long as the modulus.
Result<Bytes> rsaEncryptPkcs1(const PublicKey& key, ByteView message);

}  // namespace chainpeek::crypto

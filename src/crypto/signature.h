// Public keys and signature checks over libcrypto.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/handles.h"

namespace chainpeek::crypto {

// Public keys built from their already parsed parts. Building them directly,
// instead of handing libcrypto the DER to decode, keeps its general key
// decoders, and their considerable start-up cost, out of every run.
// modulus and exponent: big-endian magnitudes.
Result<PKeyPtr> rsaPublicKey(ByteView modulus, ByteView exponent);
// curve: "P-224", "P-256", "P-384" or "P-521"; a point off the curve is refused.
Result<PKeyPtr> ecPublicKey(const char* curve, ByteView encodedPoint);
Result<PKeyPtr> ed25519PublicKey(ByteView key);

enum class SignatureScheme {
  RsaPkcs1,  // RSASSA-PKCS1-v1_5
  RsaPss,    // RSASSA-PSS, MGF1 with the same hash, salt as long as the hash
  Ecdsa,     // DER-encoded ECDSA-Sig-Value
  Dsa,       // DER-encoded Dss-Sig-Value
  Ed25519,   // pure Ed25519 over the message itself (hash ignored)
};

// True when signature is a valid signature of message under key. The hash is
// applied to the message first except for Ed25519.
bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, Hash hash, ByteView message,
                     ByteView signature);

}  // namespace chainpeek::crypto

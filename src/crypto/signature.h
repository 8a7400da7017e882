// Signature checks with the public keys of public_key.h.
#pragma once

#include "base/bytes.h"
#include "crypto/algorithms.h"
#include "crypto/public_key.h"

namespace chainpeek::crypto {

enum class SignatureScheme {
  RsaPkcs1,  // RSASSA-PKCS1-v1_5
  RsaPss,    // RSASSA-PSS, MGF1 with the same hash, salt as long as the hash
  Ecdsa,     // DER-encoded ECDSA-Sig-Value, strictly: minimal, nothing trailing
  Dsa,       // named so the verifier can refuse it; never verifies
  Ed25519,   // pure Ed25519 over the message itself (hash ignored)
};

// True when signature is a valid signature of message under key. The hash is
// applied to the message first except for Ed25519.
bool verifySignature(const PublicKey& key, SignatureScheme scheme, Hash hash, ByteView message,
                     ByteView signature);

}  // namespace chainpeek::crypto

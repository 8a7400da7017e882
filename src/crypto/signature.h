// Public keys and signature checks over libcrypto.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/handles.h"

namespace chainpeek::crypto {

// Loads a DER SubjectPublicKeyInfo into a libcrypto key.
Result<PKeyPtr> loadPublicKey(ByteView subjectPublicKeyInfo);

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

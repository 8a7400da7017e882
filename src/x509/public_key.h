// The crypto key behind a parsed certificate key, for signature checks.
#pragma once

#include "base/error.h"
#include "crypto/public_key.h"
#include "x509/certificate.h"

namespace chainpeek::x509 {

// RSA, ECDSA and Ed25519 keys load; an elliptic-curve point off its curve is
// refused (the parser relies on that to refuse such a certificate). DSA and
// unknown keys never verify anything and are refused.
Result<crypto::PublicKey> loadPublicKey(const PublicKey& key);

}  // namespace chainpeek::x509

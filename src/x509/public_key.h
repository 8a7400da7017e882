// The libcrypto key behind a parsed certificate key, for signature checks.
#pragma once

#include "base/error.h"
#include "crypto/handles.h"
#include "x509/certificate.h"

namespace chainpeek::x509 {

// RSA, ECDSA and Ed25519 keys load; an elliptic-curve point off its curve is
// refused (the parser relies on that to refuse such a certificate). DSA and
// unknown keys never verify anything and are refused.
Result<crypto::PKeyPtr> loadPublicKey(const PublicKey& key);

}  // namespace chainpeek::x509

// Digests, HMAC and the key derivations of TLS: HKDF with TLS 1.3 labels and
// the TLS 1.2 PRF. Keys and secrets are plain byte strings owned by callers.
#pragma once

#include <span>
#include <string_view>

#include "base/bytes.h"
#include "crypto/algorithms.h"

namespace chainpeek::crypto {

Bytes hash(Hash h, ByteView data);
Bytes hmac(Hash h, ByteView key, ByteView data);

// RFC 5869. An empty salt stands for a string of zero bytes of hash length.
Bytes hkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes hkdfExpand(Hash h, ByteView prk, ByteView info, size_t length);
// RFC 8446 section 7.1: HKDF-Expand with the "tls13 " label structure.
Bytes hkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                      size_t length);

// RFC 5246 section 5: P_hash(secret, label + seed) cut to length.
Bytes tls12Prf(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length);

// Fills out with bytes from the kernel's random source (getrandom). Aborts
// the process if the source fails: no handshake may run on predictable values.
void randomBytes(std::span<uint8_t> out);

// Equality of two MACs or verify_data in time independent of where they
// differ; lengths are not secret.
bool equalConstantTime(ByteView a, ByteView b);

// Overwrites a secret so it does not outlive its use; not optimised away.
void wipe(std::span<uint8_t> secret);

}  // namespace chainpeek::crypto

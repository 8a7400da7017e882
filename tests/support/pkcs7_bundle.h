// PKCS#7 "certs-only" bundles as CAs publish them, made by OpenSSL (an
// encoder independent of ours), and the same in BER with indefinite lengths.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "support/cert_factory.h"

namespace chainpeek::testing {

// DER of a SignedData without signers holding the certificates, in order.
Bytes pkcs7CertsOnly(const std::vector<Cert>& certs);

// The DER element re-encoded with indefinite lengths on every constructed
// element down to `levels` levels deep (1: the outermost only); deeper
// elements, such as the certificates of a bundle, are kept as they are.
Bytes withIndefiniteLengths(ByteView der, int levels);

}  // namespace chainpeek::testing

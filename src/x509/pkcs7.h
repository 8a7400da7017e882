// The certificates of a PKCS#7 (RFC 2315) "certs-only" bundle: a SignedData
// with no signers, the form in which CAs publish the issuers of their
// certificates (.p7c). DER or BER with indefinite lengths alike.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::x509 {

// Whether data starts as a ContentInfo does: a SEQUENCE whose first element
// is an OBJECT IDENTIFIER. A certificate starts with a SEQUENCE instead.
bool looksLikeContentInfo(ByteView data);

// The encodings of the bundle's certificates, in its order, pointing into
// data; they are not parsed. Other kinds of CertificateChoices are skipped,
// as are any CRLs. Errors: "malformed PKCS#7 bundle", "more than N
// certificates" for more than maxCertificates.
Result<std::vector<ByteView>> certificatesFromPkcs7(ByteView data, size_t maxCertificates);

}  // namespace chainpeek::x509

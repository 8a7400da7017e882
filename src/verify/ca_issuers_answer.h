// The certificates in what a caIssuers URL answers. RFC 5280 asks for one
// DER certificate or a DER "certs-only" PKCS#7 bundle; servers also send
// PEM, and PKCS#7 in BER with indefinite lengths.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::verify {

// An issuer's bundle holds its own certificate and perhaps a few of its
// issuers or cross-signs; far more is no answer to this question.
inline constexpr size_t kMaxAnswerCertificates = 32;

// The certificates' encodings, in the answer's order, not yet parsed (the
// caller does that with x509::parseCertificate). In PEM text, CERTIFICATE
// blocks and PKCS7 blocks count; other text is skipped. Errors: "not a
// certificate or PKCS#7 bundle, in DER or PEM", "no certificate in the
// answer", "malformed PKCS#7 bundle", "more than 32 certificates".
Result<std::vector<Bytes>> certificatesFromCaIssuersAnswer(ByteView answer);

}  // namespace chainpeek::verify

// The pieces parseCertificate is assembled from, exposed to the module's own
// sources and tests. Each takes the content octets of its element.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "x509/certificate.h"

namespace chainpeek::x509::detail {

// "x509: " followed by what went wrong; the one place the prefix is added.
inline Error parseError(std::string_view what) { return Error("x509: " + std::string(what)); }

// AlgorithmIdentifier content (OID and optional parameters) to an identity.
// Parameters the rules do not accept give Unknown, never a failure.
SignatureAlgorithm identifySignatureAlgorithm(ByteView algorithmIdentifier);

// SubjectPublicKeyInfo content: sets publicKeyAlgorithm and publicKey.
Status parsePublicKey(ByteView spki, Certificate& cert);

// Name content (the RDN sequence) into the nine-attribute record.
Status parseName(ByteView rdnSequence, Name& out);

// Big-endian UTF-16 to UTF-8: a final zero code unit is dropped and an
// unpaired surrogate becomes U+FFFD. The length must be even.
bool decodeBmpString(ByteView utf16, std::string& out);

// Extensions content (the SEQUENCE OF Extension): fills the extension fields.
Status parseExtensions(ByteView extensions, Certificate& cert);

}  // namespace chainpeek::x509::detail

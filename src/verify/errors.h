// Every error text the chain verifier and the parent rules can produce, in
// one place, so each is composed exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "x509/certificate.h"

namespace chainpeek::verify::errors {

// The system trust store could not be loaded (loadError: "open PATH: ...").
Error systemRootsUnavailable(const Error& loadError);

Error unhandledCriticalExtension();
Error notYetValid(const Timestamp& now, const Timestamp& notBefore);
Error expired(const Timestamp& now, const Timestamp& notAfter);
// detail: "DNS name \"a\" is excluded by constraint \"b\"" and the like.
Error nameConstraintViolation(const std::string& detail);
Error tooManyConstraintComparisons();
Error notAuthorizedToSign();
Error tooManyIntermediates();

Error legacyCommonName();
Error noIpSans(const std::string& host);
Error notValidForAnyNames(const std::string& host);
Error validForOtherNames(const std::vector<std::string>& names, const std::string& host);

// hint: the first failure met while trying a candidate, and that candidate.
Error unknownAuthority();
Error unknownAuthority(const Error& hint, const x509::Certificate& candidate);
// How many texts the overload above has composed in this process. Naming the
// candidate may convert a serial of any length to decimal, so the chain
// search composes only the text it reports; tests read this to see it.
uint64_t unknownAuthorityHintsComposed();
Error signatureCheckLimit();
Error incompatibleKeyUsage();

// The parent rules.
Error cannotSign();
Error algorithmUnimplemented();
Error insecureAlgorithm(x509::SignatureAlgorithm algorithm);
Error keyKindMismatch(x509::PublicKeyAlgorithm needed, const x509::PublicKey& have);
Error badRsaSignature();
Error badEcdsaSignature();
Error badEd25519Signature();

// RFC 3339 to the second: "2030-01-15T08:30:00Z", "...+02:00".
std::string rfc3339Local(const Timestamp& t);
std::string rfc3339Utc(const Timestamp& t);

// How a certificate is named in a message: its Common Name, else its first
// Organization, else "serial:" and its serial in decimal. Not escaped.
std::string certificateName(const x509::Certificate& cert);

// A two's-complement big-endian integer in decimal.
std::string decimalSerial(const Bytes& twosComplement);

}  // namespace chainpeek::verify::errors

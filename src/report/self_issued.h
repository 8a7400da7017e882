// Self-issued, judged by names and key identifiers only: checking the
// signature would add a check per certificate the server sent.
#pragma once

#include <algorithm>

#include "x509/certificate.h"

namespace chainpeek::report {

// The raw subject equals the raw issuer, and the authority key identifier
// equals the subject key identifier when both are present.
inline bool selfIssued(const x509::Certificate& cert) {
  if (!std::ranges::equal(cert.rawIssuer(), cert.rawSubject())) return false;
  if (!cert.authorityKeyId.empty() && !cert.subjectKeyId.empty()) return cert.authorityKeyId == cert.subjectKeyId;
  return true;
}

}  // namespace chainpeek::report

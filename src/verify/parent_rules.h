// May a candidate issuer have signed a certificate? Used to sort a trust
// bundle (a certificate as its own candidate) and for every signature check
// of the chain search.
#pragma once

#include "base/error.h"
#include "verify/cert_pool.h"

namespace chainpeek::verify {

// Success when candidate may sign certificates and child's signature
// verifies under candidate's key; otherwise the first rule that failed.
Status checkSignatureFrom(const x509::Certificate& child, const PooledCert& candidate);

}  // namespace chainpeek::verify

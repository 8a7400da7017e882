// A verified chain as the report shows it: each link with where the
// verifier took it from and its day count.
#pragma once

#include <memory>
#include <vector>

#include "base/time.h"
#include "report/run_result.h"
#include "verify/verifier.h"

namespace chainpeek::verify {

// The parsed certificate, kept alive by the handle.
std::shared_ptr<const x509::Certificate> certOf(const CertHandle& handle);

// Where the links came from besides the trust source.
struct LinkSources {
  const std::vector<CertHandle>& sent;  // the server's, in the order sent
  const std::vector<CertHandle>& fetched;  // from caIssuers URLs
  const char* elsewhere;  // "bundle" or "system": the trust source
};

std::vector<report::ChainLink> chainLinksOf(const Chain& chain, const LinkSources& sources, const Timestamp& now,
                                            int64_t warnDays);

// The verification again, from the server's certificate 0, with a pool of
// the server's other certificates and the fetched ones only: never the
// bundle's intermediates, so what it finds depends on nothing the server's
// clients lack. `base` gives the roots, the name and the time.
report::RetryFacts verifyWithFetched(const VerifyOptions& base, const std::vector<CertHandle>& sent,
                                     const std::vector<CertHandle>& fetched, int64_t warnDays);

}  // namespace chainpeek::verify

// -fetch-missing: when the chain as served stops short of the trust
// source, fetch the missing issuers from the caIssuers URLs, the way some
// clients do, and say whether the chain would verify with them. The verdict,
// the outcome and the exit status stay those of the chain as served; what
// changes is the run's `fetches`, `verification.with_fetched`, and the
// incomplete_chain finding, which gains the result and the exact fix.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fetch/library.h"
#include "report/run_result.h"
#include "report/trust_view.h"
#include "verify/cert_pool.h"

namespace chainpeek::cli {

// A fetched chain longer than this is no missing intermediate.
inline constexpr size_t kMaxFetchedCertificates = 4;

using RetryWithFetched = std::function<report::RetryFacts(const std::vector<verify::CertHandle>& fetched)>;

// Called once the handshake ended and the findings were worked out. Does
// nothing unless they hold incomplete_chain and the top of the sent path
// names a caIssuers URL. The fetches share one session of the run:
// timeoutSeconds as -timeout gives it.
void fetchMissing(report::RunResult& run, const report::TrustView& trust, const RetryWithFetched& retry,
                  int64_t timeoutSeconds, fetch::Library& library = fetch::libcurl());

// The closing lines of the text report, one per fetch: "Fetched <url>: HTTP
// <status>, <bytes> bytes" or "Could not fetch <url>: <error>".
std::string fetchLines(const std::vector<report::FetchFacts>& fetches);

}  // namespace chainpeek::cli

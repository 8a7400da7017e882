// The diagnosis of a run: its facts turned into findings, each naming a
// fault and the fix. A pure function of the run's result and a read-only
// view of its trust source; it reaches into neither the TLS engine nor the
// verifier's search, and checks no signature.
#pragma once

#include <vector>

#include "report/finding.h"
#include "report/run_result.h"
#include "report/trust_view.h"

namespace chainpeek::diagnosis {

// Findings ordered by severity (errors first), then by certificate (those
// about no certificate last), then by code. Linear or n log n in the
// number of certificates sent.
std::vector<report::Finding> analyse(const report::RunResult& run, const report::TrustView& trust);

}  // namespace chainpeek::diagnosis

// The run's trust source as the analysis may see it: the bundle's roots,
// or the system store.
#pragma once

#include <memory>

#include "report/trust_view.h"
#include "verify/verifier.h"

namespace chainpeek::verify {

// The roots `opts` verifies against: opts.roots when set, otherwise the
// system store from opts.systemRoots (or the process-wide store), loaded on
// the first question. A store that fails to load holds no root.
std::shared_ptr<const report::TrustView> trustViewOf(const VerifyOptions& opts);

}  // namespace chainpeek::verify

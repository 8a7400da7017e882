// The run's result as one JSON document (RFC 8259, UTF-8), the form
// doc/chainpeek.schema.json describes. Whatever bytes a certificate or a
// peer sent, the document is valid: invalid UTF-8 becomes U+FFFD, and
// control characters and the bidirectional controls are written as \u
// escapes, since such documents are read in terminals too.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "report/run_result.h"
#include "x509/certificate.h"

namespace chainpeek::report {

// The whole document on one line, with a final line break.
std::string renderJson(const RunResult& result);

// One element of the document's "certificates", on its own.
std::string certificateJson(const x509::Certificate& cert, size_t index, const Timestamp& now,
                            int64_t warnDays);

// The document -json -version prints: {"chainpeek":{version, commit,
// built}}, `built` in RFC 3339 UTC, with a final line break.
std::string versionJson(const std::string& version, const std::string& commit, const std::string& built);

}  // namespace chainpeek::report

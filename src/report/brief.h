// The compact view (-brief): what a person reads in one screen. It comes
// out at two moments of a run, each as one message: the certificates, the
// chain and the verdict once the server's certificates are verified; the
// connection line and the findings when the run ends, since only then is
// every fact of the connection known.
#pragma once

#include <string>
#include <string_view>

#include "report/run_result.h"

namespace chainpeek::report {

// For each certificate sent, up to five lines; then the chain and the
// verdict. "" when no certificate was recorded.
std::string briefCertificates(const RunResult& r, bool colour);

// The connection line, then `requests` (the lines that say what the run
// fetched, if any), then every finding with its fix, or "no findings".
std::string briefClosing(const RunResult& r, bool colour, std::string_view requests = {});

}  // namespace chainpeek::report

// The peer-certificate callback of a run: prints every certificate the
// server sent, verifies the chain and prints the verdict with its hints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/output.h"
#include "base/time.h"
#include "report/run_result.h"
#include "report/trust_view.h"
#include "verify/bundle.h"
#include "verify/cert_pool.h"
#include "verify/trust_source.h"

namespace chainpeek::verify {

// Called by the TLS client with the server's certificates exactly as sent
// (at least one). Returns an error only when a certificate does not parse;
// a failed verification is part of the report and returns success.
using VerifyDumper = std::function<Status(const std::vector<Bytes>& rawCerts)>;

enum class DumperOutcome {
  Ready,         // dumper holds the callback
  NoDumper,      // the bundle could not be read; run on without a callback
  AppendFailed,  // the bundle held no usable certificate; the run exits 1
};

struct DumperResult {
  DumperOutcome outcome = DumperOutcome::NoDumper;
  VerifyDumper dumper;  // set only for Ready
  // Set only for Ready: readies what the dumper's first call needs (sorts
  // the bundle, or loads the system store), printing nothing, so it can be
  // done while waiting for the server. Optional: the dumper does it itself
  // when it was not called.
  std::function<void()> prepare;
  // Set only for Ready: the roots the dumper verifies against, for the
  // analysis of the run.
  std::shared_ptr<const report::TrustView> trust;
  // Set only for Ready: once the dumper was called, verifies the server's
  // certificates again with these fetched ones (see verifyWithFetched).
  std::function<report::RetryFacts(const std::vector<CertHandle>& fetched)> retryWithFetched;
};

// Where the facts of the run go besides the text report.
struct Reporting {
  // Filled with the bundle's messages, the certificates and the verdict;
  // may be null. Must outlive the callback.
  report::RunResult* result = nullptr;
  // Certificates whose NotAfter is less than this many days after the
  // verification time are marked, and warned about in the text; 0: none.
  int64_t warnDays = 0;
  // False: print nothing on out, only collect (the JSON document says it all).
  bool text = true;
  // The certificates come from a chain file rather than a server: only the
  // first line says so.
  bool chainFile = false;
  // Set: the text report is this view of the facts instead, written whole
  // once the chain is verified; nothing when a certificate does not parse.
  std::function<std::string(const report::RunResult&)> compactView = nullptr;
};

// Reads the bundle when rootReader is given (printing "I couldn't read that
// file: ..." or "Failed to append the certs :(" as the case may be), takes
// the verification time from clock, and returns the callback. A large
// bundle is sorted here, a small one by prepare. Without a bundle the
// system trust store is used, loaded by prepare or on first need.
// The callback prints to out and uses clock for the report's day counts.
DumperResult getVerifyDumper(const std::string& dnsname, BundleFile* rootReader,
                             Output& out = standardOutput(), const Clock& clock = systemClock(),
                             Reporting reporting = {});

// The same over a trust source loaded once and shared by concurrent runs:
// the server's certificates go into a pool of this run's own, searched after
// the source's intermediates, and nothing of the source changes. Always
// Ready; prepare loads the system store when that is the source.
DumperResult getVerifyDumper(const std::string& dnsname, const TrustSource& trust, Output& out,
                             const Clock& clock, Reporting reporting = {});

}  // namespace chainpeek::verify

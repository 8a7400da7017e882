// A fleet run: the targets of a list checked by N workers at once, each
// target's report written whole as soon as it is done, then (in the text
// mode) a summary. What one target's check is, the caller passes in, so the
// scheduler knows nothing of connections or verification.
//
//   FleetTotals totals = runFleet(list.reader(), options, checkTarget, describeFailure, standardOutput());
//
// Memory is bounded by N, not by the list: the list is read a line at a time
// as workers free up, each target's report is held only until it is
// written, and the summary keeps at most kMaxSummaryLines entries.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cli/targets.h"
#include "report/run_result.h"

namespace chainpeek::cli {

inline constexpr int64_t kDefaultParallel = 16;
inline constexpr int64_t kMaxParallel = 256;
// Lines of the text summary that name a target; the rest are counted.
inline constexpr size_t kMaxSummaryLines = 10000;

// What a worker hands to the per-target function.
struct FleetTarget {
  TargetLine line;
  Result<TargetSpec> spec;  // or the malformed line's error, "targets line N: <reason>"
};

// What one target's check gives back.
struct TargetReport {
  // The JSON document with its line end, or the text report; written whole.
  std::string rendered;
  report::Outcome outcome = report::Outcome::Error;
  int exitStatus = 1;     // what this target alone would exit with under -exit-status
  std::string errorKind;  // named in the summary of targets that did not verify; "" for none
};

// The check of one target. Runs on a worker thread, many at once.
using TargetCheck = std::function<TargetReport(const FleetTarget&)>;
// The report of a target whose check threw (the exception is rethrowable).
using FailedCheckReport = std::function<TargetReport(const FleetTarget&, std::exception_ptr)>;

struct FleetOptions {
  int64_t parallel = kDefaultParallel;  // 1..kMaxParallel
  bool json = false;  // JSON Lines; otherwise text blocks and a summary
  TargetDefaults defaults;
  std::optional<int64_t> total;  // the number of targets, when known beforehand
  // Progress is drawn on this descriptor when it is a terminal; -1: never.
  int progressFd = -1;
};

struct FleetTotals {
  int64_t targets = 0;
  std::array<int64_t, 5> byOutcome{};  // indexed by report::Outcome
  int worstExitStatus = 0;             // the targets' statuses folded by worseExitStatus
  std::optional<Error> readError;      // the list could not be read to its end
};

// The worse of two -exit-status values, worst first: 1 (error), 4 (no
// connection), 3 (not verified), 5 (expiring), 0.
int worseExitStatus(int a, int b);

// Runs every target of the list. A check that throws becomes its target's
// report through onFailure (and, should that throw too, an error with
// nothing written); the run goes on. An exception thrown by `out` stops
// taking targets and is rethrown here once the workers have finished.
FleetTotals runFleet(TargetListReader& list, const FleetOptions& options, const TargetCheck& check,
                     const FailedCheckReport& onFailure, Output& out);

}  // namespace chainpeek::cli

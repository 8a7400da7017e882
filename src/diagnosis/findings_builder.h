// How the analysis's parts add findings: the code decides the severity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diagnosis/codes.h"
#include "report/finding.h"
#include "report/run_result.h"
#include "report/trust_view.h"

namespace chainpeek::diagnosis {

class FindingList {
 public:
  void add(Code code, std::optional<size_t> certificate, std::optional<size_t> chainLink, std::string message,
           std::string fix) {
    const CodeInfo& info = infoOf(code);
    list_.push_back(report::Finding{std::string(info.name), std::string(info.severity), certificate, chainLink,
                                    std::move(message), std::move(fix)});
  }
  std::vector<report::Finding>& list() { return list_; }

 private:
  std::vector<report::Finding> list_;
};

// Findings about the certificates: the server's list and the verified chain.
void chainFindings(const report::RunResult& run, const report::TrustView& trust, FindingList& out);

// Findings about a connection that failed before any certificate came.
void connectionFindings(const report::RunResult& run, FindingList& out);

}  // namespace chainpeek::diagnosis

#include "diagnosis/analyse.h"

#include <algorithm>

#include "diagnosis/findings_builder.h"

namespace chainpeek::diagnosis {
namespace {

int severityRank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  return 2;
}

}  // namespace

std::vector<report::Finding> analyse(const report::RunResult& run, const report::TrustView& trust) {
  FindingList found;
  if (!run.certificates.empty()) chainFindings(run, trust, found);
  connectionFindings(run, found);
  std::vector<report::Finding>& list = found.list();
  // Stable, so findings of one code about no certificate keep the order of
  // the chain links they name.
  std::stable_sort(list.begin(), list.end(), [](const report::Finding& a, const report::Finding& b) {
    const int ra = severityRank(a.severity), rb = severityRank(b.severity);
    if (ra != rb) return ra < rb;
    if (a.certificate != b.certificate) {
      if (!a.certificate || !b.certificate) return a.certificate.has_value();
      return *a.certificate < *b.certificate;
    }
    return a.code < b.code;
  });
  return std::move(list);
}

}  // namespace chainpeek::diagnosis

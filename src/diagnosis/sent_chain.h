// The chain as the server sent it, traced by names and key identifiers
// alone: which certificates form the sent path, which others issuer links
// reach, and which repeat an earlier one. Built from an index by subject,
// so its cost is n log n in the number of certificates sent.
#pragma once

#include <cstddef>
#include <vector>

#include "report/run_result.h"
#include "report/trust_view.h"

namespace chainpeek::diagnosis {

struct SentChain {
  // Why the sent path ends where it does.
  enum class End {
    SelfIssued,     // at a self-issued certificate
    TrustedIssuer,  // at one whose issuer is the subject of a root of the trust source
    MissingIssuer,  // at one whose issuer was not sent
  };

  // Certificate indices from certificate 0 upwards, each issuing the one
  // before it; never empty when certificates were sent.
  std::vector<size_t> path;
  End end = End::MissingIssuer;
  // Per sent certificate: on the path; reached from the path by issuer
  // links (the path included); the first index sent with the same DER.
  std::vector<bool> onPath, reachable;
  std::vector<size_t> firstOfDer;

  size_t top() const { return path.back(); }
  bool repeats(size_t i) const { return firstOfDer[i] != i; }
};

// Starting at certificate 0, repeatedly takes the first sent certificate
// not yet on the path whose subject equals the current one's issuer and
// whose subject key identifier equals the current one's authority key
// identifier when both are present; stops at a self-issued certificate or
// at one whose issuer is a root's subject. A certificate repeating an
// earlier one's DER is never taken. `certs` must not be empty.
SentChain traceSentChain(const std::vector<report::CertFacts>& certs, const report::TrustView& trust);

}  // namespace chainpeek::diagnosis

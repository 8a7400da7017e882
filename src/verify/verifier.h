// The chain verifier: the certificate test of each certificate, the name
// test of certificate 0, and the search for chains from certificate 0
// through the intermediate pool to a root. Path building (the search) and
// the per-certificate test are kept apart; the search calls the test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "verify/cert_pool.h"

namespace chainpeek::verify {

inline constexpr int kMaxSignatureChecks = 100;

using Chain = std::vector<CertHandle>;
using RootsLoader = std::function<Result<std::shared_ptr<const CertPool>>()>;

struct VerifyOptions {
  std::string dnsName;  // empty: no name test
  // Searched before the run's own intermediates, as if they were one pool
  // (CertPool::candidates over both): a bundle's intermediates, which
  // concurrent runs share read-only. Null: none.
  std::shared_ptr<const CertPool> sharedIntermediates;
  // The run's own: the certificates the server sent after certificate 0.
  std::shared_ptr<CertPool> intermediates = std::make_shared<CertPool>();
  std::shared_ptr<const CertPool> roots;  // null: the system trust store
  Timestamp currentTime;
  // Where the system trust store comes from when roots is null; empty means
  // the process-wide store (loaded once).
  RootsLoader systemRoots;
};

enum class CertRole { Leaf, Intermediate, Root };

// The certificate test of cert in its role, with the chain below it
// (certificate 0 first; empty for the leaf).
Status certificateTest(const x509::Certificate& cert, CertRole role, const Chain& below,
                       const Timestamp& now);

// The chains from leaf to a root, in the order found, or the error that
// ends the verification.
Result<std::vector<Chain>> verify(const CertHandle& leaf, const VerifyOptions& opts);

}  // namespace chainpeek::verify

// What a fleet of runs trusts, loaded once and then shared read-only by
// every run, whatever thread it is on: the bundle's certificates parsed and
// sorted into roots and intermediates, or the system store. Each run layers
// its own intermediate pool (the server's certificates) over the bundle's,
// so one server's intermediates never complete another server's chain.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "verify/bundle.h"
#include "verify/cert_pool.h"
#include "verify/verifier.h"

namespace chainpeek::verify {

// The bundle loader's sentences, as a single run says them too.
std::string unreadableBundleSentence(const Error& reason);  // "I couldn't read that file: ..."
inline constexpr const char* kNoUsableCertificateSentence = "Failed to append the certs :(";

class TrustSource {
 public:
  // The process-wide system store, or the one `loader` gives (tests).
  static std::shared_ptr<const TrustSource> systemStore(RootsLoader loader = {});
  // Built from a bundle whose certificates are already sorted.
  TrustSource(std::shared_ptr<const CertPool> roots, std::shared_ptr<const CertPool> intermediates,
              std::string bundlePath);

  const std::shared_ptr<const CertPool>& roots() const { return roots_; }  // null: the system store
  const std::shared_ptr<const CertPool>& intermediates() const { return intermediates_; }  // null without a bundle
  const std::optional<std::string>& bundlePath() const { return bundlePath_; }
  const RootsLoader& systemRootsLoader() const { return systemRoots_; }

  // Loads the system store now when that is the source, so no run pays for
  // it; a store that fails to load is reported by each verification.
  void prepare() const;

 private:
  TrustSource() = default;

  std::shared_ptr<const CertPool> roots_;
  std::shared_ptr<const CertPool> intermediates_;
  std::optional<std::string> bundlePath_;
  RootsLoader systemRoots_;
};

// Why a bundle gives no trust source.
struct BundleFailure {
  std::string sentence;   // one of the two sentences above
  bool unusable = false;  // read, but without one usable certificate (a single run exits 1 then)
};

// Reads the whole bundle, parses every certificate block and sorts each
// into roots or intermediates, once.
Result<std::shared_ptr<const TrustSource>, BundleFailure> loadBundleTrust(BundleFile& file);

}  // namespace chainpeek::verify

/*
 * Creates the two kinds of trust source: one with parsed pools from a bundle, and one with null
 * pools that defers to the system store.
 */
#include "verify/trust_source.h"

#include "verify/system_roots.h"

namespace chainpeek::verify {

std::string unreadableBundleSentence(const Error& reason) { return "I couldn't read that file: " + reason.text; }

std::shared_ptr<const TrustSource> TrustSource::systemStore(RootsLoader loader) {
  // The default constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<TrustSource> source(new TrustSource());
  source->systemRoots_ = std::move(loader);
  return source;
}

TrustSource::TrustSource(std::shared_ptr<const CertPool> roots, std::shared_ptr<const CertPool> intermediates,
                         std::string bundlePath)
    : roots_(std::move(roots)), intermediates_(std::move(intermediates)), bundlePath_(std::move(bundlePath)) {}

void TrustSource::prepare() const {
  if (roots_) return;
  (void)(systemRoots_ ? systemRoots_() : systemRoots());
}

Result<std::shared_ptr<const TrustSource>, BundleFailure> loadBundleTrust(BundleFile& file) {
  auto pemCerts = file.readAll();
  if (!pemCerts) return BundleFailure{unreadableBundleSentence(pemCerts.error()), false};
  auto roots = std::make_shared<CertPool>();
  auto intermediates = std::make_shared<CertPool>();
  // This call sorts into both pools; the true flag tells a bundle that was read but is unusable
  // from the unreadable one above.
  if (!appendCertsFromPEM(pemCerts.value(), *roots, *intermediates))
    return BundleFailure{kNoUsableCertificateSentence, true};
  return std::make_shared<const TrustSource>(std::move(roots), std::move(intermediates), file.path());
}

}  // namespace chainpeek::verify

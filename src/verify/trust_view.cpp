/*
 * Answers questions about the trusted roots through the report's interface, putting off the load
 * of a system store until it is needed.
 */
#include "verify/trust_view.h"

#include <mutex>

#include "verify/system_roots.h"

namespace chainpeek::verify {
namespace {

class PoolTrust final : public report::TrustView {
 public:
  PoolTrust(std::shared_ptr<const CertPool> roots, RootsLoader load) : roots_(std::move(roots)), load_(std::move(load)) {}

  bool hasRootSubject(ByteView rawSubject) const override { return pool().hasSubject(rawSubject); }
  bool containsDer(ByteView der) const override { return pool().containsDer(der); }

 private:
  const CertPool& pool() const {
    // Concurrent first questions wait for one load; roots_ is not written after that, so later
    // reads need no lock.
    std::call_once(loaded_, [this] {
      if (roots_) return;
      auto store = load_ ? load_() : systemRoots();
      // An empty pool keeps the dereference below valid after a failed load.
      roots_ = store ? store.value() : std::make_shared<const CertPool>();
    });
    return *roots_;
  }

  mutable std::shared_ptr<const CertPool> roots_;
  RootsLoader load_;
  mutable std::once_flag loaded_;
};

}  // namespace

std::shared_ptr<const report::TrustView> trustViewOf(const VerifyOptions& opts) {
  return std::make_shared<PoolTrust>(opts.roots, opts.systemRoots);
}

}  // namespace chainpeek::verify

// What the analysis may ask of a run's trust source (the bundle's roots or
// the system store), and nothing more: it never searches for issuers.
#pragma once

#include "base/bytes.h"

namespace chainpeek::report {

class TrustView {
 public:
  virtual ~TrustView() = default;
  // Whether some root of the trust source has exactly this raw subject.
  virtual bool hasRootSubject(ByteView rawSubject) const = 0;
  // Whether a root with exactly this DER is in the trust source.
  virtual bool containsDer(ByteView der) const = 0;
};

// A trust source with no roots: a run that never got one.
class EmptyTrust final : public TrustView {
 public:
  bool hasRootSubject(ByteView) const override { return false; }
  bool containsDer(ByteView) const override { return false; }
};

}  // namespace chainpeek::report

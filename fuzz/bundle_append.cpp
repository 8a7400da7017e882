// Bundle sorting on arbitrary text: the PEM search, the certificate parser
// and the parent rules' self-test all see attacker-shaped input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "verify/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chainpeek::verify::CertPool roots, intermediates;
  bool ok = chainpeek::verify::appendCertsFromPEM(chainpeek::ByteView(data, size), roots, intermediates);
  // The result must say whether anything was added.
  if (ok != (!roots.empty() || !intermediates.empty())) std::abort();
  return 0;
}

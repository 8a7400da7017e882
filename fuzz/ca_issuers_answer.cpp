// Arbitrary bytes as a caIssuers URL's answer: a server anywhere on the
// path decides them. DER, PEM and PKCS#7 in BER with indefinite lengths all
// go through the same entry; each certificate found is then parsed, as the
// caller does, so a view that strays outside its element shows up under ASan.
#include <cstddef>
#include <cstdint>

#include "verify/ca_issuers_answer.h"
#include "x509/certificate.h"

using namespace chainpeek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<std::vector<Bytes>> certs = verify::certificatesFromCaIssuersAnswer(ByteView(data, size));
  if (!certs) return 0;
  if (certs->empty() || certs->size() > verify::kMaxAnswerCertificates) __builtin_trap();
  for (const Bytes& der : *certs) {
    if (der.empty()) __builtin_trap();
    (void)x509::parseCertificate(der);
  }
  return 0;
}

// Certificate facts written the same way by every rendering that shows
// them: the JSON document and the compact view.
#pragma once

#include <string>

#include "base/bytes.h"
#include "x509/certificate.h"

namespace chainpeek::report {

// Lower-case hex of the serial's magnitude, "-" first when negative.
std::string serialHex(const Bytes& twosComplement);

// An IP address SAN in its usual text form.
std::string ipText(const Bytes& ip);

// Lower-case hex of the SHA-256 of the certificate's DER.
std::string fingerprint(const x509::Certificate& cert);

}  // namespace chainpeek::report

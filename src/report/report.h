// The certificate report: the block of lines printed for every certificate
// the server sends and for the trust anchor, and the nine-line name block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/output.h"
#include "base/time.h"
#include "x509/certificate.h"

namespace chainpeek::report {

// Prints the report block of one certificate. The clock is read once for
// each of the two day counts, right before its line.
void certDumper(const x509::Certificate& cert, Output& out = standardOutput(),
                const Clock& clock = systemClock());

// Prints the nine lines of a name, each opened by prefix.
void subjectDumper(std::string_view prefix, const x509::Name& name,
                   Output& out = standardOutput());

// The key length the report prints: the RSA modulus's bits, the curve's
// size, 0 for every other key.
int publicKeyBits(const x509::Certificate& cert);

// The report's sentence for a CA certificate that may not sign
// certificates, or "" (without the line break).
std::string caKeyUsageWarning(const x509::Certificate& cert);

// "2030-01-15 08:30:00.5 +0000 UTC": certificate times are always UTC.
std::string formatTime(const Timestamp& t);

// Whole days in a signed nanosecond duration, truncated toward zero, by way
// of fractional hours in double precision; the rounding of that route is
// part of the output at the saturated extremes (INT64_MAX gives 106751).
int64_t wholeDays(int64_t durationNanos);

// Two lower-case hex digits per byte.
std::string lowerHex(ByteView bytes);


}  // namespace chainpeek::report

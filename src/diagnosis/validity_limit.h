// The longest validity the CA/Browser Forum allows a server certificate,
// by the date it was issued.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace chainpeek::diagnosis {

// 825 days before 2020-09-01; 398 from then; 200 from 2026-03-15; 100 from
// 2027-03-15; 47 from 2029-03-15 (each at 00:00:00 UTC).
int64_t maxValidityDays(const Timestamp& notBefore);

// Whether the validity period, NotAfter - NotBefore + 1 second as the
// Baseline Requirements count it, is longer than `days` days.
bool longerThanDays(const Timestamp& notBefore, const Timestamp& notAfter, int64_t days);

}  // namespace chainpeek::diagnosis

/*
 * Picks the validity limit in force on a certificate's issue date and compares a validity period
 * with a number of days.
 */
#include "diagnosis/validity_limit.h"

namespace chainpeek::diagnosis {
namespace {

struct Limit {
  int64_t fromYear;
  int fromMonth, fromDay;
  int64_t days;
};

// Latest first.
constexpr Limit kLimits[] = {
    {2029, 3, 15, 47},
    {2027, 3, 15, 100},
    {2026, 3, 15, 200},
    {2020, 9, 1, 398},
};
constexpr int64_t kBefore2020Days = 825;

constexpr __int128 kNanosPerSecond = 1'000'000'000;

// 128 bits, because 64-bit nanoseconds span only about 292 years either side of zero.
__int128 nanos(const Timestamp& t) { return static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos; }

}  // namespace

int64_t maxValidityDays(const Timestamp& notBefore) {
  // The first start date not after notBefore wins, so the order matters: 2026-06-01 skips two rows
  // and gives 200.
  for (const Limit& l : kLimits)
    if (notBefore.seconds >= daysFromCivil(l.fromYear, l.fromMonth, l.fromDay) * 86'400) return l.days;
  return kBefore2020Days;
}

bool longerThanDays(const Timestamp& notBefore, const Timestamp& notAfter, int64_t days) {
  const __int128 period = nanos(notAfter) - nanos(notBefore) + kNanosPerSecond;
  return period > static_cast<__int128>(days) * 86'400 * kNanosPerSecond;
}

}  // namespace chainpeek::diagnosis

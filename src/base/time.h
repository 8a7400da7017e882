// Points in time and the wall clock. Certificates name years 0000 to 9999,
// so a point is whole seconds since the Unix epoch (UTC) plus nanoseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace chainpeek {

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 .. 999'999'999

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

// Proleptic Gregorian calendar, UTC.
Timestamp fromCivil(const CivilTime& c);
CivilTime toCivil(const Timestamp& t);
int64_t daysFromCivil(int64_t y, int m, int d);

// "YYYY-MM-DD<separator>hh:mm:ss", then the fraction of a second without
// trailing zeros when there is one; every rendering of a time builds on it.
std::string dateTimeText(const Timestamp& t, char separator);

// a - b in nanoseconds, saturating at the int64 bounds.
int64_t subtractNanosSaturating(const Timestamp& a, const Timestamp& b);

// The wall clock; tests substitute a fixed one.
using Clock = std::function<Timestamp()>;
Timestamp wallClockNow();
const Clock& systemClock();

}  // namespace chainpeek

/*
 * Converts between epoch seconds and UTC calendar fields with integer arithmetic, and builds the
 * date text on top of that. Both directions count in 400-year eras of 146097 days and in years
 * that start in March, which puts the leap day last. Nanoseconds pass through both conversions
 * unchanged.
 */
#include "base/time.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>

namespace chainpeek {

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count reached for 1970-01-01, so that date gives 0: y becomes 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 = 719468.
  return era * 146097 + doe - 719468;
}

Timestamp fromCivil(const CivilTime& c) {
  int64_t days = daysFromCivil(c.year, c.month, c.day);
  return Timestamp{days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

std::string dateTimeText(const Timestamp& t, char separator) {
  const CivilTime c = toCivil(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, separator,
                c.hour, c.minute, c.second);
  std::string s = buf;
  // The non-zero check also makes the trimming below stop before the dot: 500000000 becomes ".5".
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(c.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s;
}

CivilTime toCivil(const Timestamp& t) {
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 gives days 0 and
  // secs -1, turned into day -1 and 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

int64_t subtractNanosSaturating(const Timestamp& a, const Timestamp& b) {
  // An int64 holds about 292 years of nanoseconds, so the difference is formed in 128 bits before
  // clamping.
  __int128 d = (static_cast<__int128>(a.seconds) - b.seconds) * 1'000'000'000 +
               (static_cast<__int128>(a.nanos) - b.nanos);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

Timestamp wallClockNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

const Clock& systemClock() {
  static const Clock clock = wallClockNow;
  return clock;
}

}  // namespace chainpeek

/*
 * Checks that calendar times and seconds since 1970 convert into each other in both directions,
 * and that differences in nanoseconds stop at the 64-bit limits.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <climits>

namespace chainpeek {
namespace {

TEST(CivilTime, RoundTripsAcrossTheCertificateRange) {
  struct Case {
    CivilTime civil;
    int64_t seconds;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59, 0}, -1},
      {{2000, 2, 29, 12, 0, 0, 0}, 951825600},
      {{2030, 1, 15, 8, 30, 0, 0}, 1894696200},
      {{9999, 12, 31, 23, 59, 59, 0}, 253402300799},
      {{0, 1, 1, 0, 0, 0, 0}, -62167219200},
  };
  for (const auto& c : cases) {
    Timestamp t = fromCivil(c.civil);
    EXPECT_EQ(t.seconds, c.seconds) << c.civil.year;
    CivilTime back = toCivil(t);
    EXPECT_EQ(back.year, c.civil.year);
    EXPECT_EQ(back.month, c.civil.month);
    EXPECT_EQ(back.day, c.civil.day);
    EXPECT_EQ(back.hour, c.civil.hour);
    EXPECT_EQ(back.minute, c.civil.minute);
    EXPECT_EQ(back.second, c.civil.second);
  }
}

TEST(Durations, SaturateAtTheSigned64BitBounds) {
  Timestamp far{253402300799, 0};
  Timestamp zero{0, 0};
  Timestamp ancient{-62167219200, 0};
  // The span is about 2.5e20 ns, past the 9.2e18 an int64_t holds, so the result clamps instead of
  // wrapping.
  EXPECT_EQ(subtractNanosSaturating(far, zero), INT64_MAX);
  EXPECT_EQ(subtractNanosSaturating(ancient, far), INT64_MIN);
  // 1,000,000,005 ns less 10 ns: the smaller nanosecond part has to borrow from the seconds.
  EXPECT_EQ(subtractNanosSaturating(Timestamp{1, 5}, Timestamp{0, 10}), 999'999'995);
}

}  // namespace
}  // namespace chainpeek

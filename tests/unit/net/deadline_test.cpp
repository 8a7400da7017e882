/*
 * Checks how deadlineAfter turns a count of seconds, which may be zero, negative or extreme, into
 * an optional point in time.
 */
#include "net/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace chainpeek::net {
namespace {

TEST(Deadline, FromTimeoutSeconds) {
  // One fixed instant serves all the calls, so the differences below are exact.
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_FALSE(deadlineAfter(now, 0).has_value()) << "0 means no limit";

  Deadline two = deadlineAfter(now, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two - now, std::chrono::seconds(2));

  Deadline past = deadlineAfter(now, -1);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(now - *past, std::chrono::seconds(1));

  // Extremes saturate rather than wrap: still far in the future or past.
  Deadline huge = deadlineAfter(now, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, now + std::chrono::hours(24 * 365 * 100));
  Deadline hugePast = deadlineAfter(now, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(hugePast.has_value());
  EXPECT_LT(*hugePast, now);
  // The clock's own minimum would pass the check above, yet subtracting a positive now from it
  // would overflow.
  EXPECT_LT(*hugePast - now, std::chrono::seconds(0)) << "subtracting must not overflow";
}

}  // namespace
}  // namespace chainpeek::net

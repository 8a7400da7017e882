#include "net/deadline.h"

#include <chrono>
#include <limits>

namespace chainpeek::net {

Deadline deadlineAfter(SteadyTime now, int64_t timeoutSeconds) {
  using std::chrono::nanoseconds;
  if (timeoutSeconds == 0) return std::nullopt;
  // The limit as a signed 64-bit count of nanoseconds, saturated, then kept
  // inside the clock's range so the sum cannot overflow.
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t nanos;
  if (timeoutSeconds > maxSeconds) nanos = std::numeric_limits<int64_t>::max();
  else if (timeoutSeconds < -maxSeconds) nanos = std::numeric_limits<int64_t>::min();
  else nanos = timeoutSeconds * 1'000'000'000;

  // A limit far in the past behaves like one just passed; keeping it within
  // decades of now lets others subtract clock readings from it safely.
  constexpr int64_t farPast = -1'000'000'000'000'000'000;  // about 31 years
  if (nanos < farPast) nanos = farPast;
  const int64_t base = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t at = nanos > 0 && base > std::numeric_limits<int64_t>::max() - nanos
                         ? std::numeric_limits<int64_t>::max()
                         : base + nanos;
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(nanoseconds(at)));
}

Deadline deadlineAfter(int64_t timeoutSeconds) {
  return deadlineAfter(std::chrono::steady_clock::now(), timeoutSeconds);
}

Error blameLimit(const Error& e, const Deadline& deadline) {
  const bool expired = e.kind == ErrorKind::Timeout || (deadline && std::chrono::steady_clock::now() >= *deadline);
  if (expired) return Error("context deadline exceeded", ErrorKind::Timeout);
  return e;
}

}  // namespace chainpeek::net

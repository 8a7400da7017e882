// How a -timeout value in seconds becomes a deadline, for every connection
// mode alike.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "net/conn.h"

namespace chainpeek::net {

// The limit for `timeoutSeconds` from `now`: none for 0, already passed for
// a negative value. Counts too large for the clock saturate instead of
// wrapping around.
Deadline deadlineAfter(SteadyTime now, int64_t timeoutSeconds);

// The same, from the current time.
Deadline deadlineAfter(int64_t timeoutSeconds);

// The error of an operation that ran under `deadline`: once the limit has
// expired, whatever the interrupted operation met, the cause is the limit,
// "context deadline exceeded".
Error blameLimit(const Error& e, const Deadline& deadline);

}  // namespace chainpeek::net

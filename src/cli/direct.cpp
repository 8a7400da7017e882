#include "cli/direct.h"

#include <chrono>
#include <limits>

#include "net/dial.h"

namespace chainpeek::cli {
namespace {

Error deadlineExceeded() { return Error("context deadline exceeded", ErrorKind::Timeout); }

}  // namespace

net::Deadline deadlineAfter(net::SteadyTime now, int64_t timeoutSeconds) {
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
  return net::SteadyTime(std::chrono::duration_cast<net::SteadyTime::duration>(nanoseconds(at)));
}

Result<DirectConnection> connectDirect(const std::string& hostname, int64_t timeoutSeconds,
                                       const tls::Config& config) {
  const net::Deadline deadline = deadlineAfter(std::chrono::steady_clock::now(), timeoutSeconds);
  Result<std::unique_ptr<net::Conn>> dialed = net::dial(hostname, deadline);
  if (!dialed) return dialed.error();

  DirectConnection c;
  c.conn = std::move(*dialed);
  // The same limit covers the handshake, the verify dumper's time included.
  c.conn->setDeadline(deadline);
  c.client = std::make_unique<tls::Client>(*c.conn);
  Status handshake = c.client->handshake(config);
  if (!handshake) {
    const bool expired = handshake.error().kind == ErrorKind::Timeout ||
                         (deadline && std::chrono::steady_clock::now() >= *deadline);
    c.client.reset();
    (void)c.conn->close();
    // Whatever the interrupted handshake met, the cause is the limit.
    if (expired) return deadlineExceeded();
    return handshake.error();
  }
  return c;
}

}  // namespace chainpeek::cli

#include "cli/direct.h"

#include <chrono>
#include <limits>

#include "net/deadline.h"
#include "net/dial.h"

namespace chainpeek::cli {
namespace {

Error deadlineExceeded() { return Error("context deadline exceeded", ErrorKind::Timeout); }

}  // namespace

Result<DirectConnection> connectDirect(const std::string& hostname, int64_t timeoutSeconds,
                                       const tls::Config& config, DirectFacts* facts) {
  DirectFacts ignored;
  DirectFacts& f = facts != nullptr ? *facts : ignored;
  const auto start = std::chrono::steady_clock::now();
  const net::Deadline deadline = net::deadlineAfter(timeoutSeconds);
  Result<std::unique_ptr<net::Conn>> dialed = net::dial(hostname, deadline);
  const auto connected = std::chrono::steady_clock::now();
  f.connect = connected - start;
  if (!dialed) return dialed.error();

  DirectConnection c;
  c.conn = std::move(*dialed);
  f.remoteAddress = c.conn->peerAddress();
  // The same limit covers the handshake, the verify dumper's time included.
  c.conn->setDeadline(deadline);
  c.client = std::make_unique<tls::Client>(*c.conn);
  Status handshake = c.client->handshake(config);
  f.handshake = std::chrono::steady_clock::now() - connected;
  f.tls = c.client->facts();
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

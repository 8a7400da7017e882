/*
 * Dials a host and runs the TLS handshake on the resulting connection, both against one deadline,
 * so a slow dial leaves the handshake less time. Facts are filled in as the steps end, on failure
 * too, so the caller can tell how far the attempt got.
 */
#include "cli/direct.h"

#include "net/deadline.h"
#include "net/dial.h"

namespace chainpeek::cli {

Result<DirectConnection> connectDirect(const std::string& hostname, int64_t timeoutSeconds,
                                       const tls::Config& config, DirectFacts* facts) {
  DirectFacts ignored;
  DirectFacts& f = facts != nullptr ? *facts : ignored;
  const auto start = std::chrono::steady_clock::now();
  const net::Deadline deadline = net::deadlineAfter(timeoutSeconds);
  Result<std::unique_ptr<net::Conn>> dialed = net::dial(hostname, deadline);
  const auto connected = std::chrono::steady_clock::now();
  f.connect = connected - start;
  if (!dialed) {
    f.stage = "dial";
    f.timedOut = dialed.error().kind == ErrorKind::Timeout;
    return dialed.error();
  }

  DirectConnection c;
  c.conn = std::move(*dialed);
  f.remoteAddress = c.conn->peerAddress();
  // The same limit covers the handshake, the verify dumper's time included.
  c.conn->setDeadline(deadline);
  c.client = std::make_unique<tls::Client>(*c.conn);
  Status handshake = c.client->handshake(config);
  f.handshake = std::chrono::steady_clock::now() - connected;
  // Read before the result is checked, because the failure branch destroys the client and closes
  // the connection.
  f.tls = c.client->facts();
  f.bytesReceived = c.conn->bytesReceived();
  if (!handshake) {
    Error failure = net::blameLimit(handshake.error(), deadline);
    f.stage = "handshake";
    f.timedOut = failure.kind == ErrorKind::Timeout;
    // The client was built on *c.conn, so it is destroyed while the connection still exists.
    c.client.reset();
    (void)c.conn->close();
    return failure;
  }
  return c;
}

}  // namespace chainpeek::cli

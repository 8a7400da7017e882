// The direct connection: TCP to the target, then the TLS handshake, all under
// one time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "tls/client.h"

namespace chainpeek::cli {

// What a completed handshake leaves: the connection stays open and unused
// until the process ends.
struct DirectConnection {
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<tls::Client> client;
};

// Dials `hostname`, then runs the handshake with `config` (whose server name
// the caller has set). On failure the TCP connection is closed and the error
// carries the text for the failure line; an expired limit during the
// handshake reads "context deadline exceeded".
Result<DirectConnection> connectDirect(const std::string& hostname, int64_t timeoutSeconds,
                                       const tls::Config& config);

}  // namespace chainpeek::cli

// The direct connection: TCP to the target, then the TLS handshake, all under
// one time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// What the attempt got to know, whether it succeeded or not.
struct DirectFacts {
  std::string remoteAddress;               // empty when the dial failed
  std::optional<tls::SessionFacts> tls;    // when a handshake ran
  std::chrono::steady_clock::duration connect{}, handshake{};
  // Where a failed attempt stopped: "dial" or "handshake".
  std::optional<std::string> stage;
  uint64_t bytesReceived = 0;  // the handshake's
  bool timedOut = false;       // the time limit ended it
};

// Dials `hostname`, then runs the handshake with `config` (whose server name
// the caller has set). On failure the TCP connection is closed and the error
// carries the text for the failure line; an expired limit during the
// handshake reads "context deadline exceeded".
Result<DirectConnection> connectDirect(const std::string& hostname, int64_t timeoutSeconds,
                                       const tls::Config& config, DirectFacts* facts = nullptr);

}  // namespace chainpeek::cli

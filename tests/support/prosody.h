// A real Prosody for XMPP STARTTLS tests: client connections on 127.0.0.1
// only (no server-to-server, no HTTP), for the given domains, from its own
// configuration and data directory in a throw-away directory, run as the
// `prosody` system user (Prosody refuses root). Every domain presents the
// same chain. Without TLS the tls module is disabled, so the stream features
// offer no <starttls/>. See real_server.h for the life cycle.
#pragma once

#include "support/real_server.h"

namespace chainpeek::testsupport {

class Prosody : public RealServer {
 public:
  Prosody(const ServerTls& tls, const std::vector<std::string>& domains);
  int port() const { return ports().empty() ? 0 : ports()[0]; }
};

}  // namespace chainpeek::testsupport

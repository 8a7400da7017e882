// A real Dovecot for IMAP and POP3 STARTTLS tests: one server with an IMAP
// and a POP3 listener on 127.0.0.1, from its own configuration file, base
// and state directories in a throw-away directory. Its master runs as root,
// as Dovecot is designed to, and runs its login processes as `dovenull` and
// its internal ones as `dovecot`. Without TLS (ssl = no) it offers no
// STARTTLS in its capabilities and rejects STLS. See real_server.h for the
// life cycle.
#pragma once

#include "support/real_server.h"

namespace chainpeek::testsupport {

class Dovecot : public RealServer {
 public:
  explicit Dovecot(const ServerTls& tls);
  int imapPort() const { return ports().size() == 2 ? ports()[0] : 0; }
  int pop3Port() const { return ports().size() == 2 ? ports()[1] : 0; }
};

}  // namespace chainpeek::testsupport

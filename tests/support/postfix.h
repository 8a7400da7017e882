// A real Postfix for SMTP STARTTLS tests: a master process with only smtpd
// on 127.0.0.1 (and the tlsmgr and postlogd it needs), chroot off, from its
// own configuration directory (master -c DIR) and queue directory in a
// throw-away directory. The master runs as root, as Postfix is designed to;
// its daemons run as `postfix`. Nothing is ever delivered: no destination
// is local and no mail is relayed. Without TLS (smtpd_tls_security_level =
// none) the EHLO reply lists no STARTTLS. See real_server.h for the life
// cycle.
#pragma once

#include "support/real_server.h"

namespace chainpeek::testsupport {

class Postfix : public RealServer {
 public:
  explicit Postfix(const ServerTls& tls);
  int port() const { return ports().empty() ? 0 : ports()[0]; }
};

}  // namespace chainpeek::testsupport

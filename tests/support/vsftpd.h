// A real vsftpd for FTP STARTTLS (AUTH TLS) tests, on 127.0.0.1 from its
// own configuration file in a throw-away directory. Its listener runs as
// root, as vsftpd is designed to, and its sessions drop to `ftp`. Nobody can
// log in. Without TLS (ssl_enable=NO) it answers AUTH TLS with a 530. See
// real_server.h for the life cycle.
#pragma once

#include "support/real_server.h"

namespace chainpeek::testsupport {

class Vsftpd : public RealServer {
 public:
  explicit Vsftpd(const ServerTls& tls);
  int port() const { return ports().empty() ? 0 : ports()[0]; }
};

}  // namespace chainpeek::testsupport

#include "starttls/ldap_mode.h"

namespace chainpeek::starttls {

int runLdap(const std::string& hostname, int64_t timeout, const tls::Config& tlsconfig,
            const std::string& version, const LdapIo& io) {
  auto conn = LdapConn::dial(hostname, timeout, io);
  if (!conn.ok()) {
    io.out->write("Oh no! I failed to connect :( err=" + conn.error().text + "\n");
    return 0;
  }
  io.out->write("I've connected. Now I'm sending a StartTLS message to kick things off.\n");
  // A refusal, a broken answer or a failed handshake all end the same way:
  // whatever the verify dumper printed is the report.
  (void)(*conn)->startTLS(tlsconfig);
  io.out->write("Goodbye from chainpeek " + version + "!\n");
  (*conn)->close();
  return 0;
}

}  // namespace chainpeek::starttls

#include "starttls/ldap_mode.h"

namespace chainpeek::starttls {

int runLdap(const std::string& hostname, int64_t timeout, const tls::Config& tlsconfig,
            const std::string& version, const LdapIo& io, LdapRun* facts) {
  LdapRun ignored;
  LdapRun& f = facts != nullptr ? *facts : ignored;
  const auto start = std::chrono::steady_clock::now();
  auto conn = LdapConn::dial(hostname, timeout, io);
  const auto connected = std::chrono::steady_clock::now();
  f.connect = connected - start;
  if (!conn.ok()) {
    f.dialError = conn.error();
    io.out->write("Oh no! I failed to connect :( err=" + conn.error().text + "\n");
    return 0;
  }
  f.remoteAddress = (*conn)->peerAddress();
  io.out->write("I've connected. Now I'm sending a StartTLS message to kick things off.\n");
  // A refusal, a broken answer or a failed handshake all end the same way:
  // whatever the verify dumper printed is the report.
  f.startTls = (*conn)->startTLS(tlsconfig);
  f.handshake = std::chrono::steady_clock::now() - connected;
  f.answer = (*conn)->answer();
  if (const tls::Client* client = (*conn)->tlsClient()) {
    f.tls = client->facts();
    f.handshakeCompleted = client->handshakeComplete();
  }
  io.out->write("Goodbye from chainpeek " + version + "!\n");
  (*conn)->close();
  return 0;
}

}  // namespace chainpeek::starttls

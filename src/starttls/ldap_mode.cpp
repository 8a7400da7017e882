#include "starttls/ldap_mode.h"

namespace chainpeek::starttls {

RunFacts runLdap(const Protocol&, const Target& target, const tls::Config& config, const LdapIo& io) {
  RunFacts facts;
  auto conn = LdapConn::dial(target.hostname, target.timeout, io);
  if (!conn.ok()) {
    io.out->write("Oh no! I failed to connect :( err=" + conn.error().text + "\n");
    facts.failure = conn.error();
    return facts;
  }
  facts.connected = true;
  io.out->write("I've connected. Now I'm sending a StartTLS message to kick things off.\n");
  // A refusal, a broken answer or a failed handshake all end the same way:
  // whatever the verify dumper printed is the report.
  (void)(*conn)->startTLS(config);
  if (const auto& response = (*conn)->response()) {
    Outcome o;
    o.accepted = response->resultCode == 0;
    o.resultCode = response->resultCode;
    o.diagnosticMessage = response->diagnosticMessage;
    facts.outcome = o;
  }
  facts.handshakeCompleted = (*conn)->state() == LdapConn::State::Tls;
  io.out->write("Goodbye from chainpeek " + target.version + "!\n");
  (*conn)->close();
  return facts;
}

}  // namespace chainpeek::starttls

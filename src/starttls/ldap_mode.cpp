/*
 * Runs one target from dial to close and gathers what happened into RunFacts, which goes to
 * target.end and is then returned. A failed dial ends early, without an outcome; later failures
 * still pass through the common path, so the facts keep whatever the server answered.
 */
#include "starttls/ldap_mode.h"

namespace chainpeek::starttls {

RunFacts runLdap(const Protocol&, const Target& target, const tls::Config& config, const LdapIo& io) {
  RunFacts facts;
  const auto end = [&] {
    if (target.end) target.end(facts);
  };
  const auto start = std::chrono::steady_clock::now();
  auto conn = LdapConn::dial(target.hostname, target.timeout, io);
  const auto connected = std::chrono::steady_clock::now();
  facts.connect = connected - start;
  if (!conn.ok()) {
    facts.failure = conn.error();
    facts.error = conn.error().text;
    facts.stage = "dial";
    facts.timedOut = conn.error().kind == ErrorKind::Timeout;
    end();
    return facts;
  }
  facts.connected = true;
  facts.remoteAddress = (*conn)->peerAddress();
  io.out->write("I've connected. Now I'm sending a StartTLS message to kick things off.\n");
  // A refusal, a broken answer or a failed handshake all end the same way:
  // whatever the verify dumper printed is the report.
  const Status started = (*conn)->startTLS(config);
  // Counted from the end of the dial, so it spans the StartTLS round trip as well as the TLS
  // handshake.
  facts.handshake = std::chrono::steady_clock::now() - connected;
  facts.bytesReceived = (*conn)->bytesReceived();
  if (!started.ok()) {
    facts.error = started.error().text;
    // The TLS client is created only after the server accepts StartTLS, so its presence tells the
    // two stages apart.
    facts.stage = (*conn)->tlsClient() != nullptr ? "handshake" : "starttls";
    facts.timedOut = started.error().kind == ErrorKind::Timeout;
  }
  Outcome o;
  // Without a readable answer the outcome stays not accepted, with no result code.
  if (const auto& response = (*conn)->response()) {
    o.accepted = response->resultCode == 0;
    o.resultCode = response->resultCode;
    o.diagnosticMessage = response->diagnosticMessage;
  }
  facts.outcome = o;
  if (const tls::Client* client = (*conn)->tlsClient()) facts.tls = client->facts();
  // Read before close(), which sets the state to Closed.
  facts.handshakeCompleted = (*conn)->state() == LdapConn::State::Tls;
  end();
  (*conn)->close();
  return facts;
}

}  // namespace chainpeek::starttls

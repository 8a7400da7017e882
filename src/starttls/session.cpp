// The run of every protocol with an exchange: dial, exchange, handshake and
// close in one place.
#include "net/deadline.h"
#include "net/dial.h"
#include "starttls/protocols.h"

namespace chainpeek::starttls {
namespace {

// The quit and close_notify are a few bytes into an empty send buffer; a
// server that stopped reading is not waited for.
constexpr int64_t kQuitSeconds = 1;

}  // namespace

RunFacts runExchange(const Protocol& protocol, const Target& target, const tls::Config& config,
                     const LdapIo& io) {
  RunFacts facts;
  Output& out = *io.out;
  const auto start = std::chrono::steady_clock::now();
  auto connected = start;
  const auto end = [&] {
    if (target.end) target.end(facts);
  };
  auto fail = [&](const Error& e, const char* stage) {
    facts.failure = e;
    facts.error = e.text;
    facts.stage = stage;
    facts.timedOut = e.kind == ErrorKind::Timeout;
    if (facts.connected) facts.handshake = std::chrono::steady_clock::now() - connected;
    end();
    return facts;
  };

  const net::Deadline deadline = net::deadlineAfter(target.timeout);
  auto dialed = net::dialTcp(target.hostname, deadline);
  connected = std::chrono::steady_clock::now();
  facts.connect = connected - start;
  if (!dialed.ok()) return fail(dialed.error(), "dial");
  facts.connected = true;
  net::TcpConn& conn = **dialed;
  facts.remoteAddress = conn.peerAddress();
  out.write("I've connected. Now I'm asking the " + std::string(protocol.displayName) +
            " server to start TLS...\n");

  conn.setDeadline(deadline);
  auto outcome = protocol.exchange(conn, ExchangeContext{conn.localAddress(), target.domain});
  facts.bytesReceived = conn.bytesReceived();
  if (!outcome.ok()) {
    (void)conn.close();
    return fail(net::blameLimit(outcome.error(), deadline), "starttls");
  }
  facts.outcome = *outcome;
  if (!outcome->accepted) {
    const std::string refusal = refusalLine(*outcome);
    facts.error = refusal.substr(0, refusal.size() - 1);
    facts.stage = "starttls";
    facts.handshake = std::chrono::steady_clock::now() - connected;
    out.write(refusal);
    end();
    (void)conn.close();
    return facts;
  }

  tls::Client client(conn);
  const Status handshake = client.handshake(config);
  facts.tls = client.facts();
  facts.bytesReceived = conn.bytesReceived();
  if (!handshake.ok()) {
    Error failure = net::blameLimit(handshake.error(), deadline);
    (void)conn.close();
    return fail(failure, "handshake");
  }
  facts.handshakeCompleted = true;
  facts.handshake = std::chrono::steady_clock::now() - connected;
  end();

  // The run is over: say goodbye without waiting for an answer.
  conn.setDeadline(net::deadlineAfter(kQuitSeconds));
  const std::string quit = protocol.quit(*outcome);
  if (quit.empty() || client.write(asBytes(quit)).ok()) (void)client.closeNotify();
  (void)conn.close();
  return facts;
}

}  // namespace chainpeek::starttls

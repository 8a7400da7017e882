// The exchanges that ask a server to start TLS, one module per protocol.
// Each runs on the plain connection, under whatever deadline the connection
// carries, and ends in "switch now" or a refusal; its only error is the
// connection's time limit.
#pragma once

#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "starttls/outcome.h"

namespace chainpeek::starttls {

struct ExchangeContext {
  // The connection's local address as "ip:port" or "[ip]:port": SMTP names
  // the client by its address literal, which every server accepts.
  std::string localAddress;
  // The domain an XMPP stream is opened to.
  std::string domain;
};

using Exchange = Result<Outcome> (*)(net::Conn& conn, const ExchangeContext& context);

Result<Outcome> smtpExchange(net::Conn& conn, const ExchangeContext& context);
Result<Outcome> imapExchange(net::Conn& conn, const ExchangeContext& context);
Result<Outcome> pop3Exchange(net::Conn& conn, const ExchangeContext& context);
Result<Outcome> ftpExchange(net::Conn& conn, const ExchangeContext& context);
Result<Outcome> xmppExchange(net::Conn& conn, const ExchangeContext& context);
Result<Outcome> postgresExchange(net::Conn& conn, const ExchangeContext& context);

// The SMTP client name for a local address: "[127.0.0.1]", "[IPv6:::1]".
std::string smtpAddressLiteral(const std::string& localAddress);

// The opening of an XMPP client stream to `domain` (quoted as an attribute).
std::string xmppStreamHeader(const std::string& domain);

}  // namespace chainpeek::starttls

// The STARTTLS protocols, one row each: what -starttls calls it, its port,
// how it asks the server to switch, what it says after the handshake, and
// the run that puts these together. Adding a protocol adds one exchange
// module and one row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "starttls/exchange.h"
#include "starttls/ldap_conn.h"
#include "tls/client.h"

namespace chainpeek::starttls {

// What one run is aimed at.
struct Target {
  std::string hostname;  // "host:port", dialled as it is
  int64_t timeout = 2;   // -timeout, in seconds
  std::string domain;    // what an XMPP stream is opened to
  std::string version;   // for the farewell line
};

// What became of the run, for whoever reports it beyond the printed lines.
struct RunFacts {
  bool connected = false;          // the dial succeeded
  std::string remoteAddress;       // as dialled, once connected
  std::optional<Outcome> outcome;  // how the exchange ended, once it did
  std::optional<Error> failure;    // the error of the failure line, if one was printed
  // What ended the connection or the handshake: the failure, or the refusal
  // in the words the run printed (LDAP's, which it does not print).
  std::optional<std::string> error;
  std::optional<tls::SessionFacts> tls;  // once a handshake ran
  bool handshakeCompleted = false;
  // The dial; the exchange and the handshake after it.
  std::chrono::steady_clock::duration connect{}, handshake{};
};

struct Protocol;
// Dial, exchange, handshake, farewell and close, printing as it goes.
using Run = RunFacts (*)(const Protocol& protocol, const Target& target, const tls::Config& config,
                         const LdapIo& io);

struct Protocol {
  std::string_view name;         // the -starttls value
  int64_t defaultPort = 0;
  std::string_view displayName;  // "I'm asking the SMTP server..."
  Exchange exchange = nullptr;   // on the plain connection
  // Sent over TLS after the handshake, the polite end of the session.
  std::string (*quit)(const Outcome& outcome) = nullptr;
  // The handshake carries the name taken from the target; LDAP's carries
  // only one given by -servername.
  bool sendsServerName = true;
  Run run = nullptr;
};

std::span<const Protocol> protocols();
// The row for a -starttls value (exact, lower case), or nullptr.
const Protocol* findProtocol(std::string_view name);

// "smtp, imap, pop3, ftp, xmpp, postgres or ldap": for the usage text.
std::string protocolNames();

// The run of every row with an exchange: one time limit over the dial, the
// exchange and the handshake; the refusal and failure lines; the polite
// quit after the farewell.
RunFacts runExchange(const Protocol& protocol, const Target& target, const tls::Config& config,
                     const LdapIo& io);

}  // namespace chainpeek::starttls

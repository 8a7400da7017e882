// The STARTTLS protocols, one row each: what -starttls calls it, its port,
// how it asks the server to switch, what it says after the handshake, and
// the run that puts these together. Adding a protocol adds one exchange
// module and one row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "starttls/exchange.h"
#include "starttls/ldap_conn.h"
#include "tls/client.h"

namespace chainpeek::starttls {

struct RunFacts;

// The end of the run, which the run sequence owns: called once, when the
// session is over and before it is closed (before the polite quit), with
// the facts as they stand then. It prints the failure line when
// facts.failure is set, the farewell otherwise.
using EndOfRun = std::function<void(const RunFacts& facts)>;

// What one run is aimed at.
struct Target {
  std::string hostname;  // "host:port", dialled as it is
  int64_t timeout = 2;   // -timeout, in seconds
  std::string domain;    // what an XMPP stream is opened to
  EndOfRun end;          // may be empty: nothing is said at the end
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
  // Where a run that did not complete its handshake stopped: "dial",
  // "starttls" (a refusal included) or "handshake".
  std::optional<std::string> stage;
  uint64_t bytesReceived = 0;  // the exchange's and the handshake's
  bool timedOut = false;       // the time limit ended it
};

struct Protocol;
// Dial, exchange, handshake, the end of the run and close, printing as it
// goes.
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
  // The failure line quotes the error ('%s'); LDAP's writes it bare.
  bool quotesFailure = true;
};

std::span<const Protocol> protocols();
// The row for a -starttls value (exact, lower case), or nullptr.
const Protocol* findProtocol(std::string_view name);

// "smtp, imap, pop3, ftp, xmpp, postgres or ldap": for the usage text.
std::string protocolNames();

// The run of every row with an exchange: one time limit over the dial, the
// exchange and the handshake; the refusal line; the polite quit after the
// end of the run.
RunFacts runExchange(const Protocol& protocol, const Target& target, const tls::Config& config,
                     const LdapIo& io);

}  // namespace chainpeek::starttls

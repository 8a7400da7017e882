#include "starttls/protocols.h"

#include "starttls/ldap_mode.h"

namespace chainpeek::starttls {
namespace {

std::string quitCommand(const Outcome&) { return "QUIT\r\n"; }

// The tag after the exchange's last one.
std::string imapLogout(const Outcome& o) {
  const int n = o.commandsSent + 1;
  return "a" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n) + " LOGOUT\r\n";
}

std::string xmppClose(const Outcome&) { return "</stream:stream>"; }

// Right after the switch the server waits for a startup message; a
// Terminate there is read as a startup packet of absurd length and logged as
// an error. close_notify alone ends the session cleanly.
std::string postgresNothing(const Outcome&) { return {}; }

constexpr Protocol kProtocols[] = {
    {"smtp", 25, "SMTP", &smtpExchange, &quitCommand, true, &runExchange, true},
    {"imap", 143, "IMAP", &imapExchange, &imapLogout, true, &runExchange, true},
    {"pop3", 110, "POP3", &pop3Exchange, &quitCommand, true, &runExchange, true},
    {"ftp", 21, "FTP", &ftpExchange, &quitCommand, true, &runExchange, true},
    {"xmpp", 5222, "XMPP", &xmppExchange, &xmppClose, true, &runExchange, true},
    {"postgres", 5432, "PostgreSQL", &postgresExchange, &postgresNothing, true, &runExchange, true},
    // LDAP's BER client runs its own exchange, waits and close.
    {"ldap", 389, "LDAP", nullptr, nullptr, false, &runLdap, false},
};

}  // namespace

std::span<const Protocol> protocols() { return kProtocols; }

const Protocol* findProtocol(std::string_view name) {
  for (const Protocol& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

std::string protocolNames() {
  std::string out;
  const size_t n = std::size(kProtocols);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += kProtocols[i].name;
  }
  return out;
}

}  // namespace chainpeek::starttls

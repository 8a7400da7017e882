// An LDAP connection that does one thing: switch itself to TLS with the
// StartTLS extended operation, so the TLS client can fetch the server's
// certificates, and close again. It sends no other request, not even Unbind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "base/time.h"
#include "net/conn.h"
#include "starttls/ldap_message.h"
#include "tls/client.h"

namespace chainpeek::starttls {

// Where the client's log lines (standard error, time-stamped) and message
// dumps (standard output) go, and the clock of the time stamps.
struct LdapIo {
  Output* out = &standardOutput();
  Output* log = &standardError();
  Clock clock = systemClock();
};

// "YYYY/MM/DD HH:MM:SS" in the local time zone, the log lines' prefix.
std::string logTimestamp(Timestamp t);

class LdapConn {
 public:
  enum class State {
    Plain,         // dialled, nothing sent
    Refused,       // StartTLS answered with anything but success, or unanswered
    Tls,           // handshake completed
    Closed,        // closed by close(), a failed handshake, or the peer
  };

  // Takes over a connected stream. A timeout above 0 bounds, separately, the
  // wait for the StartTLS response and the TLS handshake.
  LdapConn(std::unique_ptr<net::Conn> conn, int64_t timeoutSeconds, LdapIo io = {});
  // Closes, as close() does, if that has not happened yet.
  ~LdapConn();
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;

  // Opens the TCP connection, the connect bounded as -timeout says (name
  // lookup included). The error reads
  // "LDAP Result Code 200 \"Network Error\": " and the dialer's text.
  static Result<std::unique_ptr<LdapConn>> dial(const std::string& address, int64_t timeoutSeconds,
                                                LdapIo io = {});

  // Sends the StartTLS request, waits for the answer to it and, on success,
  // runs the TLS handshake over the same stream with `config` as given (so a
  // config without a server name sends none). Any error leaves the state
  // Refused or Closed; the caller is expected to go on regardless.
  Status startTLS(const tls::Config& config);

  // After a completed handshake: close_notify (5 seconds at most for the
  // write), then the TCP close; otherwise the TCP close alone. An error is
  // logged, not returned. Only the first call does anything.
  void close();

  State state() const { return state_; }
  // The server's answer to StartTLS, once one was judged (a refusal
  // included); empty when none came or it could not be read.
  const std::optional<LdapResult>& response() const { return response_; }
  // The TLS client, once a handshake was started; null before.
  const tls::Client* tlsClient() const { return tls_.get(); }
  std::string peerAddress() const { return conn_->peerAddress(); }
  // Every byte read from the server so far.
  uint64_t bytesReceived() const { return conn_->bytesReceived(); }

 private:
  Status waitForStartTlsResponse();
  void closeTransport();
  void logLine(const std::string& text);

  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<tls::Client> tls_;  // declared after conn_: it refers to it
  int64_t timeoutSeconds_;
  LdapIo io_;
  State state_ = State::Plain;
  std::optional<LdapResult> response_;
};

}  // namespace chainpeek::starttls

#include "starttls/ldap_conn.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "net/deadline.h"
#include "net/dial.h"
#include "starttls/ber.h"
#include "starttls/ldap_message.h"

namespace chainpeek::starttls {
namespace {

constexpr uint8_t kNetworkError = 200;
constexpr int64_t kCloseNotifyWriteSeconds = 5;
// Longer than any run could last; keeps now() + limit from overflowing.

// The LDAP client's error form: "LDAP Result Code %d %q: %s".
Error ldapResultError(uint8_t code, const char* name, const Error& inner) {
  return Error("LDAP Result Code " + std::to_string(code) + " " + quote(name) + ": " + inner.text,
               inner.kind);
}

}  // namespace

std::string logTimestamp(Timestamp t) {
  const std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "0000/00/00 00:00:00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

LdapConn::LdapConn(std::unique_ptr<net::Conn> conn, int64_t timeoutSeconds, LdapIo io)
    : conn_(std::move(conn)), timeoutSeconds_(timeoutSeconds), io_(std::move(io)) {}

LdapConn::~LdapConn() { close(); }

Result<std::unique_ptr<LdapConn>> LdapConn::dial(const std::string& address,
                                                 int64_t timeoutSeconds, LdapIo io) {
  auto conn = net::dial(address, net::deadlineAfter(timeoutSeconds));
  if (!conn.ok()) return ldapResultError(kNetworkError, "Network Error", conn.error());
  return std::make_unique<LdapConn>(std::move(conn).value(), timeoutSeconds, std::move(io));
}

Status LdapConn::startTLS(const tls::Config& config) {
  if (state_ != State::Plain) return Error("ldap: StartTLS on a connection that is not plain");
  // -timeout bounds only the connect by tradition; an unbounded wait here
  // would let a silent server hang the run forever, so each wait gets the
  // same limit again.
  const int64_t limit = timeoutSeconds_ > 0 ? timeoutSeconds_ : 0;
  conn_->setDeadline(net::deadlineAfter(limit));
  if (Status sent = conn_->writeAll(startTlsRequest()); !sent.ok()) {
    closeTransport();
    return sent;
  }
  if (Status answer = waitForStartTlsResponse(); !answer.ok()) return answer;

  conn_->setDeadline(net::deadlineAfter(limit));
  tls_ = std::make_unique<tls::Client>(*conn_);
  Status handshake = tls_->handshake(config);
  if (!handshake.ok()) {
    // A failed handshake leaves no TLS session to close politely (the TLS
    // client has already sent its alert), so the socket goes at once.
    closeTransport();
    return handshake;
  }
  conn_->setDeadline(std::nullopt);
  state_ = State::Tls;
  return Status::success();
}

Status LdapConn::waitForStartTlsResponse() {
  for (;;) {
    auto bytes = readBerElement(*conn_);
    if (!bytes.ok()) {
      // A peer that closed, reset or spoke no BER leaves nothing to wait
      // for; the reader gives the connection up. A time-out only stops the
      // wait, the connection stays for the ordinary close.
      if (bytes.error().kind == ErrorKind::Timeout) {
        state_ = State::Refused;
      } else {
        closeTransport();
      }
      return bytes.error();
    }
    auto message = decodeBerElement(*bytes);
    if (!message.ok()) {
      closeTransport();
      return message.error();
    }
    if (holdsNothing(*message)) continue;

    auto id = messageIdOf(*message);
    if (!id.ok()) {
      state_ = State::Refused;
      return id.error();
    }
    if (*id != kStartTlsMessageId) {
      // Most likely a notice of disconnection (ID 0). Nothing after it is
      // read, so StartTLS is over: waiting on would only wait for the limit.
      // The flag is whether the connection is closing, never so while a
      // request waits.
      logLine("Received unexpected message " + std::to_string(*id) + ", false");
      io_.out->write(dumpBerElement(*message));
      state_ = State::Refused;
      return Error("ldap: unexpected message " + std::to_string(*id) + " while waiting for StartTLS");
    }
    auto result = parseExtendedResponse(*message);
    if (!result.ok()) {
      state_ = State::Refused;
      return result.error();
    }
    response_ = *result;
    if (result->resultCode != 0) {
      state_ = State::Refused;
      return Error("ldap: StartTLS refused with result code " + std::to_string(result->resultCode) +
                   ": " + result->diagnosticMessage);
    }
    return Status::success();
  }
}

void LdapConn::close() {
  if (state_ == State::Closed) return;
  const bool tls = state_ == State::Tls;
  state_ = State::Closed;
  Status status;
  if (tls) {
    conn_->setDeadline(net::deadlineAfter(kCloseNotifyWriteSeconds));
    status = tls_->closeNotify();
  }
  Status closed = conn_->close();
  if (status.ok()) status = closed;
  if (!status.ok()) logLine(status.error().text);
}

void LdapConn::closeTransport() {
  state_ = State::Closed;
  if (Status closed = conn_->close(); !closed.ok()) logLine(closed.error().text);
}

void LdapConn::logLine(const std::string& text) {
  io_.log->write(logTimestamp(io_.clock()) + " " + text + "\n");
}

}  // namespace chainpeek::starttls

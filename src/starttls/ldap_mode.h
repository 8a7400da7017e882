// The -ldap branch of a run: reach the TLS handshake through LDAP StartTLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/output.h"
#include "starttls/ldap_conn.h"
#include "tls/client.h"

namespace chainpeek::starttls {

// Dials `hostname` ("host:port") with -timeout's connect limit, prints the
// failure line or the progress line, runs StartTLS with `tlsconfig` (whose
// server name is empty unless -servername gave one), prints the farewell with
// `version`, then closes. What StartTLS returned is never shown. Returns the
// exit status, 0 on every path. `io` carries stdout/stderr/clock, tests
// substitute them.
// What the run got to know, for the run's result.
struct LdapRun {
  std::optional<Error> dialError;
  std::string remoteAddress;
  std::optional<LdapResult> answer;      // the StartTLS response that was judged
  Status startTls;                       // what StartTLS returned
  std::optional<tls::SessionFacts> tls;  // when a handshake ran
  bool handshakeCompleted = false;
  std::chrono::steady_clock::duration connect{}, handshake{};
};

int runLdap(const std::string& hostname, int64_t timeout, const tls::Config& tlsconfig,
            const std::string& version, const LdapIo& io = {}, LdapRun* facts = nullptr);

}  // namespace chainpeek::starttls

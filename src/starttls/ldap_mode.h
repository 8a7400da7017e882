// The -ldap branch of a run: reach the TLS handshake through LDAP StartTLS.
#pragma once

#include <cstdint>
#include <string>

#include "base/output.h"
#include "starttls/ldap_conn.h"
#include "tls/client.h"

namespace chainpeek::starttls {

// Dials `hostname` ("host:port") with -timeout's connect limit, prints the
// failure line or the progress line, runs StartTLS with `tlsconfig` (which
// must carry no server name: this mode sends none), prints the farewell with
// `version`, then closes. What StartTLS returned is never shown. Returns the
// exit status, 0 on every path. `io` carries stdout/stderr/clock, tests
// substitute them.
int runLdap(const std::string& hostname, int64_t timeout, const tls::Config& tlsconfig,
            const std::string& version, const LdapIo& io = {});

}  // namespace chainpeek::starttls

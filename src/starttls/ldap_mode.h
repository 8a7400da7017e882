// The LDAP row's run: reach the TLS handshake through LDAP StartTLS.
#pragma once

#include "starttls/protocols.h"

namespace chainpeek::starttls {

// Dials the target with -timeout's connect limit, prints the failure line or
// the progress line, runs StartTLS with `config` (whose server name is empty
// unless -servername gave one), prints the farewell, then closes. What
// StartTLS returned is never shown; the facts keep the server's answer.
RunFacts runLdap(const Protocol& protocol, const Target& target, const tls::Config& config, const LdapIo& io);

}  // namespace chainpeek::starttls

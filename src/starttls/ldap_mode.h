// The LDAP row's run: reach the TLS handshake through LDAP StartTLS.
#pragma once

#include "starttls/protocols.h"

namespace chainpeek::starttls {

// Dials the target with -timeout's connect limit (a failure ends the run at
// once, through target.end), prints the progress line, runs StartTLS with
// `config` (whose server name is empty unless -servername gave one), calls
// target.end, then closes. What StartTLS returned is never shown; the facts
// keep the server's answer.
RunFacts runLdap(const Protocol& protocol, const Target& target, const tls::Config& config, const LdapIo& io);

}  // namespace chainpeek::starttls

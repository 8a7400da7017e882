// The server name a direct connection announces, derived from the target
// address. It only feeds server name indication; nothing is verified with it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace chainpeek::cli {

// The host part of `hostname` (before its last ':'). Empty (no indication)
// when it is an IPv4 or IPv6 literal, once one pair of enclosing brackets and
// a "%zone" suffix are set aside for that test; otherwise the host part as
// written, brackets and '%' included, without trailing dots.
std::string serverNameFor(std::string_view hostname);

// The same rule for a host part on its own: "::1" is a literal, "name." is
// sent as "name".
std::string serverNameFromHost(std::string_view host);

// A name given on its own (-servername): trailing dots go first, so
// "127.0.0.1." is a literal too and announces nothing.
std::string serverNameGiven(std::string_view given);

// Whether a -servername value can be announced: an address literal, or a
// host name by the verifier's rule once its trailing dots are removed.
// Empty counts as not given. The error is the reason alone.
Status acceptServerName(std::string_view given);

// The name an XMPP stream is opened to: what the handshake announces, or,
// for an address literal, the literal without brackets. `given` is
// -servername, else -host, else -ip.
std::string xmppDomain(std::string_view given);

}  // namespace chainpeek::cli

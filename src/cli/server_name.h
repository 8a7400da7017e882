// The server name a direct connection announces, derived from the target
// address. It only feeds server name indication; nothing is verified with it.
#pragma once

#include <string>
#include <string_view>

namespace chainpeek::cli {

// The host part of `hostname` (before its last ':'). Empty (no indication)
// when it is an IPv4 or IPv6 literal, once one pair of enclosing brackets and
// a "%zone" suffix are set aside for that test; otherwise the host part as
// written, brackets and '%' included, without trailing dots.
std::string serverNameFor(std::string_view hostname);

// The same rule for a name given on its own (-servername), which has no
// port to cut: "::1" is a literal, "name." is sent as "name".
std::string serverNameFromHost(std::string_view host);

}  // namespace chainpeek::cli

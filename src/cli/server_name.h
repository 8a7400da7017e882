// The server name a direct connection announces, derived from the target
// address. It only feeds server name indication; nothing is verified with it.
#pragma once

#include <string>
#include <string_view>

namespace chainpeek::cli {

// The host part of `hostname` (before its last ':'), without one pair of
// enclosing brackets and without a "%zone" suffix. Empty (no indication)
// when that is an IPv4 or IPv6 literal; otherwise the name without trailing
// dots.
std::string serverNameFor(std::string_view hostname);

}  // namespace chainpeek::cli

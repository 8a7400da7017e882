// Private network (and mount) namespaces for test peers and sandboxes, so a
// test can own loopback ports and resolver files without touching the host.
#pragma once

#include <string>

namespace chainpeek::testing {

// Moves the calling process (a freshly forked, single-threaded child) into a
// new network namespace, and a new mount namespace too when asked. Falls back
// to a user namespace mapping the current ids when that is what it takes.
// Returns "" or the reason it failed.
std::string enterPrivateNamespaces(bool mountToo);

// Brings the namespace's loopback interface up; "" or the reason it failed.
std::string bringLoopbackUp();

}  // namespace chainpeek::testing

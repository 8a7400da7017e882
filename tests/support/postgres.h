// A real PostgreSQL server for STARTTLS tests: a fresh cluster (initdb) in a
// throw-away directory, run as the `postgres` system user (PostgreSQL
// refuses root), listening on 127.0.0.1 only. With TLS offered it answers
// an SSLRequest with 'S' and presents the given chain; without, ssl=off
// makes it answer 'N'. See real_server.h for the life cycle.
#pragma once

#include "support/real_server.h"

namespace chainpeek::testsupport {

class Postgres : public RealServer {
 public:
  explicit Postgres(const ServerTls& tls);
  int port() const { return ports().empty() ? 0 : ports()[0]; }
};

}  // namespace chainpeek::testsupport

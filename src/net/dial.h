// Opening TCP connections under a deadline.
//
//   auto conn = net::dial("example.test:443", steady_clock::now() + 2s);
//   if (!conn) print(conn.error().text);   // e.g. "dial tcp 10.0.0.1:443: i/o timeout"
//
// The deadline bounds the name lookup and every connect attempt; an expired
// deadline is ErrorKind::Timeout. The connection's later reads and writes are
// bounded by whatever setDeadline() says, not by the dial deadline.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"
#include "net/tcp_conn.h"

namespace chainpeek::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written
};

// Splits "host:port" or "[v6]:port". Errors read
// "address TEXT: too many colons in address", "address TEXT: missing port in
// address" and the like, ready to be wrapped by the caller.
Result<HostPort> splitHostPort(std::string_view address);

// "1.2.3.4:443" or "[::1]:443": the form every error text and the connection's
// address texts use.
std::string joinHostPort(std::string_view host, std::string_view port);

// Resolves the host (IP literals are used as they are; names go through the
// system resolver, bounded by the deadline) and connects to the addresses in
// the resolver's order until one accepts.
Result<std::unique_ptr<Conn>> dial(std::string_view address, Deadline deadline);

// The same, for callers that want the socket's address texts.
Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address, Deadline deadline);

}  // namespace chainpeek::net

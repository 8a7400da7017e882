// A byte stream with a deadline: what the TLS client and the LDAP client run
// over. The TCP implementation lives beside it; tests may supply their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace chainpeek::net {

using SteadyTime = std::chrono::steady_clock::time_point;
using Deadline = std::optional<SteadyTime>;  // nullopt: no limit

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf, or returns 0 when the peer closed the
  // stream. Errors: ErrorKind::Timeout when the deadline expires (the text is
  // the network layer's, e.g. "read tcp A->B: i/o timeout"); others carry the
  // system's text ("read tcp A->B: read: connection reset by peer").
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;

  // Writes all of data or fails (same error conventions as read).
  virtual Status writeAll(ByteView data) = 0;

  // Applies to every later read and write until changed.
  virtual void setDeadline(Deadline deadline) = 0;

  // Closes the stream; later calls do nothing. Returns the close error, if any.
  virtual Status close() = 0;

  // The address that was dialled, "host:port" (an IPv6 address in
  // brackets); empty where the stream has none.
  virtual std::string peerAddress() const { return {}; }

  // Every byte read from the peer so far; 0 where the stream does not count.
  virtual uint64_t bytesReceived() const { return 0; }
};

}  // namespace chainpeek::net

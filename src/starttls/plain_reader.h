// What a server says before TLS, read under the connection's deadline with
// every size a peer controls bounded: lines for the text protocols, raw
// bytes for the others. One reader serves one exchange, so its budgets are
// the whole exchange's.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"

namespace chainpeek::starttls {

// A reply line of any protocol here is a few hundred bytes; the longest a
// server sends before TLS is a capability list.
constexpr size_t kMaxLineSize = 8192;
// Greetings with banners run to a few dozen lines.
constexpr size_t kMaxLines = 128;
// Everything a server may send before it agrees, for every protocol.
constexpr size_t kMaxExchangeBytes = 64 * 1024;

class PlainReader {
 public:
  explicit PlainReader(net::Conn& conn) : conn_(conn) {}

  // The next line without its end (CR LF, or a bare LF). Errors: the
  // connection's own (a time-out keeps ErrorKind::Timeout), "it closed the
  // connection" (ErrorKind::Eof), "its reply was too long", "it sent too
  // many lines", "it sent too much".
  Result<std::string> line();

  // What has arrived, at most `max` bytes, waiting for one read when nothing
  // is buffered. Errors as for line().
  Result<Bytes> some(size_t max);

  // Exactly n bytes (n at most kMaxExchangeBytes). Errors as for line().
  Result<Bytes> exactly(size_t n);

  // Bytes that arrived but were not taken. Once the server has agreed, the
  // next bytes belong to TLS: any here were sent before the handshake and
  // would otherwise be lost or, worse, believed.
  bool hasUnread() const { return start_ < buf_.size(); }

 private:
  // Reads once more into the buffer.
  Status fill();

  net::Conn& conn_;
  Bytes buf_;
  size_t start_ = 0;
  size_t received_ = 0;
  size_t lines_ = 0;
};

// Error texts that end an exchange without a reply to show.
inline constexpr char kClosedText[] = "it closed the connection";
inline constexpr char kTooLongText[] = "its reply was too long";

}  // namespace chainpeek::starttls

// A connected TCP socket as a Conn. Reads and writes wait with poll() until
// the deadline, so a silent peer costs at most the time left, and the socket
// never raises SIGPIPE.
#pragma once

#include <string>

#include "net/conn.h"

namespace chainpeek::net {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket; remoteAddress is the
  // address that was dialled, in formatSocketAddress's form.
  TcpConn(int fd, std::string remoteAddress);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Status writeAll(ByteView data) override;
  void setDeadline(Deadline deadline) override { deadline_ = deadline; }
  Status close() override;

  // "127.0.0.1:40000", "[::1]:443": as the error texts show them.
  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  std::string peerAddress() const override { return remote_; }
  uint64_t bytesReceived() const override { return received_; }
  int fd() const { return fd_; }

 private:
  // "read tcp L->R" / "write tcp L->R"
  std::string opPrefix(const char* op) const;

  int fd_;
  Deadline deadline_;
  std::string local_;
  std::string remote_;
  uint64_t received_ = 0;
};

// The socket address as "ip:port", with an IPv6 address (and its zone) in
// brackets. Empty for families other than IPv4/IPv6.
std::string formatSocketAddress(const void* sockaddr, unsigned length);

// Milliseconds for poll(): -1 without a deadline, 0 once it has passed, and
// rounded up so a wait never ends before the deadline.
int pollTimeoutMs(const Deadline& deadline);

}  // namespace chainpeek::net

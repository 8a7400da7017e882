// Loopback sockets for the test peers: TCP on 127.0.0.1 or ::1 with a port
// the kernel picks, so parallel tests never collide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace chainpeek::testing {

class LoopbackSocket {
 public:
  enum class Kind {
    Listening,  // connections complete in the kernel's backlog
    BoundOnly,  // connections are refused, and the port stays ours while held
  };

  explicit LoopbackSocket(bool ipv6 = false, Kind kind = Kind::Listening);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Empty when bound (and listening, if asked), else what failed.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT" or "[::1]:PORT"

  // The next connection's descriptor (close-on-exec), or -1 when none came
  // within timeout or *stopping was set; stopping is looked at every 50 ms.
  int accept(std::chrono::milliseconds timeout, const std::atomic<bool>* stopping = nullptr) const;

 private:
  bool ipv6_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// A peer that vanishes must give a serving thread EPIPE, not end the test
// process with SIGPIPE; the signal is thread-directed, so blocking it on the
// serving thread leaves the rest of the process alone.
void blockSigpipeOnThisThread();

}  // namespace chainpeek::testing

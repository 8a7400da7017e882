/*
 * Opens a loopback TCP socket on a free port and hands out its connections. The constructor does
 * all the setup and leaves a text in error_ when a step fails; accept then returns -1 at once. The
 * destructor closes the descriptor in either case, while accepted descriptors belong to the
 * caller.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace chainpeek::testing {

LoopbackSocket::LoopbackSocket(bool ipv6, Kind kind) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  // The port in the zeroed address is 0, which asks the kernel to choose one; it is read back
  // below.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (kind == Kind::Listening && ::listen(fd_, 16) != 0)) {
    error_ = std::string("bind/listen: ") + std::strerror(errno);
    return;
  }
  // getsockname takes the buffer size in len and overwrites it, so the full size is set again.
  len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackSocket::address() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

int LoopbackSocket::accept(std::chrono::milliseconds timeout, const std::atomic<bool>* stopping) const {
  if (!error_.empty()) return -1;
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  // Polls at least once, so a zero timeout still takes a waiting connection.
  while (stopping == nullptr || !*stopping) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // The clamp keeps a passed deadline from becoming a negative timeout, which poll takes as
    // endless. With 120 ms left and no connection the waits are about 50, 50, 20 and 0.
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 50))) > 0) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
    if (left <= 0) break;
  }
  return -1;
}

void blockSigpipeOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace chainpeek::testing

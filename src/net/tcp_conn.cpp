#include "net/tcp_conn.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace chainpeek::net {

std::string formatSocketAddress(const void* sa, unsigned length) {
  char host[INET6_ADDRSTRLEN] = {};
  const auto* generic = static_cast<const sockaddr*>(sa);
  if (generic->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (generic->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string text = host;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      text += "%";
      text += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(in6->sin6_scope_id);
    }
    return "[" + text + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

int pollTimeoutMs(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Long deadlines wait in slices; the caller loops and asks again.
  return ms > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(ms);
}

namespace {

bool expired(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

std::string localAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSocketAddress(&ss, len);
}

// Waits until fd is ready for `events` or the deadline passes. Returns false
// on expiry; a poll failure other than EINTR counts as ready so that the
// following system call reports the real error.
bool waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    if (expired(deadline)) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, pollTimeoutMs(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
}

}  // namespace

TcpConn::TcpConn(int fd, std::string remoteAddress)
    : fd_(fd), local_(localAddressOf(fd)), remote_(std::move(remoteAddress)) {}

TcpConn::~TcpConn() { (void)close(); }

std::string TcpConn::opPrefix(const char* op) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_;
}

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
  if (fd_ < 0) return Error(opPrefix("read") + ": use of closed network connection");
  if (buf.empty()) return size_t{0};
  for (;;) {
    // An expired deadline fails the call even when data is waiting, so a
    // chatty peer cannot stretch the time limit.
    if (expired(deadline_)) return Error(opPrefix("read") + ": i/o timeout", ErrorKind::Timeout);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      received_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Error(opPrefix("read") + ": read: " + errnoText(errno));
    if (!waitReady(fd_, POLLIN, deadline_))
      return Error(opPrefix("read") + ": i/o timeout", ErrorKind::Timeout);
  }
}

Status TcpConn::writeAll(ByteView data) {
  if (fd_ < 0) return Error(opPrefix("write") + ": use of closed network connection");
  size_t done = 0;
  while (done < data.size()) {
    if (expired(deadline_)) return Error(opPrefix("write") + ": i/o timeout", ErrorKind::Timeout);
    // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, never SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Error(opPrefix("write") + ": write: " + errnoText(errno));
    if (!waitReady(fd_, POLLOUT, deadline_))
      return Error(opPrefix("write") + ": i/o timeout", ErrorKind::Timeout);
  }
  return Status::success();
}

Status TcpConn::close() {
  if (fd_ < 0) return Status::success();
  int fd = fd_;
  fd_ = -1;
  // close() releases the descriptor even when it reports an error; never retry.
  if (::close(fd) != 0) return Error("close tcp " + local_ + "->" + remote_ + ": " + errnoText(errno));
  return Status::success();
}

}  // namespace chainpeek::net

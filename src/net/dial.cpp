#include "net/dial.h"

#include "base/text.h"
#include "net/lookup_slots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace chainpeek::net {

namespace {

using std::chrono::steady_clock;

// A dial that has several addresses to try gives each attempt a share of the
// time left, but not so small a share that a slow first address is given up
// on before it could answer.
constexpr auto kMinAttemptTime = std::chrono::seconds(2);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool operator==(const SocketAddress& o) const {
    return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
  }
};

Error addressError(std::string_view address, const char* why) {
  return Error("address " + std::string(address) + ": " + why);
}

bool expired(const Deadline& deadline) {
  return deadline && steady_clock::now() >= *deadline;
}

// 0..65535 written in decimal, optionally signed; "" means port 0.
bool parsePort(std::string_view text, uint16_t& port) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return false;
  }
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  if (negative && value != 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// An IPv4 address written in IPv6 form (::ffff:a.b.c.d) is an IPv4 address:
// it is dialled over IPv4, which works on hosts without IPv6, and every text
// names it in dotted form.
void unmapIpv4(SocketAddress& address) {
  if (address.storage.ss_family != AF_INET6) return;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6->sin6_port;
  std::memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], sizeof in.sin_addr);
  address = SocketAddress{};
  std::memcpy(&address.storage, &in, sizeof in);
  address.length = sizeof in;
}

// IP literals, including an IPv6 zone ("fe80::1%eth0"), are used without
// asking the resolver. Only the strict dotted-quad form counts as IPv4.
bool parseLiteral(const std::string& host, uint16_t port, SocketAddress& out) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&out.storage, &in, sizeof in);
    out.length = sizeof in;
    return true;
  }
  std::string base = host;
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    base = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, base.c_str(), &in6.sin6_addr) != 1) return false;
  if (!zone.empty()) {
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      if (*end != '\0' || n > UINT32_MAX) return false;
      index = static_cast<unsigned>(n);
    }
    in6.sin6_scope_id = index;
  }
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&out.storage, &in6, sizeof in6);
  out.length = sizeof in6;
  unmapIpv4(out);
  return true;
}

// What the resolver thread hands back. Shared, because a lookup that outlives
// its deadline is abandoned and finishes on its own.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErrno = 0;
  std::vector<SocketAddress> addresses;
};

// Gives back the lookup's slot once getaddrinfo has returned, however long
// after its caller gave up.
void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  struct SlotReturn {
    ~SlotReturn() { lookupSlots().release(); }
  } slotReturn;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list);
  int sysErrno = errno;
  std::vector<SocketAddress> found;
  for (addrinfo* ai = list; rc == 0 && ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    unmapIpv4(a);
    bool seen = false;
    for (const auto& f : found) seen = seen || f == a;
    if (!seen) found.push_back(a);
  }
  if (list) freeaddrinfo(list);
  std::lock_guard<std::mutex> lock(lookup->mu);
  lookup->rc = rc;
  lookup->sysErrno = sysErrno;
  lookup->addresses = std::move(found);
  lookup->done = true;
  lookup->cv.notify_all();
}

Result<std::vector<SocketAddress>> resolve(const std::string& host, uint16_t port,
                                           const Deadline& deadline) {
  const std::string prefix = "lookup " + host;
  if (expired(deadline)) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);

  // getaddrinfo cannot be interrupted, so it runs on a thread of its own that
  // the dial stops waiting for once the deadline has passed. The thread holds
  // a slot until it is done; waiting for one counts against the deadline.
  if (!lookupSlots().acquire(deadline)) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread(runLookup, lookup, host).detach();
  } catch (const std::system_error&) {
    // No thread to be had (a process limit, say): the lookup runs here, for
    // as long as the resolver's own time-outs let it, and a deadline that
    // passed meanwhile still fails the dial. The waits below find it done.
    runLookup(lookup, host);
    if (expired(deadline)) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);
  }

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (deadline) {
    if (!lookup->cv.wait_until(lock, *deadline, [&] { return lookup->done; }))
      return Error(prefix + ": i/o timeout", ErrorKind::Timeout);
  } else {
    lookup->cv.wait(lock, [&] { return lookup->done; });
  }

  switch (lookup->rc) {
    case 0:
      break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Error(prefix + ": no such host");
    case EAI_SYSTEM:
      return Error(prefix + ": " + errnoText(lookup->sysErrno));
    default: {
      return Error(prefix + ": " + asciiLower(gai_strerror(lookup->rc)));
    }
  }
  if (lookup->addresses.empty()) return Error(prefix + ": no such host");
  std::vector<SocketAddress> result = lookup->addresses;
  for (auto& a : result) {
    if (a.storage.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
  return result;
}

// One non-blocking connect, waited for with poll() until the deadline.
Result<std::unique_ptr<TcpConn>> connectOne(const SocketAddress& address, const Deadline& deadline) {
  const std::string prefix = "dial tcp " + formatSocketAddress(&address.storage, address.length);
  if (expired(deadline)) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);

  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error(prefix + ": socket: " + errnoText(errno));
  auto fail = [&](std::string text, ErrorKind kind = ErrorKind::Generic) {
    ::close(fd);
    return Error(prefix + ": " + text, kind);
  };

  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return fail("connect: " + errnoText(errno));

  if (rc != 0) {
    for (;;) {
      if (expired(deadline)) return fail("i/o timeout", ErrorKind::Timeout);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, pollTimeoutMs(deadline));
      if (n < 0 && errno != EINTR) return fail("poll: " + errnoText(errno));
      if (n <= 0) continue;
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        return fail("connect: " + errnoText(errno));
      if (soError != 0) return fail("connect: " + errnoText(soError));
      break;
    }
  }
  // The dialled address names the peer in every later error text:
  // getpeername fails once a reset has arrived.
  return std::make_unique<TcpConn>(fd, formatSocketAddress(&address.storage, address.length));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(address, "missing port in address");

  std::string_view host;
  size_t bracketSearchFrom = 0;
  size_t closeSearchFrom = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addressError(address, "missing port in address");
    if (end + 1 != lastColon) {
      if (address[end + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    bracketSearchFrom = 1;
    closeSearchFrom = end + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos)
      return addressError(address, "too many colons in address");
  }
  if (address.find('[', bracketSearchFrom) != std::string_view::npos)
    return addressError(address, "unexpected '[' in address");
  if (address.find(']', closeSearchFrom) != std::string_view::npos)
    return addressError(address, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) inside
  // `"literal" + std::string`.
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<std::unique_ptr<TcpConn>> dialTcp(std::string_view address, Deadline deadline) {
  auto split = splitHostPort(address);
  if (!split) return Error::wrap("dial tcp", split.error());
  uint16_t port = 0;
  if (!parsePort(split->port, port))
    return Error::wrap("dial tcp", addressError(split->port, "invalid port"));

  std::vector<SocketAddress> addresses;
  SocketAddress literal;
  if (parseLiteral(split->host, port, literal)) {
    addresses.push_back(literal);
  } else {
    auto resolved = resolve(split->host, port, deadline);
    if (!resolved) return Error::wrap("dial tcp", resolved.error());
    addresses = std::move(resolved.value());
  }

  std::optional<Error> firstError;
  for (size_t i = 0; i < addresses.size(); ++i) {
    Deadline attemptDeadline = deadline;
    if (deadline) {
      auto now = steady_clock::now();
      auto left = *deadline - now;
      // Once the overall limit has passed, the expiry is the error to report,
      // named with the address that was next in line.
      if (left <= steady_clock::duration::zero()) return connectOne(addresses[i], deadline).error();
      auto share = left / static_cast<long>(addresses.size() - i);
      if (share < kMinAttemptTime) share = std::min<steady_clock::duration>(kMinAttemptTime, left);
      attemptDeadline = now + share;
    }
    auto conn = connectOne(addresses[i], attemptDeadline);
    if (conn) return conn;
    if (!firstError) firstError = conn.error();
  }
  return *firstError;
}

Result<std::unique_ptr<Conn>> dial(std::string_view address, Deadline deadline) {
  auto conn = dialTcp(address, deadline);
  if (!conn) return conn.error();
  return std::unique_ptr<Conn>(std::move(conn.value()));
}

}  // namespace chainpeek::net

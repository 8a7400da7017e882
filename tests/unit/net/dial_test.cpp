#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/lookup_slots.h"
#include "support/loopback_socket.h"
#include "support/resolver_sandbox.h"

namespace chainpeek::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The shared loopback socket with this file's conveniences: the family as
// the dialer names it, the port as text, and a bounded wait for a connection.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int family = AF_INET, bool listening = true)
      : socket_(family == AF_INET6, listening ? Kind::Listening : Kind::BoundOnly) {}
  bool ok() const { return socket_.error().empty(); }
  std::string port() const { return std::to_string(socket_.port()); }
  // A connection that arrives within waitMs (0: one already waiting), or -1.
  int acceptPending(int waitMs = 0) { return socket_.accept(std::chrono::milliseconds(waitMs)); }

 private:
  using Kind = chainpeek::testing::LoopbackSocket::Kind;
  chainpeek::testing::LoopbackSocket socket_;
};

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return formatSocketAddress(&ss, len);
}

TEST(SplitHostPort, SplitsAndRejectsLikeTheUserSeesIt) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error is expected
    const char* portOrError;
  };
  const Case cases[] = {
      {"example.test:443", "example.test", "443"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":443", "", "443"},
      {"host:", "host", ""},
      {"::1:443", nullptr, "address ::1:443: too many colons in address"},
      {"a:b:443", nullptr, "address a:b:443: too many colons in address"},
      {"[::1]:443:1", nullptr, "address [::1]:443:1: too many colons in address"},
      {"host", nullptr, "address host: missing port in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]x:443", nullptr, "address [::1]x:443: missing port in address"},
      {"[::1:443", nullptr, "address [::1:443: missing ']' in address"},
      {"a[b:443", nullptr, "address a[b:443: unexpected '[' in address"},
      {"a]b:443", nullptr, "address a]b:443: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitHostPort(c.in);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.portOrError);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.portOrError);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(joinHostPort("127.0.0.1", "443"), "127.0.0.1:443");
}

TEST(Dial, RejectsMalformedTargetsBeforeAnyLookup) {
  // The hosts are names that must never reach a resolver: a lookup here would
  // fail the test by hanging or by giving a lookup error instead.
  const std::pair<const char*, const char*> cases[] = {
      {"never-resolved.test:65536", "dial tcp: address 65536: invalid port"},
      {"never-resolved.test:-1", "dial tcp: address -1: invalid port"},
      {"never-resolved.test:99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
      {"never-resolved.test:http", "dial tcp: address http: invalid port"},
      {"never-resolved.test:+", "dial tcp: address +: invalid port"},
      {"::1:443", "dial tcp: address ::1:443: too many colons in address"},
      {"never-resolved.test:443:443", "dial tcp: address never-resolved.test:443:443: too many colons in address"},
  };
  for (const auto& [target, text] : cases) {
    SCOPED_TRACE(target);
    auto conn = dial(target, steady_clock::now() + 5s);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text, text);
    EXPECT_EQ(conn.error().kind, ErrorKind::Generic);
  }
}

TEST(Dial, RefusedPortNamesTheAddress) {
  // Bound but not listening: the kernel answers a connect with a reset.
  LoopbackSocket closed(AF_INET, /*listening=*/false);
  ASSERT_TRUE(closed.ok());
  auto conn = dial("127.0.0.1:" + closed.port(), steady_clock::now() + 5s);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text, "dial tcp 127.0.0.1:" + closed.port() + ": connect: connection refused");
}

TEST(Dial, ConnectsToBracketedIpv6LiteralAndCarriesData) {
  LoopbackSocket listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto conn = dialTcp("[::1]:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  int server = listener.acceptPending(5000);
  ASSERT_GE(server, 0);
  EXPECT_EQ((*conn)->remoteAddress(), "[::1]:" + listener.port());
  EXPECT_EQ(peerAddress(server), (*conn)->localAddress());
  EXPECT_THAT((*conn)->localAddress(), ::testing::StartsWith("[::1]:"));

  ASSERT_TRUE((*conn)->writeAll(asBytes("ping")).ok());
  char got[4];
  ASSERT_EQ(::recv(server, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(::send(server, "pong!", 5, 0), 5);
  std::string echoed;
  while (echoed.size() < 5) {
    uint8_t buf[8];
    auto n = (*conn)->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text;
    ASSERT_GT(*n, 0u);
    echoed.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(echoed, "pong!");
  ::close(server);
}

TEST(Dial, Ipv4MappedLiteralIsDialledAsIpv4) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto conn = dialTcp("[::ffff:127.0.0.1]:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  EXPECT_EQ((*conn)->remoteAddress(), "127.0.0.1:" + listener.port());
  // An IPv6 socket would name its own end [::ffff:127.0.0.1]:PORT.
  EXPECT_THAT((*conn)->localAddress(), ::testing::StartsWith("127.0.0.1:"));
  int server = listener.acceptPending(5000);
  EXPECT_GE(server, 0);
  if (server >= 0) ::close(server);

  LoopbackSocket refusing(AF_INET, /*listening=*/false);
  ASSERT_TRUE(refusing.ok());
  auto refused = dial("[::ffff:127.0.0.1]:" + refusing.port(), steady_clock::now() + 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:" + refusing.port() + ": connect: connection refused");
  auto expired = dial("[::ffff:127.0.0.1]:443", steady_clock::now() - 1s);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().text, "dial tcp 127.0.0.1:443: i/o timeout");
}

TEST(Dial, LocalhostResolvesThroughTheHostsFile) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto conn = dialTcp("localhost:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  EXPECT_EQ((*conn)->remoteAddress(), "127.0.0.1:" + listener.port());
  int server = listener.acceptPending(5000);
  EXPECT_GE(server, 0);
  if (server >= 0) ::close(server);
}

TEST(Dial, DeadlineAlreadyPassedMakesNoAttempt) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  const auto past = steady_clock::now() - 1s;

  auto literal = dial("127.0.0.1:" + listener.port(), past);
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().text, "dial tcp 127.0.0.1:" + listener.port() + ": i/o timeout");
  EXPECT_EQ(literal.error().kind, ErrorKind::Timeout);

  // A name is not even looked up.
  auto name = dial("localhost:" + listener.port(), past);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().text, "dial tcp: lookup localhost: i/o timeout");
  EXPECT_EQ(name.error().kind, ErrorKind::Timeout);

  // The port check still comes first.
  auto badPort = dial("127.0.0.1:-1", past);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().text, "dial tcp: address -1: invalid port");

  // Proof that neither call reached the listener: a real connection made now
  // is the only one in its backlog.
  auto real = dialTcp("127.0.0.1:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(real.ok()) << real.error().text;
  int first = listener.acceptPending(5000);
  ASSERT_GE(first, 0);
  EXPECT_EQ(peerAddress(first), (*real)->localAddress());
  EXPECT_EQ(listener.acceptPending(0), -1);
  ::close(first);
}

TEST(TcpConn, ReadDeadlineOnSilentPeerIsATimeout) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto conn = dialTcp("127.0.0.1:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  int server = listener.acceptPending(5000);
  ASSERT_GE(server, 0);

  (*conn)->setDeadline(steady_clock::now() + 200ms);
  uint8_t buf[16];
  auto r = (*conn)->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  const std::string pair = (*conn)->localAddress() + "->" + (*conn)->remoteAddress();
  EXPECT_EQ(r.error().text, "read tcp " + pair + ": i/o timeout");

  // An expired deadline wins even over data that is waiting.
  ASSERT_EQ(::send(server, "x", 1, 0), 1);
  auto again = (*conn)->read(buf);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Timeout);

  // Lifting the deadline lets the waiting byte through.
  (*conn)->setDeadline(std::nullopt);
  auto got = (*conn)->read(buf);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, 1u);
  ::close(server);
}

TEST(TcpConn, PeerCloseResetAndBrokenPipe) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());

  // Orderly close: read reports 0.
  {
    auto conn = dialTcp("127.0.0.1:" + listener.port(), steady_clock::now() + 5s);
    ASSERT_TRUE(conn.ok());
    int server = listener.acceptPending(5000);
    ASSERT_GE(server, 0);
    ::close(server);
    (*conn)->setDeadline(steady_clock::now() + 5s);
    uint8_t buf[4];
    auto r = (*conn)->read(buf);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, 0u);
  }
  // Abortive close: the reset is reported by read, and a later write fails
  // with a broken pipe instead of killing the process with SIGPIPE.
  {
    auto conn = dialTcp("127.0.0.1:" + listener.port(), steady_clock::now() + 5s);
    ASSERT_TRUE(conn.ok());
    int server = listener.acceptPending(5000);
    ASSERT_GE(server, 0);
    linger lg{1, 0};
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(server);
    const std::string pair = (*conn)->localAddress() + "->" + (*conn)->remoteAddress();
    (*conn)->setDeadline(steady_clock::now() + 5s);
    uint8_t buf[4];
    auto r = (*conn)->read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "read tcp " + pair + ": read: connection reset by peer");
    auto w = (*conn)->writeAll(asBytes("hello"));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, "write tcp " + pair + ": write: broken pipe");
  }
}

// Once a reset has arrived the socket has no peer name any more; the error
// texts still name the address that was dialled.
TEST(TcpConn, ErrorTextsNameTheDialledAddressAfterAReset) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.port())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int server = listener.acceptPending(5000);
  ASSERT_GE(server, 0);
  linger lg{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(server);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_NE(::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0) << "the reset has arrived";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  const std::string dialled = "127.0.0.1:" + listener.port();
  TcpConn conn(fd, dialled);
  EXPECT_EQ(conn.remoteAddress(), dialled);
  EXPECT_THAT(conn.localAddress(), ::testing::StartsWith("127.0.0.1:"));
  uint8_t buf[4];
  auto r = conn.read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "read tcp " + conn.localAddress() + "->" + dialled + ": read: connection reset by peer");
  auto w = conn.writeAll(asBytes("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().text, ::testing::StartsWith("write tcp " + conn.localAddress() + "->" + dialled + ": write: "));
}

TEST(TcpConn, CloseIsIdempotentAndLaterUseFails) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  auto conn = dialTcp("127.0.0.1:" + listener.port(), steady_clock::now() + 5s);
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE((*conn)->close().ok());
  EXPECT_TRUE((*conn)->close().ok());
  uint8_t buf[1];
  auto r = (*conn)->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, ::testing::EndsWith(": use of closed network connection"));
  EXPECT_FALSE((*conn)->writeAll(asBytes("x")).ok());
  int server = listener.acceptPending(5000);
  if (server >= 0) ::close(server);
}

TEST(Dial, FailedLookupsUnderAFakeResolver) {
  struct Case {
    testing::DnsAnswer answer;
    std::chrono::milliseconds limit;
    const char* expected;
  };
  const Case cases[] = {
      {testing::DnsAnswer::NxDomain, 10000ms, "generic|dial tcp: lookup nowhere.test: no such host"},
      // The fake server never answers: the dial's own deadline must end the wait.
      {testing::DnsAnswer::Silent, 300ms, "timeout|dial tcp: lookup nowhere.test: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto result = testing::runWithFakeResolver(c.answer, [&] {
      auto conn = dial("nowhere.test:443", steady_clock::now() + c.limit);
      if (conn) return std::string("connected");
      return std::string(conn.error().kind == ErrorKind::Timeout ? "timeout|" : "generic|") +
             conn.error().text;
    });
    if (result.skipped) GTEST_SKIP() << "no private namespaces: " << result.skipReason;
    EXPECT_EQ(result.output, c.expected);
    // The failure came from our server, not from some other source of names.
    EXPECT_THAT(result.queries, ::testing::Contains("nowhere.test"));
  }
}

// A name with two addresses, from a hosts file inside the sandbox's private
// network. Only the address the resolver lists second accepts, so a dial
// that connects must have moved on from a refused first attempt; with nothing
// listening, the error is the first address's.
TEST(Dial, TriesEveryResolvedAddressInOrder) {
  auto result = testing::runWithFakeResolver(
      testing::DnsAnswer::NxDomain,
      [] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo("two.test", nullptr, &hints, &list) != 0) return std::string("lookup failed");
        std::vector<int> families;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) families.push_back(ai->ai_family);
        freeaddrinfo(list);
        if (families.size() != 2) return "unexpected address count " + std::to_string(families.size());

        LoopbackSocket second(families[1]);
        if (!second.ok()) return std::string("no listener for the second address");
        const std::string port = second.port();
        const std::string firstHost = families[0] == AF_INET ? "127.0.0.1" : "[::1]";
        const std::string secondHost = families[1] == AF_INET ? "127.0.0.1" : "[::1]";

        std::string out;
        auto conn = dialTcp("two.test:" + port, steady_clock::now() + 10s);
        out += conn ? "connected to " + (*conn)->remoteAddress() : "failed: " + conn.error().text;
        out += (conn && (*conn)->remoteAddress() == secondHost + ":" + port) ? " (second)\n" : "\n";

        // Now a port where neither address listens.
        LoopbackSocket none(families[1], /*listening=*/false);
        auto refused = dialTcp("two.test:" + none.port(), steady_clock::now() + 10s);
        const std::string expected = "dial tcp " + firstHost + ":" + none.port() + ": connect: connection refused";
        out += refused ? "connected" : (refused.error().text == expected ? "first error" : refused.error().text);
        return out;
      },
      std::chrono::seconds(60), "::1 two.test\n127.0.0.1 two.test\n");
  if (result.skipped) GTEST_SKIP() << "no private namespaces: " << result.skipReason;
  EXPECT_THAT(result.output, ::testing::MatchesRegex("connected to [^ ]+ \\(second\\)\nfirst error"));
  // The hosts file answered; the fake DNS server was never asked.
  EXPECT_THAT(result.queries, ::testing::IsEmpty());
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A resolver that never answers keeps every lookup thread until its own
// time-out (a second, in the sandbox). Eight callers at once, under a limit
// of two: the six without a slot give up at their deadline without a thread
// of their own, so no more than two lookup threads are left waiting.
TEST(Dial, LookupsInFlightStayWithinTheLimit) {
  auto result = testing::runWithFakeResolver(testing::DnsAnswer::Silent, [] {
    limitLookupsInFlight(2);
    const size_t before = threadsOfThisProcess();
    std::vector<std::string> errors(8);
    std::vector<std::thread> callers;
    for (std::string& error : errors) {
      callers.emplace_back([&error] {
        auto conn = dial("nowhere.test:443", steady_clock::now() + 300ms);
        error = conn ? "connected" : conn.error().text;
      });
    }
    for (std::thread& t : callers) t.join();
    std::string out = "lookup threads left: " + std::to_string(threadsOfThisProcess() - before) +
                      ", slots in use: " + std::to_string(lookupSlots().inUse()) + "\n";
    for (const std::string& error : errors) out += error + "\n";
    return out;
  });
  if (result.skipped) GTEST_SKIP() << "no private namespaces: " << result.skipReason;
  std::string expected = "lookup threads left: 2, slots in use: 2\n";
  for (int i = 0; i < 8; ++i) expected += "dial tcp: lookup nowhere.test: i/o timeout\n";
  EXPECT_EQ(result.output, expected);
}

// Slots come back when lookups end: one at a time, each answered, all go
// through.
TEST(Dial, AnsweredLookupsGiveTheirSlotBack) {
  auto result = testing::runWithFakeResolver(testing::DnsAnswer::NxDomain, [] {
    limitLookupsInFlight(1);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      auto conn = dial("nowhere.test:443", steady_clock::now() + 10s);
      out += (conn ? std::string("connected") : conn.error().text) + "\n";
    }
    return out;
  });
  if (result.skipped) GTEST_SKIP() << "no private namespaces: " << result.skipReason;
  std::string expected;
  for (int i = 0; i < 3; ++i) expected += "dial tcp: lookup nowhere.test: no such host\n";
  EXPECT_EQ(result.output, expected);
}

}  // namespace
}  // namespace chainpeek::net

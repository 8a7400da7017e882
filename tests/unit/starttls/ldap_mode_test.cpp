/*
 * Runs the "ldap" protocol row over loopback sockets, against either a scripted LdapPeer or a real
 * slapd, and compares the printed text, the log, the returned facts and the bytes the server saw.
 * A peer's captures are filled by its own thread, so finish() has to come before they are read.
 * The last test skips the run function and drives LdapConn directly, over a connection whose
 * writes can be made to fail.
 */
#include "starttls/ldap_mode.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "net/deadline.h"
#include "net/dial.h"
#include "starttls/ldap_message.h"
#include "support/cert_factory.h"
#include "support/slapd.h"
#include "unit/starttls/fake_conn.h"
#include "unit/starttls/ldap_peer.h"

namespace chainpeek::starttls {
namespace {

using testing::FakeConn;
using testing::LdapPeer;

constexpr char kProgress[] = "I've connected. Now I'm sending a StartTLS message to kick things off.\n";
// What the test's end-of-run hook writes: the run sequence's lines are
// pinned end to end; here, where the run calls it and with what.
constexpr char kFarewell[] = "[end]\n";
// Each LdapIo built here gets a clock that returns this instant, so a log line can be compared
// whole. Its printed form also depends on the time zone, which is why tests that expect a log line
// use the LdapLogInUtc fixture.
const Timestamp kLogTime{1765855817, 0};  // 2025-12-16 03:30:17 UTC

Bytes hex(const std::string& s) { return FakeConn::fromHex(s); }

// Collects the output of one run. io() hands out pointers to the two members, so the object must
// outlive the run, and since text accumulates, each run takes a fresh one.
struct LdapRun {
  StringOutput out, log;
  LdapIo io() { return LdapIo{&out, &log, [] { return kLogTime; }}; }
  RunFacts go(const std::string& address, int64_t timeout, const tls::Config& config = {}) {
    const Protocol& ldap = *findProtocol("ldap");
    // The hook writes to the same buffer as the run itself, so comparing the whole text also
    // checks that the end marker comes after the progress line. A failure puts its text inside the
    // brackets, so a plain "[end]" shows that facts.failure was not set.
    const EndOfRun end = [this](const RunFacts& facts) {
      out.write(facts.failure ? "[end: " + facts.failure->text + "]\n" : std::string(kFarewell));
    };
    return ldap.run(ldap, Target{address, timeout, "", end}, config, io());
  }
};

// The extension types of a ClientHello record, in order.
std::vector<uint16_t> clientHelloExtensions(const Bytes& record) {
  std::vector<uint16_t> types;
  Reader r(record);
  uint8_t contentType = 0, hsType = 0;
  uint32_t hsLen = 0;
  Reader body, exts;
  ByteView ignored;
  // Follows the TLS layout: record type, version, 16-bit length; handshake type and 24-bit length;
  // then version and random (2 + 32 bytes), session ID, cipher suites and compression methods,
  // skipped by their own length prefixes of 8, 16 and 8 bits. The order of the calls is the order
  // on the wire, and the first one that fails ends the parse.
  if (!r.u8(contentType) || contentType != 0x16 || !r.skip(2) || !r.u16Prefixed(body) ||
      !body.u8(hsType) || hsType != 1 || !body.u24(hsLen) || !body.skip(2 + 32) ||
      !body.u8Prefixed(ignored) || !body.u16Prefixed(ignored) || !body.u8Prefixed(ignored) ||
      !body.u16Prefixed(exts))
    return {0xffff};  // not a ClientHello: let the caller's check fail
  while (!exts.empty()) {
    uint16_t type = 0;
    // A damaged entry discards the types gathered so far, so a caller can recognise failure by
    // looking at the first element alone.
    if (!exts.u16(type) || !exts.u16Prefixed(ignored)) return {0xffff};
    types.push_back(type);
  }
  return types;
}

// Pins the process-wide time zone to UTC for one test and then puts it back, so later tests in the
// same process are unaffected. tzset() follows each change to make the C library pick up the new
// value.
class LdapLogInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because setenv below may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Empty means TZ was not set at all, which differs from being set to an empty string; TearDown
  // then removes the variable.
  std::optional<std::string> saved_;
};

// An empty reply makes the peer send nothing, and `then` decides whether it closes or keeps
// listening. The two rows that fall silent need a timeout of 1, since there the client is left
// waiting for bytes that never arrive.
struct NoHandshakeCase {
  const char* name;
  const char* reply;
  LdapPeer::Then then;
  int64_t timeout;
};

TEST(RunLdap, WithoutAHandshakeOnlyProgressAndFarewell) {
  const NoHandshakeCase cases[] = {
      {"protocolError", "30 0c 02 01 01 78 07 0a 01 02 04 00 04 00", LdapPeer::Then::ReadUntilEof, 0},
      {"unwillingToPerform with text", "30 10 02 01 01 78 0b 0a 01 35 04 00 04 04 6e 6f 70 65",
       LdapPeer::Then::ReadUntilEof, 0},
      {"closed before the answer", "", LdapPeer::Then::Close, 0},
      {"result code as a string", "30 0c 02 01 01 78 07 04 01 00 04 00 04 00",
       LdapPeer::Then::ReadUntilEof, 0},
      {"diagnostic as an INTEGER", "30 0d 02 01 01 78 08 0a 01 00 04 00 02 01 00",
       LdapPeer::Then::ReadUntilEof, 0},
      {"response is universal", "30 0c 02 01 01 30 07 0a 01 00 04 00 04 00",
       LdapPeer::Then::ReadUntilEof, 0},
      {"message ID as a string", "30 0c 04 01 01 78 07 0a 01 00 04 00 04 00",
       LdapPeer::Then::ReadUntilEof, 0},
      {"truncated, then closed", "30 0c 02 01 01 78 07", LdapPeer::Then::Close, 0},
      {"length beyond the message", "30 05 02 09 01 0a 01", LdapPeer::Then::ReadUntilEof, 0},
      {"indefinite length", "30 80 02 01 01 78 07 0a 01 00 04 00 04 00 00 00",
       LdapPeer::Then::ReadUntilEof, 0},
      {"huge length", "30 84 40 00 00 00 02 01 01", LdapPeer::Then::ReadUntilEof, 0},
      {"silent server", "", LdapPeer::Then::ReadUntilEof, 1},
      {"half an answer, then silence", "30 0c 02 01 01", LdapPeer::Then::ReadUntilEof, 1},
  };
  for (const auto& c : cases) {
    LdapPeer peer(hex(c.reply), c.then);
    LdapRun run;
    (void)run.go(peer.address(), c.timeout);
    peer.finish();
    // A refusal, a malformed answer and a timeout must all look alike to the user: no row may add
    // text of its own, nor set facts.failure, which would show in the end marker.
    EXPECT_EQ(run.out.text(), std::string(kProgress) + kFarewell) << c.name;
    EXPECT_EQ(run.log.text(), "") << c.name;
    EXPECT_EQ(peer.request(), startTlsRequest()) << c.name;
    // With Then::Close the peer does not read again after its reply, so its captures would say
    // nothing about the client.
    if (c.then == LdapPeer::Then::ReadUntilEof) {
      // Nothing after the request: no ClientHello, no Unbind; then TCP close.
      EXPECT_EQ(peer.afterReply(), Bytes()) << c.name;
      EXPECT_TRUE(peer.sawClose()) << c.name;
    }
  }
}

TEST(RunLdap, FactsKeepTheServersAnswer) {
  const struct {
    const char* name;
    const char* reply;
    std::optional<int64_t> resultCode;
    std::string diagnostic;
  } cases[] = {
      {"protocolError", "30 0c 02 01 01 78 07 0a 01 02 04 00 04 00", 2, ""},
      {"unwillingToPerform with text", "30 10 02 01 01 78 0b 0a 01 35 04 00 04 04 6e 6f 70 65", 53, "nope"},
      {"closed before the answer", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The expected code also picks the script: a row with a code has the peer answer and listen, a
    // row without one has it close unanswered. In the second row the code byte 35 is hexadecimal,
    // hence 53.
    LdapPeer peer(hex(c.reply), c.resultCode ? LdapPeer::Then::ReadUntilEof : LdapPeer::Then::Close);
    LdapRun run;
    const RunFacts facts = run.go(peer.address(), 2);
    peer.finish();
    EXPECT_TRUE(facts.connected) << c.name;
    EXPECT_FALSE(facts.handshakeCompleted) << c.name;
    // Every one is a refusal; only an answer carries a code and a message.
    ASSERT_TRUE(facts.outcome.has_value()) << c.name;
    EXPECT_FALSE(facts.outcome->accepted) << c.name;
    EXPECT_EQ(facts.outcome->resultCode, c.resultCode) << c.name;
    if (c.resultCode) EXPECT_EQ(facts.outcome->diagnosticMessage, c.diagnostic) << c.name;
    else EXPECT_FALSE(facts.outcome->diagnosticMessage.has_value()) << c.name;
  }
}

// The peer reads the 5-byte record header, takes the length from its last two bytes (01 00 would
// be 256), reads that many more and closes. The capture is therefore the client's first record,
// and the handshake cannot complete.
TEST(RunLdap, SuccessStartsAHandshakeWithoutServerName) {
  // Empty diagnostic message, no response name.
  LdapPeer peer(hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00"),
                LdapPeer::Then::ReadRecordThenClose);
  LdapRun run;
  (void)run.go(peer.address(), 5);
  peer.finish();
  EXPECT_EQ(peer.request(), startTlsRequest());
  const auto exts = clientHelloExtensions(peer.afterReply());
  ASSERT_FALSE(exts.empty());
  // Must come before the count below: a failed parse yields only 0xffff, which contains no 0 and
  // would pass as "no server name".
  EXPECT_NE(exts[0], 0xffff) << "not a ClientHello";
  // Extension type 0 is server_name.
  EXPECT_EQ(std::count(exts.begin(), exts.end(), 0), 0) << "server_name sent";
  // The handshake failed; its error is not shown.
  EXPECT_EQ(run.out.text(), std::string(kProgress) + kFarewell);
  EXPECT_EQ(run.log.text(), "");
}

TEST_F(LdapLogInUtc, UnexpectedMessageIsLoggedAndDumpedThenTheRunGoesOn) {
  // Two answers are sent back to back. The first has message ID 0 and result code 0x34; the second
  // has ID 1 and success, and would start a handshake if the client went on to act on it.
  LdapPeer peer(hex("30 0c 02 01 00 78 07 0a 01 34 04 00 04 00"
                    "30 0c 02 01 01 78 07 0a 01 00 04 00 04 00"),
                LdapPeer::Then::ReadUntilEof);
  LdapRun run;
  (void)run.go(peer.address(), 0);
  peer.finish();
  EXPECT_EQ(run.log.text(), "2025/12/16 03:30:17 Received unexpected message 0, false\n");
  const std::string& out = run.out.text();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  ASSERT_EQ(out.rfind(kProgress, 0), 0u) << out;
  // Strictly greater, so something was printed between the two fixed texts. Stopping here also
  // keeps the unsigned subtraction below from wrapping around.
  ASSERT_GT(out.size(), std::string(kProgress).size() + std::string(kFarewell).size());
  const std::string dump = out.substr(std::string(kProgress).size(),
                                      out.size() - std::string(kProgress).size() -
                                          std::string(kFarewell).size());
  EXPECT_EQ(out.substr(out.size() - std::string(kFarewell).size()), kFarewell);
  EXPECT_NE(dump.find("[UNIVERSAL 10] primitive, 1 bytes: 34"), std::string::npos) << dump;
  // The success behind the notice is not acted on.
  EXPECT_EQ(peer.afterReply(), Bytes());
}

TEST(RunLdap, DialFailuresPrintTheNetworkError) {
  // A port that refuses connections for as long as the test holds it.
  chainpeek::testing::LoopbackSocket refusing(false, chainpeek::testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  const std::string address = refusing.address();

  // Both rows use the same refusing port. With a timeout of -1 the limit has already passed, so
  // the timeout is reported in place of the refusal.
  const std::pair<int64_t, std::string> cases[] = {
      {2, "dial tcp " + address + ": connect: connection refused"},
      {-1, "dial tcp " + address + ": i/o timeout"},
  };
  for (const auto& [timeout, dialError] : cases) {
    LdapRun run;
    const RunFacts facts = run.go(address, timeout);
    // The progress line is absent because it is printed only once a connection exists.
    EXPECT_EQ(run.out.text(), "[end: LDAP Result Code 200 \"Network Error\": " + dialError + "]\n");
    EXPECT_EQ(run.log.text(), "");
    EXPECT_EQ(facts.stage, "dial");
    EXPECT_EQ(facts.timedOut, timeout < 0) << dialError;
  }
  // 99999 is above 65535, the highest port, so the error names the port and no connect step.
  LdapRun run;
  (void)run.go("127.0.0.1:99999", 2);
  EXPECT_EQ(run.out.text(),
            "[end: LDAP Result Code 200 \"Network Error\": "
            "dial tcp: address 99999: invalid port]\n");
}

TEST(RunLdap, RealServerHandsOverItsCertificateAndSeesACleanClose) {
  using namespace chainpeek::testing;
  Cert root = rootCA("LDAP Test Root");
  Cert leaf = leafFor("localhost", root);
  testsupport::Slapd slapd(leaf.pem(), leaf.key.privateKeyPem(), root.pem());
  ASSERT_TRUE(slapd.started()) << slapd.log();

  std::vector<Bytes> received;
  tls::Config config;
  // Accepts whatever arrives and keeps a copy, so the test can compare the leaf byte for byte with
  // the one slapd was given.
  config.verifyPeerCertificate = [&](const std::vector<Bytes>& certs) {
    received = certs;
    return Status::success();
  };
  LdapRun run;
  (void)run.go(slapd.address(), 5, config);
  EXPECT_EQ(run.out.text(), std::string(kProgress) + kFarewell);
  EXPECT_EQ(run.log.text(), "");
  // slapd may append the CA from its CA file; the leaf comes first.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0], leaf.der);

  // slapd logs on its own schedule, so the test waits for the line about the close before judging
  // how the session ended.
  ASSERT_TRUE(slapd.waitForLog("closed")) << slapd.log();
  // Without this check, an empty log would also satisfy the test for no failed reads below.
  ASSERT_FALSE(slapd.logAfterTlsEstablished().empty()) << slapd.log();
  EXPECT_TRUE(slapd.lastTlsSessionEndedWithCloseNotify()) << slapd.logAfterTlsEstablished();
  EXPECT_EQ(slapd.failedReadsInLastTlsSession(), std::vector<std::string>());
}

// A real TCP connection whose writes can be made to fail, as when the
// server has reset it by the time the client says goodbye.
class BreakableConn final : public net::Conn {
 public:
  explicit BreakableConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  Status writeAll(ByteView data) override {
    // Returns before counting, so `written` covers only data that was passed on to the socket.
    if (broken) return Error("write tcp 127.0.0.1:1->127.0.0.1:2: write: connection reset by peer");
    written += data.size();
    return inner_->writeAll(data);
  }
  void setDeadline(net::Deadline d) override {
    deadlines.push_back(d);
    inner_->setDeadline(d);
  }
  Status close() override {
    ++closes;
    return inner_->close();
  }
  bool broken = false;
  size_t written = 0;
  int closes = 0;
  std::vector<net::Deadline> deadlines;

 private:
  std::unique_ptr<net::Conn> inner_;
};

TEST_F(LdapLogInUtc, CloseAfterTlsSendsCloseNotifyAndLogsItsFailure) {
  using namespace chainpeek::testing;
  Cert root = rootCA("LDAP Close Root");
  Cert leaf = leafFor("localhost", root);
  testsupport::Slapd slapd(leaf.pem(), leaf.key.privateKeyPem(), root.pem());
  ASSERT_TRUE(slapd.started()) << slapd.log();

  for (bool broken : {false, true}) {
    auto tcp = net::dial(slapd.address(), net::deadlineAfter(5));
    ASSERT_TRUE(tcp.ok()) << tcp.error().text;
    auto owned = std::make_unique<BreakableConn>(std::move(tcp).value());
    // Ownership moves into LdapConn below, so this plain pointer is the test's only way to the
    // counters. It is read after close() too, which relies on LdapConn holding the object until
    // its own destruction.
    BreakableConn* conn = owned.get();
    StringOutput out, log;
    LdapConn ldap(std::move(owned), 0, LdapIo{&out, &log, [] { return kLogTime; }});
    Status st = ldap.startTLS(tls::Config{});
    ASSERT_TRUE(st.ok()) << st.error().text;
    ASSERT_EQ(ldap.state(), LdapConn::State::Tls);

    // Taken after the handshake, so the difference below counts only what close() writes.
    const size_t before = conn->written;
    conn->broken = broken;
    ldap.close();
    // The second call must have no effect: the connection is closed once, and the failure is
    // logged once.
    ldap.close();
    EXPECT_EQ(conn->closes, 1);
    // The close_notify write gets its own limit of five seconds.
    ASSERT_FALSE(conn->deadlines.empty());
    ASSERT_TRUE(conn->deadlines.back().has_value());
    // Asking for more than 3 of the 5 seconds leaves a slow machine some slack.
    EXPECT_GT(*conn->deadlines.back(), std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (broken) {
      EXPECT_EQ(log.text(),
                "2025/12/16 03:30:17 tls: failed to send closeNotify alert (but connection was "
                "closed anyway): write tcp 127.0.0.1:1->127.0.0.1:2: write: connection reset by "
                "peer\n");
    } else {
      // One TLS record: a 2-byte alert, sealed (TLS 1.3: 5 + 2 + 1 + 16).
      EXPECT_EQ(conn->written - before, 24u);
      EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace chainpeek::starttls

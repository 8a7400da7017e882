/*
 * Runs LdapConn::startTLS against a scripted peer and checks how the connection stands afterwards:
 * bytes written, state, closes, output and log. Harness ties a connection to its FakeConn and
 * fixes the clock, so that log lines can be compared word for word. A test queues the peer's
 * bytes, calls startTLS and then looks at both ends. The fake cannot finish a handshake, so a
 * ClientHello behind the request is the sign of an accepted answer. TZ belongs to the whole
 * process, so the tests put it back.
 */
#include "starttls/ldap_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "starttls/ldap_message.h"
#include "unit/starttls/fake_conn.h"

namespace chainpeek::starttls {
namespace {

using testing::FakeConn;

// 14 bytes: a two-byte header and the 0x0c = 12 bytes it announces. Several refused rows below are
// this message with one part altered.
constexpr char kSuccess[] = "30 0c 02 01 01 78 07 0a 01 00 04 00 04 00";
const Timestamp kLogTime{1765855817, 0};  // 2025-12-16 03:30:17 UTC

struct Harness {
  FakeConn* fake = nullptr;  // owned by conn
  StringOutput out, log;
  // Declared last and so destroyed first, while out and log, which its LdapIo points to, still
  // exist.
  std::unique_ptr<LdapConn> conn;

  explicit Harness(int64_t timeout = 0, std::unique_ptr<FakeConn> f = std::make_unique<FakeConn>()) {
    // Taken before f is moved away; afterwards f is null.
    fake = f.get();
    LdapIo io{&out, &log, [] { return kLogTime; }};
    conn = std::make_unique<LdapConn>(std::move(f), timeout, io);
  }
  // The size is compared first, so the index stays in range. 0x16 is the type byte of a TLS
  // handshake record.
  bool clientHelloSent() const {
    return fake->written.size() > startTlsRequest().size() &&
           fake->written[startTlsRequest().size()] == 0x16;
  }
};

// Every log line starts with the local time; the tests run in UTC.
class LdapConnTest : public ::testing::Test {
 protected:
  // The value is copied because setenv may invalidate the pointer getenv returned.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which TearDown has to restore differently.
  bool hadTz_ = false;
  std::string savedTz_;
};

enum class Outcome { Handshake, RefusedOpen, ClosedByReader };

struct PeerCase {
  const char* name;
  std::vector<std::string> chunks;
  bool silent;
  Outcome outcome;
};

// A whole message that is not a success, or a peer that falls silent, leaves the connection open
// in state Refused. A close or bytes that cannot be framed make the reader close it: in "30 03 02
// 05 01" the child claims 5 bytes inside a message of 3.
TEST_F(LdapConnTest, JudgesWhatThePeerAnswers) {
  const PeerCase cases[] = {
      {"success", {kSuccess}, false, Outcome::Handshake},
      {"success in pieces", {"30", "0c 02 01 01 78", "07 0a 01 00 04 00 04 00"}, false,
       Outcome::Handshake},
      {"empty messages are passed over", {"30 00", "30 00", kSuccess}, false, Outcome::Handshake},
      {"protocolError", {"30 0c 02 01 01 78 07 0a 01 02 04 00 04 00"}, false, Outcome::RefusedOpen},
      {"response with two elements", {"30 0a 02 01 01 78 05 0a 01 00 04 00"}, false,
       Outcome::RefusedOpen},
      {"result code as a string", {"30 0c 02 01 01 78 07 04 01 00 04 00 04 00"}, false,
       Outcome::RefusedOpen},
      {"diagnostic as an INTEGER", {"30 0d 02 01 01 78 08 0a 01 00 04 00 02 01 00"}, false,
       Outcome::RefusedOpen},
      {"message ID as a string", {"30 0c 04 01 01 78 07 0a 01 00 04 00 04 00"}, false,
       Outcome::RefusedOpen},
      {"message ID only", {"30 03 02 01 01"}, false, Outcome::RefusedOpen},
      {"silent server", {}, true, Outcome::RefusedOpen},
      {"half an answer, then silence", {"30 0c 02 01"}, true, Outcome::RefusedOpen},
      {"closed before the answer", {}, false, Outcome::ClosedByReader},
      {"closed inside the answer", {"30 0c 02 01 01 78"}, false, Outcome::ClosedByReader},
      {"child longer than the message", {"30 03 02 05 01"}, false, Outcome::ClosedByReader},
      {"indefinite length", {"30 80 02 01 01 00 00"}, false, Outcome::ClosedByReader},
      {"huge length", {"30 84 7f ff ff ff"}, false, Outcome::ClosedByReader},
      {"not BER at all", {"16 03 01 00 05 68 65 6c 6c 6f"}, false, Outcome::ClosedByReader},
  };
  for (const auto& c : cases) {
    // The 5 seconds are not waited out: a silent fake reports its timeout at once.
    Harness h(5);
    for (const auto& chunk : c.chunks) h.fake->feedHex(chunk);
    h.fake->silent = c.silent;
    Status st = h.conn->startTLS(tls::Config{});
    EXPECT_EQ(st.ok(), false) << c.name;  // the fake peer never completes a handshake
    switch (c.outcome) {
      case Outcome::Handshake:
        EXPECT_TRUE(h.clientHelloSent()) << c.name;
        // The fake closes after the answer, so the handshake fails and the
        // connection is closed at once.
        EXPECT_EQ(h.conn->state(), LdapConn::State::Closed) << c.name;
        EXPECT_EQ(h.fake->closes, 1) << c.name;
        break;
      case Outcome::RefusedOpen:
        EXPECT_EQ(h.fake->written, startTlsRequest()) << c.name;
        EXPECT_EQ(h.conn->state(), LdapConn::State::Refused) << c.name;
        EXPECT_EQ(h.fake->closes, 0) << c.name;
        break;
      case Outcome::ClosedByReader:
        EXPECT_EQ(h.fake->written, startTlsRequest()) << c.name;
        EXPECT_EQ(h.conn->state(), LdapConn::State::Closed) << c.name;
        EXPECT_EQ(h.fake->closes, 1) << c.name;
        break;
    }
    // Nothing of this reaches the user but the refusal itself.
    EXPECT_EQ(h.out.text(), "") << c.name;
    EXPECT_EQ(h.log.text(), "") << c.name;

    // The program's close: a plain TCP close unless the reader already did
    // it, never an Unbind, and only once.
    const size_t written = h.fake->written.size();
    h.conn->close();
    h.conn->close();
    EXPECT_EQ(h.fake->closes, 1) << c.name;
    EXPECT_EQ(h.fake->written.size(), written) << c.name;
  }
}

// A message with ID 0 is no answer to the request. It must be logged and dumped, and the success
// queued behind it must not rescue the attempt.
TEST_F(LdapConnTest, UnexpectedMessageIsLoggedDumpedAndEndsTheWait) {
  Harness h(0);
  // A notice of disconnection, then a success that must not be read.
  h.fake->feedHex(
      "30 31 02 01 00 78 2c 0a 01 34 04 00 04 0d 73 68 75 74 74 69 6e 67 20 64 6f 77 6e"
      "8a 16 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 36");
  h.fake->feedHex(kSuccess);
  Status st = h.conn->startTLS(tls::Config{});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(h.log.text(), "2025/12/16 03:30:17 Received unexpected message 0, false\n");
  EXPECT_NE(h.out.text().find("[UNIVERSAL 2] primitive, 1 bytes: 00\n"), std::string::npos)
      << h.out.text();
  EXPECT_NE(h.out.text().find("\"shutting down\""), std::string::npos) << h.out.text();
  EXPECT_EQ(h.fake->unread(), 14u);  // the success stayed unread
  EXPECT_FALSE(h.clientHelloSent());
  EXPECT_EQ(h.conn->state(), LdapConn::State::Refused);
}

TEST_F(LdapConnTest, TimeoutBoundsEachWaitAndZeroBoundsNone) {
  {
    Harness h(7);
    h.fake->feedHex(kSuccess);
    (void)h.conn->startTLS(tls::Config{});
    // One limit for the request and its answer, a fresh one for the handshake.
    ASSERT_GE(h.fake->deadlines.size(), 2u);
    // Now is read after the deadline was set, so at most 7 seconds are left; the lower bound
    // allows a slow machine 2 seconds.
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(h.fake->deadlines[i].has_value());
      const auto left = *h.fake->deadlines[i] - std::chrono::steady_clock::now();
      EXPECT_GT(left, std::chrono::seconds(5));
      EXPECT_LE(left, std::chrono::seconds(7));
    }
  }
  {
    Harness h(0);
    h.fake->feedHex(kSuccess);
    (void)h.conn->startTLS(tls::Config{});
    for (const auto& d : h.fake->deadlines) EXPECT_FALSE(d.has_value());
  }
}

TEST_F(LdapConnTest, FailedRequestWriteGivesUpTheConnection) {
  Harness h(0);
  h.fake->failWrites = true;
  EXPECT_FALSE(h.conn->startTLS(tls::Config{}).ok());
  EXPECT_EQ(h.conn->state(), LdapConn::State::Closed);
  // No read at all: without a request sent there is no answer to wait for.
  EXPECT_EQ(h.fake->reads, 0);
}

// The first call ends in Refused with the connection still open, so it is the state that must stop
// the second call before it writes.
TEST_F(LdapConnTest, StartTlsRunsOnlyOnAPlainConnection) {
  Harness h(0);
  h.fake->feedHex("30 0c 02 01 01 78 07 0a 01 02 04 00 04 00");
  (void)h.conn->startTLS(tls::Config{});
  EXPECT_FALSE(h.conn->startTLS(tls::Config{}).ok());
  EXPECT_EQ(h.fake->written, startTlsRequest());  // no second request
}

TEST(LogTimestamp, LocalTimeZeroPadded) {
  const char* tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  // POSIX zone strings count hours west of UTC: EST5 takes 5 hours off 03:30 and lands on the day
  // before, JST-9 adds 9.
  const std::pair<const char*, std::string> cases[] = {
      {"UTC", "2025/12/16 03:30:17"},
      {"EST5", "2025/12/15 22:30:17"},  // a local clock, not UTC
      {"JST-9", "2025/12/16 12:30:17"},
  };
  for (const auto& [zone, want] : cases) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(logTimestamp(kLogTime), want) << zone;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  // 946684800 is the start of 2000 in UTC, and 3661 seconds more make 01:01:01. The nanoseconds
  // are cut off; rounding would give 01:01:02.
  EXPECT_EQ(logTimestamp(Timestamp{946684800 + 3600 + 61, 999999999}), "2000/01/01 01:01:01");
  if (tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace chainpeek::starttls

// The -ldap mode as a directory administrator uses it: the built binary
// against a real slapd, and against scripted servers for what slapd never
// sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/cert_factory.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/slapd.h"
#include "unit/starttls/fake_conn.h"
#include "unit/starttls/ldap_peer.h"

namespace chainpeek::starttls {
namespace {

using testing::LdapPeer;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

// Printed once the TCP connection is up and before the server's answer is known, so a run that
// gets no handshake prints it too, while a refused connection does not.
constexpr char kProgress[] = "I've connected. Now I'm sending a StartTLS message to kick things off.\n";
constexpr char kFarewell[] = "Goodbye from chainpeek 1.9.0!\n";

Bytes hex(const std::string& s) { return testing::FakeConn::fromHex(s); }

// The ExtendedRequest for StartTLS with message ID 1, byte for byte.
const Bytes kStartTlsRequest = hex(
    "30 1d 02 01 01 77 18 80 16"
    "31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 37");

std::string connectLine(const std::string& address) {
  return "I'm going to connect to '" + address + "'...\n";
}

// A bundle file that lives as long as the test.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // An array and not a pointer to the literal, because mkstemp replaces the six X in place;
    // path_ is copied from it afterwards.
    char tmpl[] = "/tmp/chainpeek-ldap-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  // The binary opens the bundle by its path, so a TempFile has to stay in scope until runChainpeek
  // has returned.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LdapStartTls, RealServerFullReportVerifiedAndCleanClose) {
  using namespace chainpeek::testing;
  Cert root = rootCA("LDAP E2E Root");
  Cert leaf = leafFor("localhost", root);
  testsupport::Slapd slapd(leaf.pem(), leaf.key.privateKeyPem(), root.pem());
  ASSERT_TRUE(slapd.started()) << slapd.log();
  TempFile bundle(root.pem());

  const std::string port = std::to_string(slapd.port());
  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-host", "localhost", "-port", port,
                                  "-roots", bundle.path()});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string& out = r.out;
  const std::string head = "I'm going to use '" + bundle.path() + "' as my roots\n" +
                           connectLine("127.0.0.1:" + port) + kProgress +
                           "I've connected, and the server gave me ";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  const size_t cert0 = out.find("Cert 0\n");
  const size_t verified = out.find("\nThis connection is verified! Congratulations!\n"
                                   "This is your trust anchor Root CA:\n");
  // Both positions are checked against npos first, because npos is the largest size_t: with the
  // verdict missing, the order check below would hold for any cert0 that was found.
  EXPECT_NE(cert0, std::string::npos) << out;
  EXPECT_NE(verified, std::string::npos) << out;
  EXPECT_LT(cert0, verified);
  // The leaf's PEM block is part of its report.
  EXPECT_NE(out.find(leaf.pem()), std::string::npos) << out;
  // A shorter output would make the subtraction below wrap around to a huge offset, on which
  // substr throws, so the test stops here with its own failure.
  ASSERT_GE(out.size(), std::string(kFarewell).size());
  EXPECT_EQ(out.substr(out.size() - std::string(kFarewell).size()), kFarewell) << out;

  // The log belongs to another process and may trail the client's exit, so the checks of how the
  // session ended wait for the line about the close.
  ASSERT_TRUE(slapd.waitForLog("closed")) << slapd.log();
  EXPECT_TRUE(slapd.lastTlsSessionEndedWithCloseNotify()) << slapd.logAfterTlsEstablished();
  EXPECT_EQ(slapd.failedReadsInLastTlsSession(), std::vector<std::string>());
}

TEST(LdapStartTls, RealServerUnverifiedChainStillEndsWithFarewell) {
  using namespace chainpeek::testing;
  Cert root = rootCA("LDAP E2E Unknown Root");
  Cert leaf = leafFor("ldap.example.test", root);
  testsupport::Slapd slapd(leaf.pem(), leaf.key.privateKeyPem(), root.pem());
  ASSERT_TRUE(slapd.started()) << slapd.log();
  // The bundle holds a root that did not issue the leaf, so the handshake completes and only the
  // verification fails, which still gives exit status 0.
  Cert other = rootCA("Some Other Root", makeKey(KeyKind::EcP256, 0, 7));
  TempFile bundle(other.pem());

  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-host", "ldap.example.test",
                                  "-port", std::to_string(slapd.port()), "-roots", bundle.path()});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(std::string(kProgress) + "I've connected, and the server gave me "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("I couldn't verify this connection.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(kFarewell).size()), kFarewell) << r.out;
}

// A reply in hex, what the peer does after sending it, and the -timeout value, kept as text
// because it goes straight onto the command line.
struct NoHandshakeCase {
  const char* name;
  const char* reply;
  LdapPeer::Then then;
  const char* timeout;
};

TEST(LdapStartTls, NoHandshakeMeansExactlyThreeLines) {
  // The first reply is well formed: 30 0c opens 12 bytes, 02 01 01 is message ID 1, 78 07 the
  // extended response, 0a 01 02 result code 2, then two empty strings. The malformed ones have the
  // result code tagged 04 (string) instead of 0a (enumerated), 12 bytes promised but 4 sent, an
  // integer claiming 9 bytes where 3 are left, and 80 as a length, the indefinite form that LDAP
  // does not allow.
  const NoHandshakeCase cases[] = {
      {"protocolError", "30 0c 02 01 01 78 07 0a 01 02 04 00 04 00", LdapPeer::Then::ReadUntilEof, "2"},
      {"closed before the answer", "", LdapPeer::Then::Close, "2"},
      {"result code as a string", "30 0c 02 01 01 78 07 04 01 00 04 00 04 00",
       LdapPeer::Then::ReadUntilEof, "2"},
      {"truncated BER, then closed", "30 0c 02 01 01 78", LdapPeer::Then::Close, "2"},
      {"length beyond the data", "30 05 02 09 01 0a 01", LdapPeer::Then::ReadUntilEof, "2"},
      {"indefinite length", "30 80 02 01 01 00 00", LdapPeer::Then::ReadUntilEof, "2"},
      {"silent server", "", LdapPeer::Then::ReadUntilEof, "1"},
  };
  for (const auto& c : cases) {
    LdapPeer peer(hex(c.reply), c.then);
    const std::string port = std::to_string(peer.port());
    ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", port, "-timeout", c.timeout});
    peer.finish();
    EXPECT_EQ(r.exitStatus, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, connectLine("127.0.0.1:" + port) + kProgress + kFarewell) << c.name;
    EXPECT_EQ(peer.request(), kStartTlsRequest) << c.name;
    EXPECT_EQ(peer.afterReply(), Bytes()) << c.name << ": no Unbind, no ClientHello";
  }
}

TEST(LdapStartTls, ClientHelloCarriesNoServerNameEvenWithHost) {
  // Result code 0 this time (0a 01 00), so the client goes on to TLS. The peer takes one record
  // and closes, which leaves the handshake unfinished and the output the same three lines as
  // without one.
  LdapPeer peer(hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00"),
                LdapPeer::Then::ReadRecordThenClose);
  const std::string port = std::to_string(peer.port());
  ProcessResult r = runChainpeek({"-ldap", "-host", "localhost", "-port", port});
  peer.finish();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, connectLine("localhost:" + port) + kProgress + kFarewell);
  const Bytes& hello = peer.afterReply();
  // A TLS record header is five bytes, so this guards the index below and asks for some payload as
  // well.
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello[0], 0x16);
  // The host name in any form would show its bytes in the ClientHello.
  const std::string text(hello.begin(), hello.end());
  EXPECT_EQ(text.find("localhost"), std::string::npos);
}

TEST(LdapStartTls, ServerNameOptionIsSent) {
  LdapPeer peer(hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00"),
                LdapPeer::Then::ReadRecordThenClose);
  const std::string port = std::to_string(peer.port());
  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-servername", "ldap.test.", "-port", port});
  peer.finish();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, connectLine("127.0.0.1:" + port) + kProgress + kFarewell);
  const Bytes& hello = peer.afterReply();
  ASSERT_GT(hello.size(), 5u);
  // The bytes searched for are the two-byte length 00 09 and the nine characters of ldap.test, 11
  // in all; with the dot kept, the length would be 0a.
  const std::string text(hello.begin(), hello.end());
  // Trailing dots go, as for a name taken from the target.
  EXPECT_NE(text.find(std::string("\x00\x09ldap.test", 11)), std::string::npos);
}

TEST(LdapStartTls, UnexpectedMessageLogsOnStandardError) {
  // A notice of disconnection (message ID 0), then silence until we close.
  LdapPeer peer(hex("30 0c 02 01 00 78 07 0a 01 34 04 00 04 00"), LdapPeer::Then::ReadUntilEof);
  const std::string port = std::to_string(peer.port());
  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", port, "-timeout", "0"});
  peer.finish();
  EXPECT_EQ(r.exitStatus, 0);
  // regex_match has to cover all of standard error: one line, with digits where the clock varies.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Received unexpected message 0, false\n")))
      << r.err;
  const std::string head = connectLine("127.0.0.1:" + port) + kProgress;
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // This is the reply's 0a 01 34 as printed: tag 0a is universal 10, the length is 1 and the
  // content 34.
  EXPECT_NE(r.out.find("[UNIVERSAL 10] primitive, 1 bytes: 34\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(kFarewell).size()), kFarewell) << r.out;
  EXPECT_EQ(peer.afterReply(), Bytes());
}

TEST(LdapStartTls, RefusedPortPrintsTheNetworkError) {
  // A port that refuses connections for as long as the test holds it.
  chainpeek::testing::LoopbackSocket refusing(false, chainpeek::testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  const std::string address = refusing.address();

  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", std::to_string(refusing.port())});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // The text ends with the error: the connection was never made, so neither the progress line nor
  // the farewell appears, and the exit status is still 0.
  EXPECT_EQ(r.out, connectLine(address) +
                       "Oh no! I failed to connect :( err=LDAP Result Code 200 \"Network Error\": "
                       "dial tcp " + address + ": connect: connection refused\n");
}

}  // namespace
}  // namespace chainpeek::starttls

// Hostile answers to the ClientHello, against the built binary with no time
// limit (-timeout 0), as the user sees them: each ends the run with its own
// failure line and nothing else. Floods of records the client drops matter
// most here, where only the client's own cap can end the run. Every peer
// stops by itself: after a fixed number of records it closes, so a client
// without the cap ends on "EOF" instead of the cap's text, and the test
// fails rather than hangs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/process.h"
#include "support/scripted_peer.h"

namespace chainpeek::testsupport {
namespace {

namespace wire = testing::tls;
using testing::Script;
using testing::ScriptedPeer;
using testing::ScriptedPeerOptions;
using testing::Transcript;

constexpr int kFloodRecords = 100000;

std::string connectLine(const std::string& address) { return "I'm going to connect to '" + address + "'...\n"; }

Bytes repeated(const Bytes& unit, int times) {
  Bytes out;
  out.reserve(unit.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kWarningAlert = wire::record(wire::kAlert, 0x0303, wire::alertBody(1, 112));
const Bytes kHelloRequest = wire::record(wire::kHandshake, 0x0303, wire::handshake(0, {}));
const Bytes kChangeCipherSpec = wire::record(wire::kChangeCipherSpec, 0x0303, Bytes{1});

Bytes tls12ServerHello() { return wire::record(wire::kHandshake, 0x0303, wire::serverHello({})); }

// A TLS 1.3 ServerHello that the client accepts: its session ID echoed and
// an x25519 share (the base point, which gives a usable secret).
Bytes tls13ServerHello(const Transcript& t) {
  wire::ServerHelloSpec spec;
  if (!t.records.empty())
    if (auto hello = wire::parseClientHello(t.records[0])) spec.sessionId = hello->sessionId;
  spec.cipherSuite = 0x1301;
  Bytes share = {0x00, 0x1d, 0x00, 0x20, 0x09};
  share.resize(4 + 32, 0);
  spec.extensions = {wire::selectedVersion(0x0304), {51, share}};
  return wire::record(wire::kHandshake, 0x0303, wire::serverHello(spec));
}

// A TLS 1.2 flight up to the message after the Certificate.
Bytes tls12Flight(const std::vector<wire::Extension>& serverExtensions, const std::vector<Bytes>& certs,
                  const std::vector<Bytes>& thenMessages) {
  wire::ServerHelloSpec spec;
  spec.cipherSuite = 0xC02B;  // ECDHE-ECDSA, for the factory's P-256 leaf
  spec.extensions = serverExtensions;
  Bytes out = wire::record(wire::kHandshake, 0x0303, wire::serverHello(spec));
  out = concat(out, wire::record(wire::kHandshake, 0x0303, wire::certificate12(certs)));
  for (const Bytes& m : thenMessages) out = concat(out, wire::record(wire::kHandshake, 0x0303, m));
  return out;
}

const Bytes& leaf() {
  static const Bytes der = testing::leafFor("localhost", testing::rootCA("Hostile Server Root")).der;
  return der;
}

// A certificate issued by the root above whose RSA key has a 10000-octet
// public exponent: a key each check with which would cost an exponentiation
// by an 80000-bit number.
Bytes withLongRsaExponent(testing::CertSpec spec) {
  Bytes modulus(1 + 256, 0xc5);
  modulus[0] = 0x00;  // sign octet
  modulus.back() |= 1;
  Bytes exponent(1 + 10000, 0xff);
  exponent[0] = 0x00;
  spec.rawSubjectPublicKeyInfo = testing::spki::rsa(modulus, exponent);
  return testing::issue(std::move(spec), testing::rootCA("Hostile Server Root")).der;
}

const Bytes& leafWithLongExponent() {
  static const Bytes der = [] {
    testing::CertSpec spec;
    spec.withCN("localhost").with(testing::ext::dnsNames({"localhost"}));
    return withLongRsaExponent(spec);
  }();
  return der;
}

const Bytes& intermediateWithLongExponent() {
  static const Bytes der = [] {
    testing::CertSpec spec;
    spec.withCN("Hostile Intermediate")
        .with(testing::ext::basicConstraints(true))
        .with(testing::ext::keyUsage(testing::kuCertSign));
    return withLongRsaExponent(spec);
  }();
  return der;
}

const Bytes kServerHelloDone = wire::handshake(wire::kServerHelloDone, {});
const Bytes kCertificateStatus = wire::handshake(wire::kCertificateStatus, Bytes{1, 0, 0, 4, 0x30, 0x02, 0x05, 0x00});

struct Case {
  const char* name;
  std::function<Bytes(const Transcript&)> flight;  // the answer to the ClientHello
  std::string error;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileServer : public ::testing::TestWithParam<Case> {};

TEST_P(HostileServer, EndsWithItsFailureLineAlone) {
  Script script;
  script.readRecord().sendFrom(GetParam().flight).close();
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  ProcessResult r = runChainpeek({"-ip", "127.0.0.1", "-port", std::to_string(peer.port()), "-timeout", "0"});
  peer.wait();
  EXPECT_EQ(r.out, connectLine(peer.address()) + "Oh no! I failed to connect :( err='" + GetParam().error + "'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileServer,
    ::testing::Values(
        Case{"FloodOfTls12WarningAlerts",
             [](const Transcript&) { return concat(tls12ServerHello(), repeated(kWarningAlert, kFloodRecords)); },
             "tls: too many ignored records"},
        Case{"FloodOfTls12HelloRequests",
             [](const Transcript&) { return concat(tls12ServerHello(), repeated(kHelloRequest, kFloodRecords)); },
             "tls: too many ignored records"},
        Case{"FloodOfTls13ChangeCipherSpecs",
             [](const Transcript& t) { return concat(tls13ServerHello(t), repeated(kChangeCipherSpec, kFloodRecords)); },
             "tls: too many ignored records"},
        Case{"Tls12NamedInSupportedVersions",
             [](const Transcript&) {
               wire::ServerHelloSpec spec;
               spec.extensions = {wire::selectedVersion(0x0303)};
               return wire::record(wire::kHandshake, 0x0303, wire::serverHello(spec));
             },
             "tls: server selected TLS 1.2 in the supported_versions extension"},
        // No report: the message is refused before the certificates reach the verifier.
        Case{"UnsolicitedCertificateStatus",
             [](const Transcript&) { return tls12Flight({}, {leaf()}, {kCertificateStatus, kServerHelloDone}); },
             "tls: received unexpected CertificateStatus message"},
        Case{"EmptyCertificateEntry",
             [](const Transcript&) { return tls12Flight({}, {leaf(), Bytes{}}, {kServerHelloDone}); },
             "tls: failed to parse certificate from server: x509: malformed certificate"},
        // No report either: a key that would cost without bound fails the
        // certificate's parse, wherever it stands in the list.
        Case{"LeafWithLongRsaExponent",
             [](const Transcript&) { return tls12Flight({}, {leafWithLongExponent()}, {kServerHelloDone}); },
             "tls: failed to parse certificate from server: x509: RSA public exponent is longer than 33 bits"},
        Case{"IntermediateWithLongRsaExponent",
             [](const Transcript&) {
               return tls12Flight({}, {leaf(), intermediateWithLongExponent()}, {kServerHelloDone});
             },
             "tls: failed to parse certificate from server: x509: RSA public exponent is longer than 33 bits"}),
    [](const auto& info) { return std::string(info.param.name); });

// The LDAP mode shows no handshake error, so the peer looks at what the
// client sends back: it floods with exactly one record over the cap, so the
// client has read everything when it stops and its alert arrives intact.
// A client that keeps waiting is cut off by the peer's read limit.
TEST(FloodedLdapHandshake, EndsWithUnexpectedMessageAlert) {
  const Bytes startTlsSuccess = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x78, 0x07, 0x0a,
                                 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  constexpr size_t kStartTlsRequestSize = 31;
  Script script;
  script.readBytes(kStartTlsRequestSize)
      .send(startTlsSuccess)
      .readRecord()
      .send(concat(tls12ServerHello(), repeated(kWarningAlert, 17)))
      .readUntilClosed();
  ScriptedPeerOptions options;
  options.ioTimeout = std::chrono::milliseconds(5000);
  ScriptedPeer peer(script, options);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  ProcessResult r =
      runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", std::to_string(peer.port()), "-timeout", "0"});
  std::vector<Transcript> seen = peer.wait();
  ASSERT_EQ(seen.size(), 1u);
  const Transcript& t = seen[0];
  EXPECT_EQ(t.error, "");
  EXPECT_TRUE(t.clientClosed);
  ASSERT_EQ(t.records.size(), 1u);  // the ClientHello
  const size_t afterHello = kStartTlsRequestSize + t.records[0].size();
  ASSERT_GE(t.received.size(), afterHello);
  EXPECT_EQ(Bytes(t.received.begin() + static_cast<long>(afterHello), t.received.end()),
            wire::record(wire::kAlert, 0x0303, wire::alertBody(2, 10)));
  EXPECT_EQ(r.out, connectLine(peer.address()) +
                       "I've connected. Now I'm sending a StartTLS message to kick things off.\n"
                       "Goodbye from chainpeek 1.9.0!\n");
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace chainpeek::testsupport

// The engine against the message-order tables: a libssl server pinned to
// each mode records every handshake message and change_cipher_spec record
// in the order it sent or received them, which must be the table's.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "net/dial.h"
#include "support/cert_factory.h"
#include "support/tls_server.h"
#include "tls/client.h"
#include "tls/message_order.h"

namespace chainpeek::tls {

// This sits outside the unnamed namespace so that argument-dependent lookup finds it next to
// OrderStep. A mismatch then prints steps such as "server Finished" instead of raw bytes.
void PrintTo(const OrderStep& s, std::ostream* os) {
  // The index is the enumerator's numeric value, so the names must follow WireMessage's order, and
  // a value past the last name would read out of bounds.
  static const char* const kNames[] = {"ClientHello",       "ServerHello",       "HelloRetryRequest",
                                       "EncryptedExtensions", "CertificateRequest", "Certificate",
                                       "CertificateVerify", "ServerKeyExchange", "ServerHelloDone",
                                       "ClientKeyExchange", "ChangeCipherSpec",  "Finished"};
  *os << (s.from == Sender::Client ? "client " : "server ") << kNames[static_cast<int>(s.message)];
}

namespace {

using namespace std::chrono_literals;
using testing::KeyKind;

// The content type is tested first because change_cipher_spec is a record type of its own and has
// no handshake type to switch on.
std::optional<WireMessage> wireMessage(const testing::HandshakeRecord::Message& m) {
  if (m.contentType == SSL3_RT_CHANGE_CIPHER_SPEC) return WireMessage::ChangeCipherSpec;
  switch (m.handshakeType) {
    case SSL3_MT_CLIENT_HELLO: return WireMessage::ClientHello;
    // In TLS 1.3 a HelloRetryRequest travels under the ServerHello type, so only the recorded flag
    // tells the two apart.
    case SSL3_MT_SERVER_HELLO: return m.helloRetryRequest ? WireMessage::HelloRetryRequest : WireMessage::ServerHello;
    case SSL3_MT_ENCRYPTED_EXTENSIONS: return WireMessage::EncryptedExtensions;
    case SSL3_MT_CERTIFICATE_REQUEST: return WireMessage::CertificateRequest;
    case SSL3_MT_CERTIFICATE: return WireMessage::Certificate;
    case SSL3_MT_CERTIFICATE_VERIFY: return WireMessage::CertificateVerify;
    case SSL3_MT_SERVER_KEY_EXCHANGE: return WireMessage::ServerKeyExchange;
    case SSL3_MT_SERVER_DONE: return WireMessage::ServerHelloDone;
    case SSL3_MT_CLIENT_KEY_EXCHANGE: return WireMessage::ClientKeyExchange;
    case SSL3_MT_FINISHED: return WireMessage::Finished;
    default: return std::nullopt;  // kept, so it shows up as a mismatch
  }
}

// A row pairs server settings with the mode whose table they should produce. Nothing derives one
// from the other, so a changed suite, group or version may need a different mode.
struct ModeCase {
  const char* name;
  HandshakeMode mode;
  KeyKind leafKey;
  int maxVersion;
  std::string cipherList{};
  std::string groups{};
  bool requestClientCert = false;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class MessageOrder : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MessageOrder, FollowsTheModesTable) {
  const ModeCase& c = GetParam();
  testing::Cert root = testing::rootCA("Order Root");
  // Leaf first, signed directly by the root. Only RSA needs a size; the other kinds fix their own
  // and pass 0.
  std::vector<testing::Cert> chain = {
      testing::leafFor("order.test", root, testing::makeKey(c.leafKey, c.leafKey == KeyKind::Rsa ? 2048 : 0)), root};
  testing::TlsServerOptions o;
  o.useChain(chain);
  o.maxVersion = c.maxVersion;
  o.cipherList = c.cipherList;
  o.groups = c.groups;
  // This client has no certificate to offer, so it answers a request with an empty Certificate and
  // sends no CertificateVerify.
  o.requestClientCert = c.requestClientCert;
  // wireMessage has no case for a session ticket, so one in the flow would fail the has_value
  // check below.
  o.ticketCount = 0;
  testing::TlsServer server(o);
  ASSERT_TRUE(server.ok()) << server.startError();

  auto conn = net::dial(server.address(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  (*conn)->setDeadline(std::chrono::steady_clock::now() + 20s);
  Client client(**conn);
  Config config;
  config.serverName = "order.test";
  Status s = client.handshake(config);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(client.closeNotify().ok());
  (void)(*conn)->close();
  // The client has already closed, so a server still reading meets the end of the stream.
  auto seen = server.wait();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].ok) << seen[0].error;

  // The negotiated version decides the filter below: in TLS 1.2 the server's change_cipher_spec is
  // a real step before its Finished and must stay. The client's is kept in both versions.
  bool tls13 = seen[0].version == TLS1_3_VERSION;
  std::vector<OrderStep> observed;
  for (const auto& m : seen[0].flow) {
    Sender from = m.fromClient ? Sender::Client : Sender::Server;
    std::optional<WireMessage> w = wireMessage(m);
    // An unmapped type ends the test here and reports its number, before the tables are compared.
    ASSERT_TRUE(w.has_value()) << "handshake type " << m.handshakeType;
    // The server's middlebox-compatibility records are ignored by design.
    if (tls13 && from == Sender::Server && *w == WireMessage::ChangeCipherSpec) continue;
    observed.push_back({from, *w});
  }
  // std::span has no equality operator, so the table is copied into a vector. Comparing whole
  // sequences catches a missing, extra or swapped step.
  std::span<const OrderStep> expected = messageOrder(c.mode);
  EXPECT_EQ(observed, std::vector<OrderStep>(expected.begin(), expected.end()));
}

// The fields are positional, so {} holds the place of an unused cipherList or groups; without it
// the closing true would not land on requestClientCert. The TLS 1.2 rows name a suite because it
// settles the flow: ECDHE suites send a ServerKeyExchange, while AES128-GCM-SHA256 uses RSA key
// exchange and sends none. The leaf key must fit the suite, EC for ECDSA and RSA for the others.
INSTANTIATE_TEST_SUITE_P(
    Modes, MessageOrder,
    ::testing::Values(ModeCase{"Tls13", HandshakeMode::Tls13, KeyKind::EcP256, TLS1_3_VERSION},
                      // Our first flight offers x25519 alone: a P-256-only server must ask again.
                      ModeCase{"Tls13AfterRetry", HandshakeMode::Tls13AfterRetry, KeyKind::EcP256, TLS1_3_VERSION, {},
                               "P-256"},
                      ModeCase{"Tls13WithCertificateRequest", HandshakeMode::Tls13WithCertificateRequest,
                               KeyKind::EcP256, TLS1_3_VERSION, {}, {}, true},
                      ModeCase{"Tls12Ecdhe", HandshakeMode::Tls12Ecdhe, KeyKind::EcP256, TLS1_2_VERSION,
                               "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      ModeCase{"Tls12RsaKeyExchange", HandshakeMode::Tls12RsaKeyExchange, KeyKind::Rsa,
                               TLS1_2_VERSION, "AES128-GCM-SHA256"},
                      ModeCase{"Tls12WithCertificateRequest", HandshakeMode::Tls12WithCertificateRequest,
                               KeyKind::Rsa, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", {}, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chainpeek::tls

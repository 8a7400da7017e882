// Whole handshakes against libssl as an independent server.
#include <gtest/gtest.h>

#include "peers.h"
#include "tls/client.h"

namespace chainpeek::tls {
namespace {

using testing::Cert;
using testing::KeyKind;
using testpeers::LibsslServer;
using testpeers::ServerOptions;

// The list runs leaf first, then each issuer, which is the order a TLS server sends and the order
// the callback's copy is compared against. Only the leaf's key follows kind and bits, so it
// decides which suites and signatures the server can use.
std::vector<Cert> chainWithLeafKey(KeyKind kind, int bits = 0) {
  Cert root = testing::rootCA("Handshake Root");
  Cert inter = testing::intermediateCA("Handshake Intermediate", root);
  Cert leaf = testing::leafFor("server.test", inter, testing::makeKey(kind, bits));
  return {leaf, inter, root};
}

// When the callback never runs, seen stays empty and callbackCalls stays 0, which tells an early
// failure apart from an empty chain.
struct Outcome {
  Status status;
  std::vector<Bytes> seen;
  int callbackCalls = 0;
};

// The callback accepts whatever chain it is given, so it is never the cause of a failed status. It
// holds a reference to the local run and so must not be called once this function has returned.
Outcome handshakeWith(LibsslServer& server, Client& client, std::string serverName = "server.test") {
  Outcome run;
  Config config;
  config.serverName = serverName;
  config.verifyPeerCertificate = [&run](const std::vector<Bytes>& certs) {
    ++run.callbackCalls;
    run.seen = certs;
    return Status::success();
  };
  run.status = client.handshake(config);
  return run;
}

// The key must fit the suite: in TLS 1.2 an ECDSA suite needs an EC or Ed25519 leaf and an RSA
// suite an RSA leaf. TLS 1.3 suite names say nothing about the signature, so those rows may pair
// with any kind.
struct SuiteCase {
  const char* name;
  int version;
  std::string suite;  // libssl name
  KeyKind key;
};

// A failing row names itself in the test output instead of dumping its bytes.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class EverySuite : public ::testing::TestWithParam<SuiteCase> {};

// Each offered suite completes against an independent implementation, which
// checks our Finished (so the key schedule, record protection and transcript
// agree), and the callback sees the chain exactly as sent.
TEST_P(EverySuite, CompletesAndHandsOverTheChain) {
  const SuiteCase& c = GetParam();
  ServerOptions opts;
  opts.chain = chainWithLeafKey(c.key);
  opts.minVersion = opts.maxVersion = c.version;
  // libssl configures TLS 1.3 suites apart from the older cipher list. With the version pinned and
  // one suite named, the server has nothing else to settle on.
  if (c.version == TLS1_3_VERSION)
    opts.cipherSuites = c.suite;
  else
    opts.cipherList = c.suite;
  opts.sendAfterHandshake = "ping";
  LibsslServer server(opts);
  Client client(server.conn());
  Outcome run = handshakeWith(server, client);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text;
  EXPECT_TRUE(client.handshakeComplete());
  EXPECT_EQ(run.callbackCalls, 1);
  ASSERT_EQ(run.seen.size(), 3u);
  // Indexing both lists is sound only because the size was asserted just before. Comparing the DER
  // bytes catches reordering as well as altered certificates.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(run.seen[i], opts.chain[i].der);
  // Application data decrypts under the traffic keys.
  uint8_t buf[16];
  auto n = client.read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  // A second read has to report a clean end of stream, which is success with zero bytes, not an
  // error.
  auto eof = client.read(buf);
  ASSERT_TRUE(eof.ok()) << eof.error().text;
  EXPECT_EQ(*eof, 0u);
  EXPECT_TRUE(server.finish()) << server.serverError;
  // Checks the suite that was really negotiated, so a row can't pass by completing with a
  // different one.
  EXPECT_EQ(server.cipherName, c.suite);
}

// The ECDSA rows are spread over P-256, P-384 and P-521 so that each curve signs at least once.
// The last row repeats an earlier suite with an Ed25519 leaf, which TLS 1.2 carries under the
// ECDSA suites. Rows without ECDHE in the suite use RSA key exchange and so need an RSA leaf.
const SuiteCase kSuites[] = {
    {"Tls13Aes128Gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", KeyKind::EcP256},
    {"Tls13Aes256Gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", KeyKind::Rsa},
    {"Tls13ChaCha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", KeyKind::Ed25519},
    {"EcdheEcdsaAes128Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", KeyKind::EcP256},
    {"EcdheRsaAes128Gcm", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", KeyKind::Rsa},
    {"EcdheEcdsaAes256Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", KeyKind::EcP384},
    {"EcdheRsaAes256Gcm", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", KeyKind::Rsa},
    {"EcdheEcdsaChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", KeyKind::EcP256},
    {"EcdheRsaChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", KeyKind::Rsa},
    {"EcdheEcdsaAes128Cbc", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", KeyKind::EcP521},
    {"EcdheRsaAes128Cbc", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", KeyKind::Rsa},
    {"EcdheEcdsaAes256Cbc", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", KeyKind::EcP256},
    {"EcdheRsaAes256Cbc", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", KeyKind::Rsa},
    {"RsaAes128Gcm", TLS1_2_VERSION, "AES128-GCM-SHA256", KeyKind::Rsa},
    {"RsaAes256Gcm", TLS1_2_VERSION, "AES256-GCM-SHA384", KeyKind::Rsa},
    {"RsaAes128Cbc", TLS1_2_VERSION, "AES128-SHA", KeyKind::Rsa},
    {"RsaAes256Cbc", TLS1_2_VERSION, "AES256-SHA", KeyKind::Rsa},
    {"EcdheEcdsaEd25519", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", KeyKind::Ed25519},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Suites, EverySuite, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chainpeek::tls

namespace chainpeek::tls {
namespace {

struct WireRecord {
  uint8_t type;
  Bytes body;
};
// Splits captured bytes at the record headers without decrypting, so encrypted TLS 1.3 records
// appear with outer type 23. It stops quietly at the end or at a truncated record, which is left
// out.
std::vector<WireRecord> recordsOf(const Bytes& wire) {
  std::vector<WireRecord> out;
  Reader r(wire);
  uint8_t type;
  uint16_t version;
  ByteView body;
  while (r.u8(type) && r.u16(version) && r.u16Prefixed(body)) out.push_back({type, Bytes(body.begin(), body.end())});
  return out;
}

// A server that wants another group asks again; the second hello carries one
// share of that group, and exactly one change_cipher_spec goes out.
TEST(HelloRetryRequest, SecondHelloCarriesOneShareOfTheRequestedGroup) {
  // shareSize is an uncompressed point: one format byte plus two coordinates. P-256 gives 1 + 2*32
  // = 65, P-384 gives 1 + 2*48 = 97, and P-521, whose coordinates round up to 66 bytes, gives 133.
  struct GroupCase {
    const char* libsslName;
    uint16_t code;
    size_t shareSize;
  };
  for (GroupCase g : {GroupCase{"P-256", 23, 65}, GroupCase{"P-384", 24, 97}, GroupCase{"P-521", 25, 133}}) {
    ServerOptions opts;
    opts.chain = chainWithLeafKey(KeyKind::EcP256);
    opts.minVersion = TLS1_3_VERSION;
    // Allowing a single group that the first hello has no share for is what forces the retry.
    opts.groups = g.libsslName;
    LibsslServer server(opts);
    Client client(server.conn());
    Outcome run = handshakeWith(server, client);
    ASSERT_TRUE(run.status.ok()) << g.libsslName << ": " << run.status.error().text;
    EXPECT_TRUE(server.finish()) << server.serverError;

    auto records = recordsOf(server.conn().written);
    ASSERT_GE(records.size(), 3u);
    int changeCipherSpecs = 0;
    for (const auto& r : records) changeCipherSpecs += r.type == 20;
    EXPECT_EQ(changeCipherSpecs, 1);
    // The order matters too: first hello, change_cipher_spec, second hello. The size assertion
    // above guards these fixed indexes.
    EXPECT_EQ(records[1].type, 20);
    ASSERT_EQ(records[2].type, 22);
    // The key_share extension ends the second hello (no cookie from libssl
    // here): list length, group, key length, key.
    const Bytes& hello2 = records[2].body;
    // The 6 is three two-byte fields ahead of the key. For P-256 the extension data starts 65 + 6
    // = 71 bytes from the end, and its list length must read 65 + 4 = 69, covering group, key
    // length and key. A second share would make that length larger and fail the check.
    size_t at = hello2.size() - g.shareSize - 6;
    EXPECT_EQ(hello2[at] << 8 | hello2[at + 1], static_cast<int>(g.shareSize + 4)) << g.libsslName;
    EXPECT_EQ(hello2[at + 2] << 8 | hello2[at + 3], g.code);
    EXPECT_EQ(hello2[at + 4] << 8 | hello2[at + 5], static_cast<int>(g.shareSize));
  }
}

TEST(ClientCertificateRequest, IsAnsweredWithAnEmptyListInBothVersions) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ServerOptions opts;
    opts.chain = chainWithLeafKey(KeyKind::Rsa);
    opts.minVersion = opts.maxVersion = version;
    // The certificate is requested, not demanded, so the server can still finish after an empty
    // answer.
    opts.requestClientCertificate = true;
    LibsslServer server(opts);
    Client client(server.conn());
    Outcome run = handshakeWith(server, client);
    ASSERT_TRUE(run.status.ok()) << run.status.error().text;
    EXPECT_TRUE(server.finish()) << server.serverError;
    EXPECT_TRUE(server.sawEmptyClientCertificate);
  }
}

TEST(PostHandshake, KeyUpdateIsFollowedAndAnswered) {
  ServerOptions opts;
  opts.chain = chainWithLeafKey(KeyKind::EcP256);
  opts.minVersion = TLS1_3_VERSION;
  opts.sendAfterHandshake = "before-update";
  opts.keyUpdate = true;
  LibsslServer server(opts);
  Client client(server.conn());
  Outcome run = handshakeWith(server, client);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text;
  std::string got;
  uint8_t buf[64];
  // The two texts may arrive in separate reads, so they are gathered until all 13 + 12 = 25 bytes
  // are in. The zero check inside ends the loop if the stream closes early.
  while (got.size() < std::string("before-updateafter-update").size()) {
    auto n = client.read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text;
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "before-updateafter-update");
  // The server reads our KeyUpdate (under the old keys) and then the
  // close_notify under the new ones: it would fail on either fault.
  ASSERT_TRUE(client.closeNotify().ok());
  EXPECT_TRUE(server.finish());
  EXPECT_EQ(server.postHandshakeError, "");
}

TEST(PostHandshake, RenegotiationRequestIsRefusedWithWarning) {
  ServerOptions opts;
  opts.chain = chainWithLeafKey(KeyKind::Rsa);
  // HelloRequest exists only up to TLS 1.2, so the version has to be capped.
  opts.maxVersion = TLS1_2_VERSION;
  opts.helloRequest = true;
  LibsslServer server(opts);
  Client client(server.conn());
  Outcome run = handshakeWith(server, client);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text;
  uint8_t buf[64];
  // The client handles the HelloRequest and sends its warning inside this read, which then returns
  // the server's answering alert as an error. The result is checked further down, after the
  // server's view.
  auto n = client.read(buf);
  // libssl treats the no_renegotiation warning as the end of the connection.
  server.finish();
  EXPECT_NE(server.postHandshakeError.find("no renegotiation"), std::string::npos) << server.postHandshakeError;
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text, "remote error: tls: handshake failure");
}

TEST(PostHandshake, CloseNotifyWriteFailureIsWrapped) {
  ServerOptions opts;
  opts.chain = chainWithLeafKey(KeyKind::EcP256);
  LibsslServer server(opts);
  Client client(server.conn());
  ASSERT_TRUE(handshakeWith(server, client).status.ok());
  server.finish();
  uint8_t buf[8];
  (void)client.read(buf);
  // The server's end is closed: the write fails (EPIPE or reset).
  Status s = Status::success();
  // A first write to a closed TCP peer can still succeed, because the reset comes back only
  // afterwards. Hence up to three attempts, stopping at the first failure.
  for (int i = 0; i < 3 && s.ok(); ++i) s = client.closeNotify();
  ASSERT_FALSE(s.ok());
  // rfind with position 0 is a starts-with test. Only the prefix is fixed, since the system's
  // error text after it varies.
  EXPECT_EQ(s.error().text.rfind("tls: failed to send closeNotify alert (but connection was closed anyway): write: ", 0), 0u)
      << s.error().text;
}

}  // namespace
}  // namespace chainpeek::tls

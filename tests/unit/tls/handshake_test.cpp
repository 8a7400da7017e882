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

std::vector<Cert> chainWithLeafKey(KeyKind kind, int bits = 0) {
  Cert root = testing::rootCA("Handshake Root");
  Cert inter = testing::intermediateCA("Handshake Intermediate", root);
  Cert leaf = testing::leafFor("server.test", inter, testing::makeKey(kind, bits));
  return {leaf, inter, root};
}

struct Outcome {
  Status status;
  std::vector<Bytes> seen;
  int callbackCalls = 0;
};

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

struct SuiteCase {
  const char* name;
  int version;
  std::string suite;  // libssl name
  KeyKind key;
};

class EverySuite : public ::testing::TestWithParam<SuiteCase> {};

// Each offered suite completes against an independent implementation, which
// checks our Finished (so the key schedule, record protection and transcript
// agree), and the callback sees the chain exactly as sent.
TEST_P(EverySuite, CompletesAndHandsOverTheChain) {
  const SuiteCase& c = GetParam();
  ServerOptions opts;
  opts.chain = chainWithLeafKey(c.key);
  opts.minVersion = opts.maxVersion = c.version;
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
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(run.seen[i], opts.chain[i].der);
  // Application data decrypts under the traffic keys.
  uint8_t buf[16];
  auto n = client.read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  auto eof = client.read(buf);
  ASSERT_TRUE(eof.ok()) << eof.error().text;
  EXPECT_EQ(*eof, 0u);
  EXPECT_TRUE(server.finish()) << server.serverError;
  EXPECT_EQ(server.cipherName, c.suite);
}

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

INSTANTIATE_TEST_SUITE_P(Suites, EverySuite, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chainpeek::tls

// The TLS client against independent implementations over real loopback
// TCP: OpenSSL's libssl in-process (where the server's view is recorded),
// `openssl s_server`, and `gnutls-serv`, which alone still speaks the 3DES
// suites. Each row pins the server to one choice, so a completed handshake
// proves the client handled exactly that choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/tcp_conn.h"
#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/tls_server.h"
#include "tls/client.h"

namespace chainpeek::tls {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::KeyKind;

constexpr const char* kServerName = "interop.test";

struct LeafKey {
  KeyKind kind;
  int bits = 0;
};

// root -> intermediate -> leaf, cached per leaf key.
const std::vector<Cert>& chainFor(LeafKey key) {
  static std::map<std::pair<int, int>, std::vector<Cert>> cache;
  auto& chain = cache[{static_cast<int>(key.kind), key.bits}];
  if (chain.empty()) {
    Cert root = testing::rootCA("Interop Root");
    Cert inter = testing::intermediateCA("Interop Intermediate", root);
    chain = {testing::leafFor(kServerName, inter, testing::makeKey(key.kind, key.bits)), inter, root};
  }
  return chain;
}

std::vector<Bytes> derOf(const std::vector<Cert>& chain) {
  std::vector<Bytes> out;
  for (const auto& c : chain) out.push_back(c.der);
  return out;
}

struct Outcome {
  Status status;
  std::vector<Bytes> seen;
  int callbackCalls = 0;
  SessionFacts facts;
};

// A whole handshake over conn, then our close_notify when it succeeded.
Outcome shakeHands(net::Conn& conn) {
  Outcome run;
  conn.setDeadline(std::chrono::steady_clock::now() + 20s);
  Client client(conn);
  Config config;
  config.serverName = kServerName;
  config.verifyPeerCertificate = [&run](const std::vector<Bytes>& certs) {
    ++run.callbackCalls;
    run.seen = certs;
    return Status::success();
  };
  run.status = client.handshake(config);
  run.facts = client.facts();
  if (run.status.ok()) {
    EXPECT_TRUE(client.closeNotify().ok());
  }
  (void)conn.close();
  return run;
}

struct LibsslCase {
  const char* name;
  LeafKey key;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string cipherList{};
  std::string cipherSuites{};
  std::string groups{};
  std::string sigalgs{};
  int securityLevel = -1;
  bool requestClientCert = false;
  // Expectations; an empty error means the handshake completes.
  std::string error{};
  int version = 0;
  int groupNid = 0;       // 0: not pinned
  int clientHellos = 1;
};

// ctest lists each row by this instead of the struct's bytes.
void PrintTo(const LibsslCase& c, std::ostream* os) { *os << c.name; }

class AgainstLibssl : public ::testing::TestWithParam<LibsslCase> {};

TEST_P(AgainstLibssl, ServerSeesWhatTheRowPins) {
  const LibsslCase& c = GetParam();
  testing::TlsServerOptions o;
  o.useChain(chainFor(c.key));
  o.minVersion = c.minVersion;
  o.maxVersion = c.maxVersion;
  o.cipherList = c.cipherList;
  o.cipherSuites = c.cipherSuites;
  o.groups = c.groups;
  o.sigalgs = c.sigalgs;
  o.securityLevel = c.securityLevel;
  o.requestClientCert = c.requestClientCert;
  testing::TlsServer server(o);
  ASSERT_TRUE(server.ok()) << server.startError();

  auto conn = net::dial(server.address(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  Outcome run = shakeHands(**conn);
  auto seen = server.wait();
  ASSERT_EQ(seen.size(), 1u);
  const auto& rec = seen[0];

  if (!c.error.empty()) {
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().text, c.error);
    EXPECT_FALSE(rec.ok);
    return;
  }
  ASSERT_TRUE(run.status.ok()) << run.status.error().text << "\nserver: " << rec.error;
  EXPECT_TRUE(rec.ok) << rec.error;
  EXPECT_EQ(rec.sni, kServerName);
  EXPECT_EQ(rec.version, c.version);
  if (c.groupNid) {
    EXPECT_EQ(rec.groupNid, c.groupNid);
  }
  EXPECT_EQ(rec.clientHellos, c.clientHellos);
  EXPECT_EQ(rec.clientSentCertificate, c.requestClientCert);
  // What the client reports having settled is what the server settled.
  EXPECT_EQ(run.facts.version, rec.version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
  EXPECT_EQ(run.facts.cipherSuite, rec.cipherStandardName);
  EXPECT_EQ(run.facts.group, rec.groupName);
  EXPECT_EQ(run.facts.clientCertificateRequested, c.requestClientCert);
  if (c.requestClientCert) {
    EXPECT_EQ(rec.clientCertificateCount, 0);
  }
  EXPECT_TRUE(rec.closeNotifyReceived);
  // The callback runs once, with the DER exactly as the server sent it.
  EXPECT_EQ(run.callbackCalls, 1);
  EXPECT_EQ(run.seen, derOf(chainFor(c.key)));
}

const LibsslCase kLibsslCases[] = {
    // Key exchange groups. Our first flight carries an x25519 share only, so
    // a server without x25519 must ask again (HelloRetryRequest).
    {.name = "Tls13X25519", .key = {KeyKind::EcP256}, .version = TLS1_3_VERSION, .groupNid = NID_X25519},
    {.name = "Tls13RetryP256", .key = {KeyKind::EcP256}, .groups = "P-256", .version = TLS1_3_VERSION,
     .groupNid = NID_X9_62_prime256v1, .clientHellos = 2},
    {.name = "Tls13RetryP384", .key = {KeyKind::EcP256}, .groups = "P-384", .version = TLS1_3_VERSION,
     .groupNid = NID_secp384r1, .clientHellos = 2},
    {.name = "Tls13RetryP521", .key = {KeyKind::EcP256}, .groups = "P-521", .version = TLS1_3_VERSION,
     .groupNid = NID_secp521r1, .clientHellos = 2},
    {.name = "Tls12X25519", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION,
     .version = TLS1_2_VERSION, .groupNid = NID_X25519},
    {.name = "Tls12P256", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION, .groups = "P-256",
     .version = TLS1_2_VERSION, .groupNid = NID_X9_62_prime256v1},
    {.name = "Tls12P384", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION, .groups = "P-384",
     .version = TLS1_2_VERSION, .groupNid = NID_secp384r1},
    {.name = "Tls12P521", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION, .groups = "P-521",
     .version = TLS1_2_VERSION, .groupNid = NID_secp521r1},

    // Server keys and the signature schemes they sign the handshake with.
    {.name = "Tls13Rsa", .key = {KeyKind::Rsa, 2048}, .version = TLS1_3_VERSION},
    {.name = "Tls13RsaPssSha512", .key = {KeyKind::Rsa, 2048}, .sigalgs = "rsa_pss_rsae_sha512",
     .version = TLS1_3_VERSION},
    {.name = "Tls13EcP384", .key = {KeyKind::EcP384}, .version = TLS1_3_VERSION},
    {.name = "Tls13EcP521", .key = {KeyKind::EcP521}, .version = TLS1_3_VERSION},
    {.name = "Tls13Ed25519", .key = {KeyKind::Ed25519}, .version = TLS1_3_VERSION},
    {.name = "Tls12RsaPkcs1Sha256", .key = {KeyKind::Rsa, 2048}, .maxVersion = TLS1_2_VERSION,
     .sigalgs = "RSA+SHA256", .version = TLS1_2_VERSION},
    {.name = "Tls12RsaPkcs1Sha384", .key = {KeyKind::Rsa, 2048}, .maxVersion = TLS1_2_VERSION,
     .sigalgs = "RSA+SHA384", .version = TLS1_2_VERSION},
    {.name = "Tls12RsaPkcs1Sha1", .key = {KeyKind::Rsa, 2048}, .maxVersion = TLS1_2_VERSION,
     .sigalgs = "RSA+SHA1", .securityLevel = 0, .version = TLS1_2_VERSION},
    {.name = "Tls12RsaPssSha384", .key = {KeyKind::Rsa, 2048}, .maxVersion = TLS1_2_VERSION,
     .sigalgs = "rsa_pss_rsae_sha384", .version = TLS1_2_VERSION},
    {.name = "Tls12EcdsaSha1", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION,
     .sigalgs = "ECDSA+SHA1", .securityLevel = 0, .version = TLS1_2_VERSION},
    {.name = "Tls12EcP384", .key = {KeyKind::EcP384}, .maxVersion = TLS1_2_VERSION,
     .version = TLS1_2_VERSION},
    {.name = "Tls12EcP521", .key = {KeyKind::EcP521}, .maxVersion = TLS1_2_VERSION,
     .version = TLS1_2_VERSION},
    {.name = "Tls12Ed25519", .key = {KeyKind::Ed25519}, .maxVersion = TLS1_2_VERSION,
     .version = TLS1_2_VERSION},

    // The RSA key exchange settles no group.
    {.name = "Tls12RsaKeyExchange", .key = {KeyKind::Rsa, 2048}, .maxVersion = TLS1_2_VERSION,
     .cipherList = "AES128-GCM-SHA256", .version = TLS1_2_VERSION},

    // A request for a client certificate gets an empty list, and the
    // handshake completes.
    {.name = "Tls13ClientCertificateRequest", .key = {KeyKind::EcP256}, .requestClientCert = true,
     .version = TLS1_3_VERSION},
    {.name = "Tls12ClientCertificateRequest", .key = {KeyKind::EcP256}, .maxVersion = TLS1_2_VERSION,
     .requestClientCert = true, .version = TLS1_2_VERSION},

    // A server that only speaks TLS 1.0 finds no common version in our
    // supported_versions and refuses with an alert of its own.
    {.name = "Tls10Only", .key = {KeyKind::Rsa, 2048}, .minVersion = TLS1_VERSION,
     .maxVersion = TLS1_VERSION, .securityLevel = 0,
     .error = "remote error: tls: protocol version not supported"},
};

INSTANTIATE_TEST_SUITE_P(Rows, AgainstLibssl, ::testing::ValuesIn(kLibsslCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExternalCase {
  const char* name;
  bool gnutls;
  LeafKey key;
  std::vector<std::string> args;
  std::string error{};  // empty: the handshake completes
};

void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.name; }

class AgainstExternalServer : public ::testing::TestWithParam<ExternalCase> {};

TEST_P(AgainstExternalServer, HandlesTheOnlySuiteAllowed) {
  const ExternalCase& c = GetParam();
  testing::ExternalPeerOptions o;
  o.useChain(chainFor(c.key));
  o.args = c.args;
  auto peer = c.gnutls ? testing::ExternalPeer::gnutlsServer(o) : testing::ExternalPeer::opensslServer(o);
  if (!peer->ok() && peer->startError().find("no private network namespace") != std::string::npos)
    GTEST_SKIP() << "gnutls-serv needs a private network namespace: " << peer->startError();
  ASSERT_TRUE(peer->ok()) << peer->startError();
  std::string err;
  int fd = peer->connect(&err);
  ASSERT_GE(fd, 0) << err;
  net::TcpConn conn(fd, peer->address());
  Outcome run = shakeHands(conn);
  if (!c.error.empty()) {
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().text, c.error);
    EXPECT_EQ(run.callbackCalls, 0);
    return;
  }
  ASSERT_TRUE(run.status.ok()) << run.status.error().text << "\nserver said:\n" << peer->output();
  EXPECT_EQ(run.callbackCalls, 1);
  EXPECT_EQ(run.seen, derOf(chainFor(c.key)));
}

// One suite per server, written in gnutls priority syntax.
std::vector<std::string> gnutlsOnly(const std::string& version, const std::string& cipher,
                                    const std::string& kx = "") {
  std::string p = "NORMAL:-VERS-ALL:+VERS-" + version + ":-CIPHER-ALL:+" + cipher;
  if (!kx.empty()) p += ":-KX-ALL:+" + kx;
  return {"-a", "--priority", p};
}

const ExternalCase kExternalCases[] = {
    // Every TLS 1.2 suite we offer, from an implementation other than the
    // one the in-process tests use.
    {"EcdheEcdsaAes128Gcm", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.2", "AES-128-GCM", "ECDHE-ECDSA")},
    {"EcdheRsaAes128Gcm", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-128-GCM", "ECDHE-RSA")},
    {"EcdheEcdsaAes256Gcm", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.2", "AES-256-GCM", "ECDHE-ECDSA")},
    {"EcdheRsaAes256Gcm", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-256-GCM", "ECDHE-RSA")},
    {"EcdheEcdsaChaCha20", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.2", "CHACHA20-POLY1305", "ECDHE-ECDSA")},
    {"EcdheRsaChaCha20", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "CHACHA20-POLY1305", "ECDHE-RSA")},
    {"EcdheEcdsaAes128Cbc", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.2", "AES-128-CBC", "ECDHE-ECDSA")},
    {"EcdheRsaAes128Cbc", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-128-CBC", "ECDHE-RSA")},
    {"EcdheEcdsaAes256Cbc", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.2", "AES-256-CBC", "ECDHE-ECDSA")},
    {"EcdheRsaAes256Cbc", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-256-CBC", "ECDHE-RSA")},
    {"RsaAes128Gcm", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-128-GCM", "RSA")},
    {"RsaAes256Gcm", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-256-GCM", "RSA")},
    {"RsaAes128Cbc", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-128-CBC", "RSA")},
    {"RsaAes256Cbc", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "AES-256-CBC", "RSA")},
    {"EcdheRsa3Des", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "3DES-CBC", "ECDHE-RSA")},
    {"Rsa3Des", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "3DES-CBC", "RSA")},
    // Every TLS 1.3 suite.
    {"Tls13Aes128Gcm", true, {KeyKind::EcP256}, gnutlsOnly("TLS1.3", "AES-128-GCM")},
    {"Tls13Aes256Gcm", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.3", "AES-256-GCM")},
    {"Tls13ChaCha20", true, {KeyKind::Ed25519}, gnutlsOnly("TLS1.3", "CHACHA20-POLY1305")},
    // A server whose only suite we never offer refuses the hello.
    {"GnutlsNoCommonSuite", true, {KeyKind::Rsa, 2048}, gnutlsOnly("TLS1.2", "CAMELLIA-128-GCM", "ECDHE-RSA"),
     "remote error: tls: handshake failure"},
    // s_server as a separate process, both versions.
    {"OpensslTls13", false, {KeyKind::EcP384}, {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}},
    {"OpensslTls12", false, {KeyKind::Rsa, 2048}, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, AgainstExternalServer, ::testing::ValuesIn(kExternalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chainpeek::tls

// The test peers must be trustworthy before other tests lean on them: each is
// checked here against OpenSSL's own client (or a raw socket), so a fault in
// a peer is not mistaken for a fault in the product.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>

#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/scripted_peer.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using namespace std::chrono_literals;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// OpenSSL's client, bounded in time by socket timeouts.
struct ClientOptions {
  std::string sni{};
  std::string cipherList{};
  std::string cipherSuites{};
  std::string groups{};
  int minVersion = 0;
  int maxVersion = 0;
  int securityLevel = -1;
  bool closeNotify = true;
};
struct ClientResult {
  bool ok = false;
  std::string error;
  int version = 0;
  uint16_t cipherId = 0;
  std::string received;  // application data read after the handshake
};

// OpenSSL writes with write(2); a server that has gone away must fail the
// client, not end the test process with SIGPIPE. The signal is blocked for
// this thread only and any pending one is consumed, so the product's own
// SIGPIPE handling is still tested elsewhere in this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

ClientResult libsslClient(int fd, const ClientOptions& o, size_t readBytes = 0) {
  SigpipeGuard guard;
  ClientResult r;
  if (fd < 0) {
    r.error = "no connection";
    return r;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (o.securityLevel >= 0) SSL_CTX_set_security_level(ctx.get(), o.securityLevel);
  if (o.minVersion) SSL_CTX_set_min_proto_version(ctx.get(), o.minVersion);
  if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), o.maxVersion);
  if (!o.cipherList.empty()) SSL_CTX_set_cipher_list(ctx.get(), o.cipherList.c_str());
  if (!o.cipherSuites.empty()) SSL_CTX_set_ciphersuites(ctx.get(), o.cipherSuites.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str());
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl.get(), o.sni.c_str());
  ERR_clear_error();
  if (SSL_connect(ssl.get()) == 1) {
    r.ok = true;
    r.version = SSL_version(ssl.get());
    r.cipherId = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl.get()));
    while (r.received.size() < readBytes) {
      char buf[256];
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      r.received.append(buf, static_cast<size_t>(n));
    }
    if (o.closeNotify) SSL_shutdown(ssl.get());
  } else {
    r.error = drainOpensslErrors();
  }
  ERR_clear_error();
  ::close(fd);
  return r;
}

const std::vector<Cert>& ecChain() {
  static const std::vector<Cert> chain = chainOf(2, "peer.test");
  return chain;
}
const std::vector<Cert>& rsaChain() {
  static const std::vector<Cert> chain = [] {
    Cert root = rootCA("Peer Test Root");
    return std::vector<Cert>{leafFor("peer.test", root, makeKey(KeyKind::Rsa, 2048)), root};
  }();
  return chain;
}

TEST(TlsServer, RecordsWhatItNegotiated) {
  struct Case {
    const char* name;
    std::function<void(TlsServerOptions&)> server;
    ClientOptions client;
    int version;
    uint16_t cipherId;
    int groupNid;  // 0: not checked
    int clientHellos;
  };
  const Case cases[] = {
      {"tls13 defaults", [](TlsServerOptions&) {}, {.sni = "peer.test"}, TLS1_3_VERSION, 0x1302,
       NID_X25519, 1},
      {"tls13 chacha", [](TlsServerOptions& o) { o.cipherSuites = "TLS_CHACHA20_POLY1305_SHA256"; },
       {}, TLS1_3_VERSION, 0x1303, 0, 1},
      // The client's first share is x25519; a server without it must retry.
      {"hello retry", [](TlsServerOptions& o) { o.groups = "secp384r1"; },
       {.groups = "X25519:secp384r1"}, TLS1_3_VERSION, 0x1302, NID_secp384r1, 2},
      {"tls12 ecdsa cbc", [](TlsServerOptions& o) {
         o.maxVersion = TLS1_2_VERSION;
         o.cipherList = "ECDHE-ECDSA-AES128-SHA";
       }, {}, TLS1_2_VERSION, 0xC009, 0, 1},
      {"tls12 rsa key exchange", [](TlsServerOptions& o) {
         o.useChain(rsaChain());
         o.maxVersion = TLS1_2_VERSION;
         o.cipherList = "AES128-GCM-SHA256";
       }, {}, TLS1_2_VERSION, 0x009C, 0, 1},
      {"tls10 only", [](TlsServerOptions& o) {
         o.useChain(rsaChain());
         o.minVersion = o.maxVersion = TLS1_VERSION;
         o.securityLevel = 0;
       }, {.minVersion = TLS1_VERSION, .securityLevel = 0}, TLS1_VERSION, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions o;
    o.useChain(ecChain());
    c.server(o);
    TlsServer server(o);
    ASSERT_TRUE(server.ok()) << server.startError();
    auto client = libsslClient(connectTo(server.port()), c.client);
    ASSERT_TRUE(client.ok) << client.error;
    auto seen = server.wait();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].ok) << seen[0].error;
    EXPECT_EQ(seen[0].version, c.version);
    EXPECT_EQ(seen[0].version, client.version);
    if (c.cipherId) {
      EXPECT_EQ(seen[0].cipherId, c.cipherId);
    }
    EXPECT_EQ(seen[0].cipherId, client.cipherId);
    if (c.groupNid) {
      EXPECT_EQ(seen[0].groupNid, c.groupNid);
    }
    EXPECT_EQ(seen[0].clientHellos, c.clientHellos);
    EXPECT_EQ(seen[0].sniPresent, !c.client.sni.empty());
    EXPECT_EQ(seen[0].sni, c.client.sni);
    EXPECT_TRUE(seen[0].closeNotifyReceived);
    EXPECT_FALSE(seen[0].clientSentCertificate);
    auto hello = tls::parseClientHello(seen[0].firstClientHello);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->find(0) != nullptr, !c.client.sni.empty());
  }
}

TEST(TlsServer, ClientCertificateRequestRecordsAnEmptyList) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TlsServerOptions o;
    o.useChain(ecChain());
    o.requestClientCert = true;
    o.maxVersion = version;
    TlsServer server(o);
    ASSERT_TRUE(server.ok()) << server.startError();
    auto client = libsslClient(connectTo(server.port()), {});
    ASSERT_TRUE(client.ok) << client.error;
    auto seen = server.wait();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].clientSentCertificate);
    EXPECT_EQ(seen[0].clientCertificateCount, 0);
  }
}

TEST(TlsServer, FailedHandshakeKeylogAndApplicationData) {
  // No common suite: the server fails and says so with handshake_failure.
  {
    TlsServerOptions o;
    o.useChain(ecChain());
    o.maxVersion = TLS1_2_VERSION;
    o.cipherList = "ECDHE-ECDSA-AES256-GCM-SHA384";
    TlsServer server(o);
    ASSERT_TRUE(server.ok()) << server.startError();
    auto client = libsslClient(connectTo(server.port()),
                               {.cipherList = "ECDHE-ECDSA-AES128-GCM-SHA256", .maxVersion = TLS1_2_VERSION});
    EXPECT_FALSE(client.ok);
    auto seen = server.wait();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].ok);
    EXPECT_THAT(seen[0].error, ::testing::HasSubstr("no shared cipher"));
    EXPECT_THAT(seen[0].alertsSent, ::testing::ElementsAre(SSL_AD_HANDSHAKE_FAILURE));
  }
  // Secrets reach the key log callback; data is sent after the handshake.
  {
    std::vector<std::string> lines;
    std::mutex mu;
    TlsServerOptions o;
    o.useChain(ecChain());
    o.sendAfterHandshake = "hello client";
    o.keylog = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    };
    TlsServer server(o);
    ASSERT_TRUE(server.ok()) << server.startError();
    auto client = libsslClient(connectTo(server.port()), {}, 12);
    ASSERT_TRUE(client.ok) << client.error;
    EXPECT_EQ(client.received, "hello client");
    server.wait();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("SERVER_HANDSHAKE_TRAFFIC_SECRET ")));
  }
}

TEST(TlsServer, DestructorStopsAServerNobodyTalksTo) {
  TlsServerOptions o;
  o.useChain(ecChain());
  o.handshakes = 3;
  auto server = std::make_unique<TlsServer>(o);
  ASSERT_TRUE(server->ok());
  int idle = connectTo(server->port());  // accepted, then silent
  ASSERT_GE(idle, 0);
  server.reset();  // must return although a handshake is waiting for input
  ::close(idle);
}

TEST(ScriptedPeer, CapturesClientHelloAndPlaysItsScript) {
  Script script;
  script.readRecord()
      .send(tls::record(tls::kAlert, 0x0303, tls::alertBody(2, SSL_AD_HANDSHAKE_FAILURE)))
      .close();
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  auto client = libsslClient(connectTo(peer.port()), {.sni = "scripted.test"});
  EXPECT_FALSE(client.ok);
  EXPECT_THAT(client.error, ::testing::HasSubstr("handshake failure"));
  auto seen = peer.wait();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stepsRun, 3u);
  ASSERT_EQ(seen[0].records.size(), 1u);
  auto hello = tls::parseClientHello(seen[0].records[0]);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->legacyVersion, 0x0303);
  EXPECT_EQ(hello->random.size(), 32u);
  ASSERT_NE(hello->find(0), nullptr);
  // server_name: list length, type host_name, name length, name.
  const Bytes sni = hello->find(0)->data;
  EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "scripted.test");
}

TEST(ScriptedPeer, EchoesFromTheTranscriptAndResets) {
  Script script;
  script.readBytes(4)
      .sendFrom([](const Transcript& t) {
        Bytes b(t.received.rbegin(), t.received.rend());
        return b;
      })
      .reset();
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok());
  int fd = connectTo(peer.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "abcd", 4, 0), 4);
  char buf[8];
  ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "dcba");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
  EXPECT_EQ(peer.wait().at(0).stepsRun, 3u);
}

TEST(TlsFraming, BuildsAndParsesHandshakeMessages) {
  tls::ServerHelloSpec spec;
  spec.sessionId = Bytes(32, 7);
  spec.cipherSuite = 0x1301;
  spec.extensions = {tls::selectedVersion(0x0304)};
  Bytes sh = tls::serverHello(spec);
  // type 2, 24-bit length, version, random, session id, suite, compression, extensions.
  ASSERT_EQ(sh.size(), 4u + 2 + 32 + 1 + 32 + 2 + 1 + 2 + 6);
  EXPECT_EQ(sh[0], 2);
  EXPECT_EQ((sh[1] << 16) | (sh[2] << 8) | sh[3], static_cast<int>(sh.size() - 4));
  EXPECT_EQ(Bytes(sh.end() - 6, sh.end()), (Bytes{0, 43, 0, 2, 3, 4}));

  Bytes rec = tls::record(tls::kHandshake, 0x0303, tls::certificate12({Bytes{1, 2, 3}, Bytes{4}}));
  EXPECT_EQ(rec, (Bytes{22, 3, 3, 0, 17, 11, 0, 0, 13, 0, 0, 10, 0, 0, 3, 1, 2, 3, 0, 0, 1, 4}));

  // Truncations and trailing bytes are refused, never read past.
  Bytes hello = {1, 0, 0, 41, 3, 3};
  hello.insert(hello.end(), 32, 0xAA);
  hello.insert(hello.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  ASSERT_TRUE(tls::parseClientHello(hello).has_value());
  EXPECT_EQ(tls::parseClientHello(hello)->cipherSuites, std::vector<uint16_t>{0x1301});
  for (size_t cut = 1; cut < hello.size(); ++cut)
    EXPECT_FALSE(tls::parseClientHello(ByteView(hello).first(cut)).has_value()) << cut;
  Bytes trailing = hello;
  trailing.push_back(0);
  EXPECT_FALSE(tls::parseClientHello(trailing).has_value());
}

TEST(ExternalPeers, OpensslAndGnutlsServeTheGivenChain) {
  struct Case {
    const char* name;
    bool gnutls;
    std::vector<std::string> args;
    ClientOptions client;
    uint16_t cipherId;
  };
  const Case cases[] = {
      {"s_server tls12", false, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, {}, 0xC014},
      {"s_server tls13", false, {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, {}, 0x1301},
      // This libssl has no 3DES to offer, so the widened priority string is
      // checked through the RSA key exchange it also enables.
      {"gnutls rsa kx", true, {"-a", "--priority", "NORMAL:+3DES-CBC:+RSA"},
       {.cipherList = "AES256-SHA", .maxVersion = TLS1_2_VERSION}, 0x0035},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalPeerOptions o;
    o.useChain(rsaChain());
    o.args = c.args;
    auto peer = c.gnutls ? ExternalPeer::gnutlsServer(o) : ExternalPeer::opensslServer(o);
    if (!peer->ok()) {
      ADD_FAILURE() << peer->startError();
      continue;
    }
    std::string err;
    int fd = peer->connect(&err);
    ASSERT_GE(fd, 0) << err;
    auto client = libsslClient(fd, c.client);
    ASSERT_TRUE(client.ok) << client.error << "\n" << peer->output();
    EXPECT_EQ(client.cipherId, c.cipherId);
    EXPECT_EQ(peer->namespacePrefix().empty(), !c.gnutls);
  }
}

}  // namespace
}  // namespace chainpeek::testing

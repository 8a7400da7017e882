// The two 3DES suites, which the in-process libssl lacks, against gnutls-serv.
#include <gtest/gtest.h>

#include "net/tcp_conn.h"
#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "tls/client.h"

namespace chainpeek::tls {
namespace {

TEST(TripleDes, BothSuitesCompleteAgainstAnotherImplementation) {
  struct SuiteCase {
    const char* priority;
    testing::KeyKind key;
  };
  // The server's priority string admits nothing but the 3DES suite, so a
  // completed handshake has used it.
  for (SuiteCase c : {SuiteCase{"NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+ECDHE-RSA:+COMP-NULL:+SIGN-ALL:+CURVE-ALL", testing::KeyKind::Rsa},
                      SuiteCase{"NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:+CURVE-ALL", testing::KeyKind::Rsa}}) {
    testing::Cert root = testing::rootCA("3DES Root");
    testing::Cert leaf = testing::leafFor("server.test", root, testing::makeKey(c.key));
    testing::ExternalPeerOptions o;
    o.useChain({leaf, root});
    o.args = {"--priority", c.priority};
    auto peer = testing::ExternalPeer::gnutlsServer(o);
    if (!peer->ok()) GTEST_SKIP() << peer->startError();
    std::string err;
    int fd = peer->connect(&err);
    ASSERT_GE(fd, 0) << err;
    net::TcpConn conn(fd, peer->address());
    Client client(conn);
    std::vector<Bytes> seen;
    Config config;
    config.verifyPeerCertificate = [&](const std::vector<Bytes>& certs) {
      seen = certs;
      return Status::success();
    };
    Status s = client.handshake(config);
    ASSERT_TRUE(s.ok()) << c.priority << ": " << s.error().text << "\n" << peer->output();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], leaf.der);
  }
}

}  // namespace
}  // namespace chainpeek::tls

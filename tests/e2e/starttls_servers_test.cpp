// -starttls as an operator uses it: the built binary against the real
// servers from Debian (Postfix, Dovecot, vsftpd, Prosody, PostgreSQL), each
// started on loopback from its own throw-away configuration. Each server
// runs twice, with a chain from the factory and in its own configuration
// without TLS, and is started once per test here (a test is a process of
// its own under ctest), not once per check.
//
// The report after STARTTLS must be the direct mode's report of the same
// chain, served by `openssl s_server`, byte for byte: only the address and
// the line saying what is being asked differ.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/dovecot.h"
#include "support/external_peers.h"
#include "support/json_schema.h"
#include "support/postfix.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/prosody.h"
#include "support/temp_dir.h"
#include "support/vsftpd.h"

namespace chainpeek::testing {
namespace {

using testsupport::ProcessResult;
using testsupport::runChainpeek;
using testsupport::ServerTls;

const char kHost[] = "service.example.test";
const char kWrongHost[] = "other.example.test";
const char kFarewell[] = "Goodbye from chainpeek 1.9.0!\n";
const char kRefusal[] = "The server did not start TLS: ";

std::string askingLine(const std::string& server) {
  return "I've connected. Now I'm asking the " + server + " server to start TLS...\n";
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string connectLine(int port) {
  return "I'm going to connect to '127.0.0.1:" + std::to_string(port) + "'...\n";
}

// One protocol of a server under test: how the binary names it, how it
// names the server, the two ports, and what the refusal line says about the
// server without TLS: the server's own reply where it sent one to the
// request.
struct Protocol {
  const char* proto;
  const char* serverName;
  int tlsPort;
  int plainPort;
  const char* refusal;
};

class StarttlsServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = rootCA("STARTTLS E2E Root", makeKey(KeyKind::EcP256, 0, 41));
    inter_ = intermediateCA("STARTTLS E2E Intermediate", root_, makeKey(KeyKind::EcP256, 0, 42));
    CertSpec spec;
    spec.withCN(kHost).withKey(makeKey(KeyKind::EcP256, 0, 43));
    spec.extensions = {ext::dnsNames({kHost}), ext::extKeyUsage({oids::kServerAuth}),
                       ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(inter_.subjectKeyId)};
    leaf_ = issue(spec, inter_);
    bundle_ = tmp_.write("roots.pem", root_.pem());
  }

  ServerTls serverTls() const {
    return ServerTls::offering({leaf_.pem(), inter_.pem()}, leaf_.key.privateKeyPem());
  }

  // The direct mode against `openssl s_server` serving the same chain, for
  // the host names used here; the verdicts are checked so that a broken
  // direct mode cannot make the comparison pass.
  void runDirectMode() {
    ExternalPeerOptions options;
    options.useChain({leaf_, inter_});
    auto peer = ExternalPeer::opensslServer(options);
    ASSERT_TRUE(peer->ok()) << peer->startError();
    for (const char* host : {kHost, kWrongHost}) {
      ProcessResult r = runChainpeek({"-ip", "127.0.0.1", "-port", std::to_string(peer->port()), "-host", host,
                                      "-roots", bundle_});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      const std::string line = connectLine(peer->port());
      const size_t at = r.out.find(line);
      ASSERT_NE(at, std::string::npos) << r.out;
      direct_.push_back({r.out.substr(0, at), r.out.substr(at + line.size())});
    }
    EXPECT_NE(direct_[0].second.find("\nThis connection is verified! Congratulations!\n"), std::string::npos)
        << direct_[0].second;
    EXPECT_NE(direct_[1].second.find("I got the error: 'x509: certificate is valid for " + std::string(kHost) +
                                     ", not " + kWrongHost + "'\n"),
              std::string::npos)
        << direct_[1].second;
  }

  // Every check against one protocol of a pair of servers.
  void check(const Protocol& p) {
    SCOPED_TRACE(p.proto);
    ASSERT_FALSE(direct_.empty());
    const std::vector<const char*> hosts = {kHost, kWrongHost};
    for (size_t i = 0; i < hosts.size(); ++i) {
      ProcessResult r = runChainpeek({"-starttls", p.proto, "-port", std::to_string(p.tlsPort), "-ip", "127.0.0.1",
                                      "-host", hosts[i], "-roots", bundle_});
      EXPECT_EQ(r.exitStatus, 0) << hosts[i];
      EXPECT_EQ(r.err, "") << hosts[i];
      EXPECT_EQ(r.out, direct_[i].first + connectLine(p.tlsPort) + askingLine(p.serverName) + direct_[i].second)
          << hosts[i];
    }

    ProcessResult r = runChainpeek({"-starttls", p.proto, "-port", std::to_string(p.plainPort), "-ip", "127.0.0.1",
                                    "-host", kHost, "-roots", bundle_});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "I'm going to use '" + bundle_ + "' as my roots\n" + connectLine(p.plainPort) +
                         askingLine(p.serverName) + kRefusal + p.refusal + "\n" + kFarewell);

    // The same two ends as documents, verified over TLS and refused, with the
    // name sent that -ip alone would not send.
    const struct {
      int port;
      int status;
      const char* outcome;
      bool accepted;
    } documents[] = {{p.tlsPort, 0, "verified", true}, {p.plainPort, 4, "no_connection", false}};
    for (const auto& d : documents) {
      ProcessResult j = runChainpeek({"-json", "-exit-status", "-starttls", p.proto, "-port", std::to_string(d.port),
                                      "-ip", "127.0.0.1", "-host", kHost, "-roots", bundle_, "-servername", kHost});
      EXPECT_EQ(testsupport::schemaViolation(j.out), "") << j.out;
      const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << j.out;
      EXPECT_EQ(j.exitStatus, d.status) << j.out;
      EXPECT_EQ(doc["outcome"], d.outcome) << j.out;
      EXPECT_EQ(doc["target"]["protocol"], p.proto);
      EXPECT_EQ(doc["target"]["server_name"], kHost);
      EXPECT_EQ(doc["connection"]["starttls"]["accepted"], d.accepted) << j.out;
      EXPECT_EQ(doc["connection"]["handshake_completed"], d.accepted) << j.out;
      EXPECT_EQ(doc["connection"]["tls_version"].is_string(), d.accepted) << j.out;
    }
  }

  TempDir tmp_{"starttls-e2e"};
  Cert root_, inter_, leaf_;
  std::string bundle_;
  // The direct mode's output for kHost and kWrongHost, split around the
  // line naming the address.
  std::vector<std::pair<std::string, std::string>> direct_;
};

TEST_F(StarttlsServers, Postfix) {
  testsupport::Postfix withTls(serverTls());
  if (!withTls.started()) GTEST_SKIP() << withTls.startError();
  testsupport::Postfix withoutTls(ServerTls::none());
  if (!withoutTls.started()) GTEST_SKIP() << withoutTls.startError();
  runDirectMode();
  check({"smtp", "SMTP", withTls.port(), withoutTls.port(), "it does not offer STARTTLS"});
  // The three TLS sessions (verified, wrong name, verified as JSON) ended
  // with a QUIT through TLS.
  withTls.stop();
  EXPECT_EQ(count(withTls.log(), " ehlo=1 starttls=1 quit=1 commands=3\n"), 3u) << withTls.log();
}

TEST_F(StarttlsServers, Dovecot) {
  testsupport::Dovecot withTls(serverTls());
  if (!withTls.started()) GTEST_SKIP() << withTls.startError();
  testsupport::Dovecot withoutTls(ServerTls::none());
  if (!withoutTls.started()) GTEST_SKIP() << withoutTls.startError();
  runDirectMode();
  check({"imap", "IMAP", withTls.imapPort(), withoutTls.imapPort(), "it does not offer STARTTLS"});
  check({"pop3", "POP3", withTls.pop3Port(), withoutTls.pop3Port(), "'-ERR TLS support isn't enabled.'"});
  // Each TLS session ended with a LOGOUT or QUIT that Dovecot read through TLS.
  withTls.stop();
  for (const char* service : {"imap-login", "pop3-login"}) {
    EXPECT_EQ(count(withTls.log(), std::string(service) + ": Info: Disconnected: Aborted login by logging out"), 3u)
        << withTls.log();
  }
}

TEST_F(StarttlsServers, Vsftpd) {
  testsupport::Vsftpd withTls(serverTls());
  if (!withTls.started()) GTEST_SKIP() << withTls.startError();
  testsupport::Vsftpd withoutTls(ServerTls::none());
  if (!withoutTls.started()) GTEST_SKIP() << withoutTls.startError();
  runDirectMode();
  check({"ftp", "FTP", withTls.port(), withoutTls.port(), "'530 Please login with USER and PASS.'"});
  withTls.stop();
  EXPECT_EQ(count(withTls.log(), "\"AUTH TLS\"\n"), 3u) << withTls.log();
  EXPECT_EQ(count(withTls.log(), "\"QUIT\"\n"), 3u) << withTls.log();
}

TEST_F(StarttlsServers, Prosody) {
  // The wrong name is a domain the server serves too, with the same chain:
  // the stream is opened to it and the name mismatch is the certificate's.
  testsupport::Prosody withTls(serverTls(), {kHost, kWrongHost});
  if (!withTls.started()) GTEST_SKIP() << withTls.startError();
  testsupport::Prosody withoutTls(ServerTls::none(), {kHost});
  if (!withoutTls.started()) GTEST_SKIP() << withoutTls.startError();
  runDirectMode();
  check({"xmpp", "XMPP", withTls.port(), withoutTls.port(), "it does not offer STARTTLS"});
  // Prosody says "closed" for a stream the client closed, "connection
  // closed" for a connection that just went away (as its readiness probe's).
  withTls.stop();
  EXPECT_EQ(count(withTls.log(), "Client disconnected: closed\n"), 3u) << withTls.log();
}

TEST_F(StarttlsServers, Postgres) {
  testsupport::Postgres withTls(serverTls());
  if (!withTls.started()) GTEST_SKIP() << withTls.startError();
  testsupport::Postgres withoutTls(ServerTls::none());
  if (!withoutTls.started()) GTEST_SKIP() << withoutTls.startError();
  runDirectMode();
  check({"postgres", "PostgreSQL", withTls.port(), withoutTls.port(), "it answered N, for no TLS"});
  // The session ends with close_notify alone: a Terminate before the startup
  // message would be logged as a startup packet of absurd length.
  withTls.stop();
  ASSERT_NE(count(withTls.log(), "database system is ready to accept connections"), 0u) << withTls.log();
  EXPECT_EQ(count(withTls.log(), "invalid length of startup packet"), 0u) << withTls.log();
}

}  // namespace
}  // namespace chainpeek::testing

// Findings in the -json document of the built binary, against real peers
// on loopback: a few whole runs, each document checked against the
// published schema. The code table itself is pinned by the unit tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/json_schema.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

// Checks the output against the schema, then parses it with exceptions turned off. Output that is
// not JSON records a failure and yields an empty object, so the caller's later lookups give null
// and fail as ordinary expectations.
json documentOf(const ProcessResult& r) {
  EXPECT_EQ(testsupport::schemaViolation(r.out), "") << r.out;
  json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc.is_discarded() ? json::object() : doc;
}

// Keeps order and duplicates, so comparing with a one-element list also proves that there is no
// second finding.
std::vector<std::string> codesOf(const json& doc) {
  std::vector<std::string> codes;
  for (const json& f : doc["findings"]) codes.push_back(f["code"]);
  return codes;
}

// Members are initialized in declaration order and each certificate is signed by the one above it,
// so the order has to stay root, intermediate, leaf.
struct Pki {
  Cert root = rootCA("Findings Root", makeKey(KeyKind::EcP256, 0, 71));
  Cert inter = intermediateCA("Findings Intermediate", root, makeKey(KeyKind::EcP256, 0, 72));
  Cert leaf = leafFor("localhost", inter, makeKey(KeyKind::EcP256, 0, 73));
};

class Findings : public ::testing::Test {
 protected:
  // Connects by address while checking the name `localhost`. `withRoots` is turned off for the
  // peers that never present a certificate.
  std::vector<std::string> target(uint16_t port, bool withRoots = true) {
    std::vector<std::string> args = {"-json", "-host", "localhost", "-ip", "127.0.0.1", "-port", std::to_string(port)};
    if (withRoots) args.insert(args.end(), {"-roots", tmp_.write("roots.pem", pki_.root.pem())});
    return args;
  }

  Pki pki_;
  TempDir tmp_{"findings-e2e"};
};

TEST_F(Findings, TidyChainHasNone) {
  TlsServerOptions o;
  o.useChain({pki_.leaf, pki_.inter});
  TlsServer server(o);
  ASSERT_TRUE(server.ok()) << server.startError();
  ProcessResult r = runChainpeek(target(server.port()));
  server.wait();
  json doc = documentOf(r);
  EXPECT_EQ(doc["outcome"], "verified");
  EXPECT_EQ(doc["findings"], json::array());
  // A connection that got through has no stage at which it stopped and no first bytes to show, so
  // both are null.
  EXPECT_EQ(doc["connection"]["stage"], nullptr);
  EXPECT_GT(doc["connection"]["bytes_received"].get<int64_t>(), 0);
  EXPECT_EQ(doc["connection"]["first_bytes"], nullptr);
}

TEST_F(Findings, LeafOnlyFromOpensslIsAnIncompleteChain) {
  ExternalPeerOptions o;
  o.useChain({pki_.leaf});
  auto peer = ExternalPeer::opensslServer(o);
  // A peer that cannot be started skips the test instead of failing it.
  if (!peer->ok()) GTEST_SKIP() << "openssl s_server: " << peer->startError();
  ProcessResult r = runChainpeek(target(peer->port()));
  json doc = documentOf(r);
  EXPECT_EQ(doc["outcome"], "not_verified");
  ASSERT_EQ(codesOf(doc), std::vector<std::string>{"incomplete_chain"}) << r.out;
  const json& f = doc["findings"][0];
  EXPECT_EQ(f["severity"], "error");
  // The index counts from the leaf, so 0 is the only certificate sent.
  EXPECT_EQ(f["certificate"], 0);
  EXPECT_EQ(f["chain_link"], nullptr);
  EXPECT_EQ(f["fix"], "Send CN=Findings Intermediate after CN=localhost.");
}

TEST_F(Findings, SmtpGreetingOnADirectPort) {
  Script script;
  // The peer speaks first, in plain text, and then holds the connection until the client closes
  // it.
  script.send("220 mail.example.test ESMTP ready\r\n").readUntilClosed();
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  ProcessResult r = runChainpeek(target(peer.port(), false));
  peer.wait();
  json doc = documentOf(r);
  EXPECT_EQ(doc["connection"]["stage"], "handshake");
  EXPECT_EQ(doc["connection"]["first_bytes"], "220 mail.example.test ESMTP ready\r\n");
  // The greeting is 33 characters plus CR and LF, 35 bytes in all; changing the text changes this
  // number.
  EXPECT_EQ(doc["connection"]["bytes_received"], 35);
  ASSERT_EQ(codesOf(doc), std::vector<std::string>{"plaintext_reply"}) << r.out;
  EXPECT_NE(doc["findings"][0]["fix"].get<std::string>().find("-starttls smtp"), std::string::npos);
}

TEST_F(Findings, SilentServerUnderStarttls) {
  Script script;
  // Four seconds of silence outlast the one-second `-timeout` below, so it is the client that
  // gives up first.
  script.quiet(std::chrono::milliseconds(4000));
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  std::vector<std::string> args = target(peer.port(), false);
  args.insert(args.end(), {"-starttls", "smtp", "-timeout", "1"});
  ProcessResult r = runChainpeek(args);
  peer.wait();
  json doc = documentOf(r);
  EXPECT_EQ(doc["connection"]["stage"], "starttls");
  EXPECT_EQ(doc["connection"]["bytes_received"], 0);
  ASSERT_EQ(codesOf(doc), std::vector<std::string>{"no_reply"}) << r.out;
  // The duration in the message follows `-timeout 1`, with the unit in the singular.
  EXPECT_EQ(doc["findings"][0]["message"], "The server sent nothing during the STARTTLS exchange for 1 second.");
}

}  // namespace
}  // namespace chainpeek::testing

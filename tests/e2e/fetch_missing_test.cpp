// -fetch-missing end to end: certificates whose caIssuers URLs point at a
// test HTTP server on 127.0.0.1, checked from a chain file and from a TLS
// server that sends the leaf alone.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/json_document.h"
#include "support/cert_factory.h"
#include "support/http_server.h"
#include "support/pkcs7_bundle.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using nlohmann::json;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

// Issues a CA certificate under `issuer` whose authority information access extension carries
// `url` in its second list, the first staying empty. The authority key ID is copied from the
// issuer's subject key ID, so the issuer has to be complete before this is called. Callers give
// each CA its own `keyInstance`.
Cert caWithUrl(const std::string& cn, const Cert& issuer, int keyInstance, const std::string& url) {
  Key key = makeKey(KeyKind::EcP256, 0, keyInstance);
  CertSpec spec;
  spec.withCN(cn).withKey(key);
  spec.with(ext::basicConstraints(true))
      .with(ext::keyUsage(kuCertSign | kuCrlSign))
      .with(ext::subjectKeyId(keyIdOf(key)))
      .with(ext::authorityKeyId(issuer.subjectKeyId))
      .with(ext::authorityInfoAccess({}, {url}));
  return issue(std::move(spec), issuer);
}

// The URL and the issuer are independent arguments, which lets a test point the leaf at a
// certificate that did not sign it. The name matches the `-host localhost` that the runs pass, so
// a failed verification comes from the chain and not from the host name.
Cert leafWithUrl(const Cert& issuer, const std::string& url) {
  CertSpec spec;
  spec.withCN("localhost").withKey(makeKey(KeyKind::EcP256, 0, 83));
  AltNames names;
  names.dns = {"localhost"};
  spec.with(ext::subjectAltName(names))
      .with(ext::keyUsage(kuDigitalSignature))
      .with(ext::extKeyUsage({oids::kServerAuth}))
      .with(ext::authorityKeyId(issuer.subjectKeyId))
      .with(ext::authorityInfoAccess({}, {url}));
  return issue(std::move(spec), issuer);
}

// Hashes the whole DER encoding and writes lowercase hex, the form the fix text is compared with.
std::string sha256Hex(const Cert& c) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(c.der.data(), c.der.size(), digest);
  std::string hex;
  // The high four bits come first: 0xAF gives index 10, 'a', then index 15, 'f'. The comma
  // operator keeps both appends inside the loop body.
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

// Keeps the order of the chain, so comparing the result checks position as well as origin. Each
// link must have a string "source", because indexing a const json object with an absent key is
// undefined.
std::vector<std::string> sourcesOf(const json& chain) {
  std::vector<std::string> sources;
  for (const json& link : chain) sources.push_back(link["source"]);
  return sources;
}

class FetchMissing : public ::testing::Test {
 protected:
  // The members are built before this runs, so a server that failed to start is noticed only here;
  // the assertion then keeps the test body from running.
  void SetUp() override { ASSERT_EQ(http_.error(), ""); }

  // A run over a chain file holding `sent`, against the root alone.
  ProcessResult check(const std::vector<Cert>& sent, std::vector<std::string> extra,
                      const ProcessOptions& options = {}) {
    // The certificates go into the file in the order given, so the leaf has to be first in `sent`.
    std::string pem;
    for (const Cert& c : sent) pem += c.pem();
    std::vector<std::string> args = {"-file", tmp_.write("chain.pem", pem), "-host", "localhost",
                                     "-roots", tmp_.write("root.pem", root_.pem())};
    args.insert(args.end(), extra.begin(), extra.end());
    return runChainpeek(args, options);
  }

  // Declaration order matters: the initializer of `inter_` uses both `http_` and `root_`, so they
  // have to stay above it.
  HttpServer http_;
  TempDir tmp_{"fetch-missing-e2e"};
  Cert root_ = rootCA("Fetch Root", makeKey(KeyKind::EcP256, 0, 80));
  // No test serves `/root`. The root comes from `-roots`, so a chain that reaches it needs no
  // further fetch.
  Cert inter_ = caWithUrl("Fetch Intermediate", root_, 81, http_.url("/root"));
};

// What each served chain gets once its missing issuers are fetched; the
// verdict of the chain as served stays "not verified" in every row.
TEST_F(FetchMissing, RetriesWithWhatTheUrlsGive) {
  // With `lower` below it this makes root, intermediate, upper, lower, leaf. Each URL leads one
  // step up: the leaf to `/lower.pem`, lower to `/upper.p7c`, upper to `/inter`.
  const Cert upper = caWithUrl("Fetch Upper", inter_, 84, http_.url("/inter"));
  const Cert lower = caWithUrl("Fetch Lower", upper, 85, http_.url("/upper.p7c"));
  const Cert unrelated = rootCA("Unrelated Root", makeKey(KeyKind::EcP256, 0, 86));
  http_.serve("/inter", {200, "", inter_.der});
  // Indefinite lengths are allowed in BER but not in DER, so the two-level row passes only if the
  // PKCS#7 reader accepts BER.
  http_.serve("/upper.p7c", {200, "", withIndefiniteLengths(pkcs7CertsOnly({upper}), 2)});
  // This one answer holds two certificates that are not neighbours in the chain, since upper
  // belongs between them. The row still expects three fetches and the order lower, upper,
  // intermediate.
  const std::string lowerPem = lower.pem() + inter_.pem();
  http_.serve("/lower.pem", {200, "", Bytes(lowerPem.begin(), lowerPem.end())});
  http_.serve("/unrelated", {200, "", unrelated.der});
  http_.serve("/gone", {404, "", {}});

  struct Case {
    const char* name;
    std::string path;
    const Cert* issuer;               // of the leaf
    std::vector<std::pair<const Cert*, const char*>> wanted;  // fetched, in order, with their CN; empty: none
    bool verified;
    // Origin of each link in the retried chain, leaf first; left empty where no chain is expected.
    std::vector<std::string> sources;
  };
  const std::vector<Case> cases = {
      {"one intermediate, DER", "/inter", &inter_, {{&inter_, "Fetch Intermediate"}}, true, {"server", "fetched", "bundle"}},
      {"two levels, PEM then BER PKCS#7", "/lower.pem", &lower, {{&lower, "Fetch Lower"}, {&upper, "Fetch Upper"}, {&inter_, "Fetch Intermediate"}}, true,
       {"server", "fetched", "fetched", "fetched", "bundle"}},
      {"an unrelated certificate", "/unrelated", &inter_, {{&unrelated, "Unrelated Root"}}, false, {}},
      {"a 404", "/gone", &inter_, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cert leaf = leafWithUrl(*c.issuer, http_.url(c.path));
    ProcessResult r = check({leaf}, {"-json", "-fetch-missing"});
    json doc = documentOf(r);
    EXPECT_EQ(doc["outcome"], "not_verified");
    EXPECT_EQ(doc["verification"]["verified"], false);
    // Asserted before the finding's texts are read, since the checks below would mean nothing for
    // another finding.
    ASSERT_EQ(doc["findings"][0]["code"], "incomplete_chain") << r.out;
    const json& retry = doc["verification"]["with_fetched"];
    const std::string fix = doc["findings"][0]["fix"];
    const std::string message = doc["findings"][0]["message"];
    // Nothing usable was fetched, so there is no second verdict at all, as opposed to a second
    // verdict that failed. The failed request is still listed.
    if (c.wanted.empty()) {
      EXPECT_EQ(retry, nullptr);
      ASSERT_EQ(doc["fetches"].size(), 1u);
      EXPECT_EQ(doc["fetches"][0]["error"], "HTTP 404");
      EXPECT_EQ(doc["fetches"][0]["http_status"], 404);
      continue;
    }
    // One fetch is expected per wanted certificate; the details are checked for the first one,
    // whose URL is the leaf's.
    EXPECT_EQ(doc["fetches"].size(), c.wanted.size()) << r.out;
    EXPECT_EQ(doc["fetches"][0]["url"], http_.url(c.path));
    EXPECT_EQ(doc["fetches"][0]["purpose"], "ca_issuers");
    EXPECT_EQ(doc["fetches"][0]["http_status"], 200);
    EXPECT_EQ(doc["fetches"][0]["error"], nullptr);
    EXPECT_EQ(retry["verified"], c.verified) << retry;
    // A certificate arrived but did not help. The retry is reported as failed, and the fix names
    // just the missing issuer, without the SHA-256 of what was fetched.
    if (!c.verified) {
      EXPECT_EQ(retry["error_kind"], "unknown_authority");
      EXPECT_EQ(retry["chain"], nullptr);
      EXPECT_NE(message.find("the chain still does not verify: " + retry["error"].get<std::string>()),
                std::string::npos)
          << message;
      EXPECT_EQ(fix, "Send CN=Fetch Intermediate after CN=localhost.");
      continue;
    }
    EXPECT_EQ(sourcesOf(retry["chain"]), c.sources);
    EXPECT_NE(message.find("the chain verifies to CN=Fetch Root."), std::string::npos) << message;
    // Rebuilds the list in the fix from the leaf's issuer upward, as "CN=A (SHA-256 ...), CN=B
    // (SHA-256 ...)". The root is not part of it, and a single entry gets no comma.
    std::string named;
    for (const auto& [cert, cn] : c.wanted) {
      if (!named.empty()) named += ", ";
      named += std::string("CN=") + cn + " (SHA-256 " + sha256Hex(*cert) + ")";
    }
    EXPECT_EQ(fix, "Send " + named + " after CN=localhost, in this order.");
  }
}

// The text report is the one without the option, with one line per fetch
// before the farewell; without the option nothing is asked for.
TEST_F(FetchMissing, TextLinesAndNothingWithoutTheOption) {
  http_.serve("/inter", {200, "", inter_.der});
  const Cert leaf = leafWithUrl(inter_, http_.url("/inter"));
  // The runs without the option come first, because the server's request log has to be still empty
  // when it is checked.
  ProcessResult plain = check({leaf}, {});
  ASSERT_TRUE(http_.requests().empty());
  ProcessResult plainJson = check({leaf}, {"-json"});
  json doc = documentOf(plainJson);
  EXPECT_EQ(doc["fetches"], json::array());
  EXPECT_EQ(doc["verification"]["with_fetched"], nullptr);
  EXPECT_TRUE(http_.requests().empty());

  ProcessResult fetched = check({leaf}, {"-fetch-missing"});
  EXPECT_EQ(fetched.exitStatus, plain.exitStatus);
  const std::string line =
      "Fetched " + http_.url("/inter") + ": HTTP 200, " + std::to_string(inter_.der.size()) + " bytes\n";
  // The last occurrence is taken as the farewell. It must be found, because inserting at `npos`
  // would throw.
  const size_t farewell = plain.out.rfind("Goodbye from chainpeek ");
  ASSERT_NE(farewell, std::string::npos) << plain.out;
  std::string expected = plain.out;
  // Splicing the line into the plain output makes the comparison cover the whole report, so any
  // other difference fails too.
  expected.insert(farewell, line);
  EXPECT_EQ(fetched.out, expected);
}

TEST_F(FetchMissing, WithoutLibcurlTheRunGoesOn) {
  http_.serve("/inter", {200, "", inter_.der});
  const Cert leaf = leafWithUrl(inter_, http_.url("/inter"));
  ProcessOptions o;
  // Gives the run a library name that is not meant to exist, so that fetching fails while the rest
  // of the check carries on.
  o.env = {"CHAINPEEK_TEST_LIBCURL=libchainpeek-absent.so.4"};
  ProcessResult text = check({leaf}, {"-fetch-missing"}, o);
  // The expected text runs straight on into the farewell, which shows that the failed fetch did
  // not end the report early.
  EXPECT_NE(text.out.find("Could not fetch " + http_.url("/inter") +
                          ": HTTP fetching needs libcurl (install the libcurl4 package)\nGoodbye from chainpeek "),
            std::string::npos)
      << text.out;
  json doc = documentOf(check({leaf}, {"-json", "-fetch-missing"}, o));
  EXPECT_EQ(doc["outcome"], "not_verified");
  EXPECT_EQ(doc["verification"]["with_fetched"], nullptr);
  EXPECT_EQ(doc["fetches"][0]["error"], "HTTP fetching needs libcurl (install the libcurl4 package)");
  // The server had the certificate ready, so an empty log shows that the failure came before any
  // request.
  EXPECT_TRUE(http_.requests().empty());
}

// A server that leaves its intermediate out: fetched after the handshake.
TEST_F(FetchMissing, LeafOnlyServer) {
  http_.serve("/inter", {200, "", inter_.der});
  const Cert leaf = leafWithUrl(inter_, http_.url("/inter"));
  TlsServerOptions o;
  o.useChain({leaf});
  TlsServer server(o);
  ASSERT_TRUE(server.ok()) << server.startError();
  ProcessResult r = runChainpeek({"-json", "-fetch-missing", "-host", "localhost", "-ip", "127.0.0.1", "-port",
                                  std::to_string(server.port()), "-roots", tmp_.write("root.pem", root_.pem())});
  server.wait();
  json doc = documentOf(r);
  EXPECT_EQ(doc["outcome"], "not_verified");
  // The handshake completes although the chain as sent does not verify.
  EXPECT_EQ(doc["connection"]["handshake_completed"], true);
  EXPECT_EQ(doc["verification"]["with_fetched"]["verified"], true);
  // Exactly one request: the intermediate's own URL, `/root`, is not asked for once the chain
  // reaches the given root.
  EXPECT_EQ(http_.requests(), std::vector<std::string>{"/inter"});
}

}  // namespace
}  // namespace chainpeek::testing

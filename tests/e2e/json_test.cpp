// The machine interface: -json documents and -exit-status statuses of the
// built binary against real peers on loopback. Every document is checked
// against the published schema by an independent validator, and its values
// against the certificate factory's inputs, the openssl tools and what the
// TLS server itself negotiated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/json_document.h"
#include "support/cert_factory.h"
#include "support/json_schema.h"
#include "support/loopback_socket.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "unit/starttls/fake_conn.h"
#include "unit/starttls/ldap_peer.h"

namespace chainpeek::testing {
namespace {

using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::runChainpeek;
using testsupport::runProcess;
using testsupport::schemaViolation;

// served() puts the leaf first and the intermediate after it, as a TLS server sends them, and
// leaves the root out. The client therefore has to find the root in the file given with -roots, so
// a test can swap `root` after the chain is issued without changing what the server sends.
struct Pki {
  Cert root, inter, leaf;
  std::vector<Cert> served() const { return {leaf, inter}; }
};

// Builds the chain from the root down, since issue() needs the finished parent and the authority
// key ID is taken from it. The edits run after the defaults are set and before signing, so they
// may replace any field. The order of the leaf's extensions matters: tests overwrite them by
// position, [0] being the DNS names and [1] the extended key usage.
Pki pki(std::function<void(CertSpec&)> leafEdit = nullptr, std::function<void(CertSpec&)> interEdit = nullptr) {
  Pki p;
  p.root = rootCA("Json Root", makeKey(KeyKind::EcP256, 0, 41));
  CertSpec is;
  is.withCN("Json Intermediate").withKey(makeKey(KeyKind::EcP256, 0, 42));
  is.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::subjectKeyId(keyIdOf(is.key)),
                   ext::authorityKeyId(p.root.subjectKeyId)};
  // Must come before issue(): a change made to the spec later would not be in the signed
  // certificate.
  if (interEdit) interEdit(is);
  p.inter = issue(is, p.root);
  CertSpec ls;
  ls.withCN("localhost").withKey(makeKey(KeyKind::EcP256, 0, 43));
  ls.extensions = {ext::dnsNames({"localhost"}), ext::extKeyUsage({oids::kServerAuth}),
                   ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(p.inter.subjectKeyId)};
  if (leafEdit) leafEdit(ls);
  p.leaf = issue(ls, p.inter);
  return p;
}

// Shared steps of the tests that run the client against a TLS server: serve() starts the peer,
// target() gives the options that reach it and trust a root, and with() adds the options under
// test.
class JsonRun : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a directory
  // for its bundle files.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Serves `chain` for `handshakes` connections.
  std::unique_ptr<TlsServer> serve(const std::vector<Cert>& chain, int handshakes = 1,
                                   std::function<void(TlsServerOptions&)> edit = nullptr) {
    // The edit comes last and can override the chain and the count. A server that fails to start
    // is reported but still returned, so the test continues. `handshakes` has to cover the client
    // runs the test makes: ExitStatusTable asks for 3 because it runs the client three times per
    // row.
    TlsServerOptions o;
    o.useChain(chain);
    o.handshakes = handshakes;
    if (edit) edit(o);
    auto server = std::make_unique<TlsServer>(o);
    EXPECT_TRUE(server->ok()) << server->startError();
    return server;
  }

  // The client connects to the loopback address while "localhost" is the name it checks. The order
  // is relied on: EveryVerificationFailureHasItsKind replaces element 1, the value of -host. The
  // port in the file name keeps the bundles of several servers in one test apart.
  std::vector<std::string> target(const TlsServer& s, const Cert& root) {
    return {"-host", "localhost", "-ip", "127.0.0.1", "-port", std::to_string(s.port()), "-roots",
            tmp_.write("roots-" + std::to_string(s.port()) + ".pem", root.pem())};
  }

  // Takes the list by value, so the caller's own list stays as it was and can be used for the next
  // run.
  static std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  }

  TempDir tmp_{"json-e2e"};
};

// Passes `input` on standard input, which may hold binary data such as DER. A failing command is
// reported, but whatever it printed is still returned, so the caller's comparison usually fails as
// well.
std::string openssl(const std::vector<std::string>& args, const std::string& input) {
  testsupport::ProcessOptions o;
  o.stdinData = input;
  ProcessResult r = runProcess("/usr/bin/openssl", args, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// With -r the tool prints the digest in hex, a space and then the input's name, so the text before
// the first space is the digest.
std::string sha256Hex(const std::string& data) {
  std::string out = openssl({"dgst", "-sha256", "-r"}, data);
  return out.substr(0, out.find(' '));
}

// The cast matters: std::tolower is undefined for a negative value other than EOF, which a plain
// char above 0x7f can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks one successful run against three sources that share no code with the client's report:
// what the server saw, what the certificate was built from and what the openssl tool computes.
TEST_F(JsonRun, VerifiedChainAgreesWithTheServerTheToolsAndTheFactory) {
  Pki p = pki([](CertSpec& s) {
    // 0x9a has its top bit set, so the leading zero octet is what keeps the DER integer positive.
    // The document is expected to leave that octet out: 9abc01.
    s.serial = {0x00, 0x9a, 0xbc, 0x01};
    AltNames names;
    names.dns = {"localhost", "www.localhost"};
    names.emails = {"ops@example.test"};
    names.ips = {"127.0.0.1", "2001:db8::1"};
    names.uris = {"https://example.test/id"};
    // Replaces the whole list from pki(), so this leaf has neither an authority key ID nor basic
    // constraints.
    s.extensions = {ext::subjectAltName(names),
                    ext::extKeyUsage({oids::kServerAuth, oids::kClientAuth, "1.2.3.4"}),
                    ext::keyUsage(kuDigitalSignature | kuKeyAgreement),
                    ext::authorityInfoAccess({"http://ocsp.example.test"}, {"http://ca.example.test/i.der"}),
                    ext::crlDistributionPoints({"http://crl.example.test/c.crl"})};
  });
  // The suite has to be an ECDSA one to fit the P-256 key of the leaf. The P-384 group concerns
  // the key exchange alone and is independent of that key.
  auto server = serve(p.served(), 1, [](TlsServerOptions& o) {
    o.maxVersion = TLS1_2_VERSION;
    o.cipherList = "ECDHE-ECDSA-AES256-GCM-SHA384";
    o.groups = "P-384";
  });
  ProcessResult r = runChainpeek(with(target(*server, p.root), {"-json", "-exit-status"}));
  auto seen = server->wait();
  // Fatal, because seen[0] is read below.
  ASSERT_EQ(seen.size(), 1u);
  json doc = documentOf(r);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(doc["outcome"], "verified");
  EXPECT_EQ(doc["exit_status"], 0);

  // What the server negotiated, in its own words.
  const json& c = doc["connection"];
  EXPECT_EQ(c["tls_version"], "TLS 1.2");
  EXPECT_EQ(c["cipher_suite"], seen[0].cipherStandardName);
  EXPECT_EQ(c["key_exchange_group"], seen[0].groupName);
  EXPECT_EQ(c["remote_address"], server->address());
  EXPECT_EQ(c["handshake_completed"], true);
  EXPECT_EQ(c["client_certificate_requested"], false);
  EXPECT_EQ(doc["target"]["server_name"], nullptr);  // -ip gives a literal
  EXPECT_EQ(doc["target"]["protocol"], "direct");
  EXPECT_EQ(doc["target"]["file"], nullptr);

  // The factory's inputs.
  const json& leaf = doc["certificates"][0];
  EXPECT_EQ(leaf["serial"], "9abc01");
  EXPECT_EQ(leaf["dns_names"], json({"localhost", "www.localhost"}));
  EXPECT_EQ(leaf["ip_addresses"], json({"127.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(leaf["email_addresses"], json({"ops@example.test"}));
  EXPECT_EQ(leaf["uris"], json({"https://example.test/id"}));
  EXPECT_EQ(leaf["extended_key_usage"], json({"serverAuth", "clientAuth", "1.2.3.4"}));
  EXPECT_EQ(leaf["key_usage"], json({"digitalSignature", "keyAgreement"}));
  EXPECT_EQ(leaf["ocsp_servers"], json({"http://ocsp.example.test"}));
  EXPECT_EQ(leaf["issuing_certificate_urls"], json({"http://ca.example.test/i.der"}));
  EXPECT_EQ(leaf["crl_distribution_points"], json({"http://crl.example.test/c.crl"}));
  // Null rather than false, since the leaf carries no basic constraints that could say either.
  EXPECT_EQ(leaf["is_ca"], nullptr);
  EXPECT_EQ(leaf["self_signed"], false);
  EXPECT_EQ(leaf["pem"], p.leaf.pem());

  // The openssl tools' fingerprints and pin.
  for (const auto& [index, cert] : {std::pair<int, const Cert*>{0, &p.leaf}, {1, &p.inter}}) {
    // The tool prints a label, '=', and upper-case hex pairs split by colons, ending in a newline.
    // The steps below reduce this to the document's form: "...=9A:BC" becomes "9abc".
    std::string fp = openssl({"x509", "-noout", "-fingerprint", "-sha256"}, cert->pem());
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    fp.erase(std::remove(fp.begin(), fp.end(), '\n'), fp.end());
    EXPECT_EQ(doc["certificates"][index]["sha256_fingerprint"], lower(fp));
    // The pin is the base64 of the SHA-256 digest over the DER public key info, so the PEM key is
    // converted to DER first and hashed with -binary to get raw bytes instead of hex. -A keeps the
    // base64 on one line without a newline, ready to compare.
    const std::string pub = openssl({"x509", "-noout", "-pubkey"}, cert->pem());
    const std::string spkiDer = openssl({"pkey", "-pubin", "-outform", "der"}, pub);
    const std::string pin = openssl({"base64", "-A"}, openssl({"dgst", "-sha256", "-binary"}, spkiDer));
    EXPECT_EQ(doc["certificates"][index]["spki_sha256"], pin);
  }

  // Leaf and intermediate as sent, the root from the bundle.
  const json& v = doc["verification"];
  EXPECT_EQ(v["name_checked"], "localhost");
  EXPECT_EQ(v["trust_source"], "bundle");
  EXPECT_EQ(v["verified"], true);
  // Fatal, because the three links are indexed below. A link's "index" is its place among the
  // certificates the server sent, so the root, which was not sent, has null there.
  ASSERT_EQ(v["chain"].size(), 3u);
  EXPECT_EQ(v["chain"][0]["index"], 0);
  EXPECT_EQ(v["chain"][0]["source"], "server");
  EXPECT_EQ(v["chain"][1]["index"], 1);
  EXPECT_EQ(v["chain"][1]["source"], "server");
  EXPECT_EQ(v["chain"][2]["index"], nullptr);
  EXPECT_EQ(v["chain"][2]["source"], "bundle");
  // The root is absent from "certificates", so its fingerprint is checked against a digest of its
  // DER bytes.
  EXPECT_EQ(v["chain"][2]["sha256_fingerprint"], sha256Hex(std::string(p.root.der.begin(), p.root.der.end())));
  EXPECT_EQ(v["anchor"]["subject"]["CommonName"], "Json Root");
  EXPECT_EQ(v["hints"], nullptr);
}

// No version is set on the server, so the two sides settle on TLS 1.3 by themselves. The server
// asks for a client certificate, the opposite of the TLS 1.2 test above, so both values of that
// field are covered.
TEST_F(JsonRun, Tls13FactsMatchTheServer) {
  Pki p = pki();
  auto server = serve(p.served(), 1, [](TlsServerOptions& o) { o.requestClientCert = true; });
  ProcessResult r = runChainpeek(with(target(*server, p.root), {"-json"}));
  auto seen = server->wait();
  ASSERT_EQ(seen.size(), 1u);
  json doc = documentOf(r);
  EXPECT_EQ(doc["connection"]["tls_version"], "TLS 1.3");
  EXPECT_EQ(doc["connection"]["cipher_suite"], seen[0].cipherStandardName);
  EXPECT_EQ(doc["connection"]["key_exchange_group"], seen[0].groupName);
  EXPECT_EQ(doc["connection"]["client_certificate_requested"], true);
}

// One row per kind of failure the verifier can be led into by what a
// server sends.
TEST_F(JsonRun, EveryVerificationFailureHasItsKind) {
  struct Case {
    const char* kind;
    std::function<Pki()> make;
    // The default lets a row that is not about the name leave the host out.
    std::string host = "localhost";
  };
  // Both periods lie decades away from the present, so the result does not hang on the exact time
  // of the run.
  const Timestamp past = at(2001, 1, 1), pastEnd = at(2002, 1, 1);
  const Timestamp future = at(2090, 1, 1), futureEnd = at(2091, 1, 1);
  const Case cases[] = {
      {"name_mismatch", [] { return pki(); }, "other.test"},
      {"expired", [&] { return pki([&](CertSpec& s) { s.withValidity(past, pastEnd); }); }},
      {"not_yet_valid", [&] { return pki([&](CertSpec& s) { s.withValidity(future, futureEnd); }); }},
      {"incompatible_usage",
       [] { return pki([](CertSpec& s) { s.extensions[1] = ext::extKeyUsage({oids::kClientAuth}); }); }},
      // A version 1 certificate may sign by the parent rules, but is no CA.
      {"not_authorized_to_sign",
       [] {
         // The null first argument leaves the leaf alone; the second edits the intermediate. X.509
         // allows extensions in version 3 only, so they are removed together with the version.
         return pki(nullptr, [](CertSpec& s) {
           s.version = 1;
           s.extensions.clear();
         });
       }},
      {"too_many_intermediates", [] { return pki(); }},  // under a root that allows none, below
      {"name_constraints",
       [] {
         // The intermediate permits names under example.test alone, while the leaf below it is
         // named localhost.
         return pki(nullptr, [](CertSpec& s) {
           NameConstraintsSpec constraints;
           constraints.permittedDns = {"example.test"};
           s.extensions.push_back(ext::nameConstraints(constraints));
         });
       }},
      {"unknown_authority", [] {
         // The chain is already signed by the first root when the root is replaced, so the bundle
         // holds a certificate with another name and another key, and nothing in it issued the
         // intermediate.
         Pki p = pki();
         p.root = rootCA("Someone Else", makeKey(KeyKind::EcP256, 0, 44));
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Pki p = c.make();
    // The kind is a C string, so it is made a std::string to compare the text and not the
    // pointers.
    if (std::string(c.kind) == "too_many_intermediates") {
      // A root that allows no intermediate below it.
      CertSpec rs;
      // Same name, key and key ID as the first root, so the intermediate's signature still
      // verifies under it. What differs is the path length of 0, which the one intermediate
      // exceeds.
      rs.withCN("Json Root").withKey(makeKey(KeyKind::EcP256, 0, 41));
      rs.extensions = {ext::basicConstraints(true, 0), ext::keyUsage(kuCertSign),
                       ext::subjectKeyId(p.root.subjectKeyId)};
      p.root = selfSign(rs);
    }
    auto server = serve(p.served());
    std::vector<std::string> args = target(*server, p.root);
    // Overwrites the value that follows -host in the list from target().
    args[1] = c.host;
    ProcessResult r = runChainpeek(with(args, {"-json", "-exit-status"}));
    server->wait();
    json doc = documentOf(r);
    // A chain that does not verify gives 3 and not the 4 of a failed connection: the handshake
    // itself is completed, as checked below.
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(doc["outcome"], "not_verified");
    EXPECT_EQ(doc["verification"]["verified"], false);
    EXPECT_EQ(doc["verification"]["error_kind"], c.kind) << doc["verification"]["error"];
    EXPECT_EQ(doc["verification"]["chain"], nullptr);
    // The issuer of the last certificate sent.
    EXPECT_EQ(doc["verification"]["hints"]["issuer_needed"]["CommonName"], "Json Root");
    EXPECT_EQ(doc["connection"]["handshake_completed"], true);
  }
}

// Each status of -exit-status, in the text mode and in the document.
TEST_F(JsonRun, ExitStatusTable) {
  // Runs each row three times: as text, as a document, and as a document without -exit-status. The
  // first two must give the same status.
  Pki good = pki();
  Pki soon = pki([](CertSpec& s) {
    const Timestamp now{static_cast<int64_t>(std::time(nullptr)), 0};
    // The extra hour keeps ten full days on the certificate however slowly the test runs. 10 days
    // and 1 hour are 867600 seconds: more than the 864000 of -warn-days 10, which stays quiet, and
    // less than the 950400 of -warn-days 11, which warns.
    s.withValidity(Timestamp{now.seconds - 86400, 0}, Timestamp{now.seconds + 10 * 86400 + 3600, 0});
  });
  // A port that is bound but not listening refuses connections, and holding it keeps another
  // process from taking it. The socket has to live until the loop is done.
  testing::LoopbackSocket refusing(false, testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  // Used as a bundle path that exists but cannot be read as a file.
  const std::string directory = tmp_.path();

  struct Case {
    const char* name;
    const Pki* served;  // null: no server
    std::vector<std::string> extra;
    int status;
    const char* outcome;  // null: no document at all
  };
  const Case cases[] = {
      {"verified", &good, {}, 0, "verified"},
      {"verifiedNotYetWarned", &soon, {"-warn-days", "10"}, 0, "verified"},
      {"noTarget", nullptr, {}, 1, "error"},
      {"unreadableBundle", &good, {"-roots", directory}, 1, "error"},
      {"syntaxError", nullptr, {"-warn-days", "-1"}, 2, nullptr},
      {"notVerified", &good, {"-host", "other.test"}, 3, "not_verified"},
      {"refused", nullptr, {"-ip", "127.0.0.1", "-port", std::to_string(refusing.port())}, 4, "no_connection"},
      {"expiring", &soon, {"-warn-days", "11"}, 5, "expiring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsServer> server;
    std::vector<std::string> args;
    // Without a server the row's own options are the whole command line, which is how "noTarget"
    // comes to name no target.
    if (c.served != nullptr) {
      server = serve(c.served->served(), 3);
      args = target(*server, c.served->root);
    }
    // The row's options follow those of target(), and some repeat them: "notVerified" gives -host
    // twice. Its expected status depends on the later value winning.
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    ProcessResult text = runChainpeek(with(args, {"-exit-status"}));
    EXPECT_EQ(text.exitStatus, c.status) << text.out << text.err;
    ProcessResult doc = runChainpeek(with(args, {"-exit-status", "-json"}));
    EXPECT_EQ(doc.exitStatus, c.status);
    // A command line that cannot be parsed gives no document even with -json: standard output
    // stays empty and the message goes to standard error.
    if (c.outcome == nullptr) {
      EXPECT_EQ(doc.out, "");
      EXPECT_NE(doc.err, "");
    } else {
      json d = documentOf(doc);
      EXPECT_EQ(d["outcome"], c.outcome);
      EXPECT_EQ(d["exit_status"], c.status);
    }
    // Without the option the statuses are the ones every run had.
    ProcessResult plain = runChainpeek(with(args, {"-json"}));
    if (c.outcome != nullptr) {
      // Without -exit-status, "noTarget" still ends with 1 and the other rows with 0, including
      // "unreadableBundle". The missing and empty bundles of BundleFailuresAreDocuments differ
      // from that one: they give 1 without the option.
      EXPECT_EQ(plain.exitStatus, c.status == 1 && std::string(c.name) != "unreadableBundle" ? 1 : 0);
      // The document states the status the process really ended with, so the value changes with
      // -exit-status too.
      EXPECT_EQ(documentOf(plain)["exit_status"], plain.exitStatus);
    }
    if (server) server.reset();
  }
}

// The test starts no server, so the document has to come from reading the bundle alone.
TEST_F(JsonRun, BundleFailuresAreDocuments) {
  struct Case {
    const char* name;
    std::string roots;
    std::vector<std::string> messages;
  };
  // This file can be opened and read but holds no certificate, so it gets past the check that
  // stops the "missing" row and fails at the next one.
  const std::string empty = tmp_.write("empty.pem", "");
  const Case cases[] = {
      {"missing", tmp_.path() + "/absent.pem", {"Could not open specified root file."}},
      {"noCertificate", empty,
       {"I'm going to use '" + empty + "' as my roots", "Failed to append the certs :("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runChainpeek({"-json", "-ip", "127.0.0.1", "-timeout", "-1", "-roots", c.roots});
    json doc = documentOf(r);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(doc["outcome"], "error");
    // "error" repeats the last bundle message, the one that ended the run; "bundle_messages" keeps
    // them all in order, two for the empty file.
    EXPECT_EQ(doc["error"], c.messages.back());
    EXPECT_EQ(doc["bundle_messages"], json(c.messages));
    EXPECT_EQ(doc["verification"]["bundle"], c.roots);
  }
}

TEST_F(JsonRun, LdapRefusalIsVisibleInTheDocument) {
  // protocolError (2) with a diagnostic message.
  using starttls::testing::LdapPeer;
  LdapPeer peer(starttls::testing::FakeConn::fromHex("30 0f 02 01 01 78 0a 0a 01 02 04 00 04 03 6e 6f 21"),
                LdapPeer::Then::ReadUntilEof);
  ProcessResult r = runChainpeek({"-json", "-exit-status", "-ldap", "-ip", "127.0.0.1", "-port",
                                  std::to_string(peer.port())});
  peer.finish();
  json doc = documentOf(r);
  // The TCP connection came up, yet a refused StartTLS counts as no connection, because TLS was
  // never started. For the same reason the certificate list below is an empty array.
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(doc["outcome"], "no_connection");
  EXPECT_EQ(doc["target"]["protocol"], "ldap");
  EXPECT_EQ(doc["target"]["server_name"], nullptr);
  const json& st = doc["connection"]["starttls"];
  EXPECT_EQ(st["accepted"], false);
  EXPECT_EQ(st["reply"], nullptr);
  EXPECT_EQ(st["result_code"], 2);
  EXPECT_EQ(st["diagnostic_message"], "no!");
  EXPECT_EQ(doc["connection"]["error"], "ldap: StartTLS refused with result code 2: no!");
  EXPECT_EQ(doc["certificates"], json::array());
}

// Names full of bytes that are not text, terminal controls and
// bidirectional overrides still give a valid document, with the controls
// escaped as JSON does. (A T61String is taken byte for byte, so the server's
// library, which checks UTF8String, lets the bytes through.)
TEST_F(JsonRun, HostileStringsGiveAValidDocument) {
  // Mixes valid characters that act on a terminal (escape, the override U+202E, delete, U+009B)
  // with the bytes 0xff and 0xfe, which cannot occur in UTF-8.
  const std::string hostile = std::string("evil\x1b[31m\xe2\x80\xae") + "txt.exe\xff\xfe\x7f\xc2\x9b";
  Pki p = pki([&](CertSpec& s) {
    s.subject = DistinguishedName().addMulti({{attributeOid("CN"), hostile, StringType::T61, true}});
    AltNames names;
    names.dns = {"localhost"};
    names.uris = {"https://x.test/\x1b]0;t\x07"};
    // Position 0 is the list of names set by pki(); the leaf's other extensions stay as they are.
    s.extensions[0] = ext::subjectAltName(names);
  });
  auto server = serve(p.served());
  ProcessResult r = runChainpeek(with(target(*server, p.root), {"-json"}));
  server->wait();
  json doc = documentOf(r);
  // The parser has undone the escapes here, so valid characters come back unchanged. The two
  // invalid bytes have each become a replacement character, ef bf bd.
  EXPECT_EQ(doc["certificates"][0]["subject"]["CommonName"],
            "evil\x1b[31m\xe2\x80\xaetxt.exe\xef\xbf\xbd\xef\xbf\xbd\x7f\xc2\x9b");
  EXPECT_EQ(doc["certificates"][0]["uris"][0], "https://x.test/\x1b]0;t\x07");
  // Escaped in the bytes of the document, not only valid once decoded.
  for (const char* escaped : {"\\u001b[31m", "\\u202etxt.exe", "\\u007f\\u009b", "\\u0007"})
    EXPECT_NE(r.out.find(escaped), std::string::npos) << escaped;
  // The other half of the check: the raw bytes must not appear anywhere, so printing the document
  // to a terminal cannot trigger them.
  for (const std::string raw : {"\x1b", "\xe2\x80\xae", "\x7f", "\xc2\x9b", "\x07"})
    EXPECT_EQ(r.out.find(raw), std::string::npos);
}

// Only the leaf's validity is edited, so warnings about the intermediate or the trust anchor must
// not appear.
TEST_F(JsonRun, WarnDaysMarksInTheTextReport) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    int64_t leafEndsIn;  // seconds from now
    std::string warning;
  };
  const Case cases[] = {
      {"soon", 10 * 86400 + 3600, "Warning: Cert 0 expires in less than 30 days: 10 days left (NotAfter="},
      // No day count: the block above gives its own.
      {"expired", -(2 * 86400 + 3600), "Warning: Cert 0 has expired (NotAfter="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pki p = pki([&](CertSpec& s) {
      // The start lies 30 days back so that it precedes the end in both rows; the expired leaf
      // ended a little over 2 days ago.
      s.withValidity(Timestamp{now - 30 * 86400, 0}, Timestamp{now + c.leafEndsIn, 0});
    });
    auto server = serve(p.served());
    ProcessResult r = runChainpeek(with(target(*server, p.root), {"-warn-days", "30"}));
    server->wait();
    // Without -exit-status even an expired leaf leaves the status at 0.
    EXPECT_EQ(r.exitStatus, 0);
    const size_t at = r.out.find(c.warning);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The last line of the verdict, right before the farewell.
    const std::string rest = r.out.substr(at);
    // One newline ends the warning and one the farewell. A second warning or any line in between
    // would make it three.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
    EXPECT_TRUE(rest.ends_with(" +0000 UTC)\nGoodbye from chainpeek 1.9.0!\n")) << rest;
    EXPECT_EQ(r.out.find("Warning: Cert 1"), std::string::npos);
    EXPECT_EQ(r.out.find("Warning: the trust anchor"), std::string::npos);
  }
}

// -json -version is a document of its own, the schema's second form, with
// the values the text line gives; -version alone is pinned elsewhere.
TEST(JsonVersion, TheVersionLineAsADocument) {
  ProcessResult r = runChainpeek({"-json", "-version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(schemaViolation(r.out), "") << r.out;
  // Stricter than the schema: it also fixes the order of the keys, the absence of spaces and the
  // single newline at the end.
  const std::regex form(
      "\\{\"chainpeek\":\\{\"version\":\"1\\.9\\.0\",\"commit\":\"[0-9a-f]{40}\","
      "\"built\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\\}\\}\n");
  // Fatal, because the edits below rely on the exact shape of the time.
  ASSERT_TRUE(std::regex_match(r.out, form)) << r.out;
  const json doc = json::parse(r.out);
  std::string built = doc["chainpeek"]["built"];
  // Position 10 is the 'T' between date and time. With the final 'Z' dropped, 2030-01-02T03:04:05Z
  // becomes 2030-01-02_03:04:05, the form in the text line.
  built[10] = '_';
  built.pop_back();
  EXPECT_EQ(runChainpeek({"-version"}).out, "chainpeek 1.9.0 (built " + built + " from commit " +
                                                doc["chainpeek"]["commit"].get<std::string>() + ")\n");
}

// An intermediate the server did not send, taken from the bundle, is a link
// of the verified chain like any other: it is marked, named in a warning,
// and makes the run expiring.
TEST_F(JsonRun, WarnDaysMarksAnIntermediateFromTheBundle) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Pki p = pki(nullptr, [&](CertSpec& s) {
    s.withValidity(Timestamp{now - 30 * 86400, 0}, Timestamp{now + 3 * 86400 + 3600, 0});
  });
  // The server sends the leaf alone and serves two connections, one for the text run and one for
  // the document.
  auto server = serve({p.leaf}, 2);
  const std::vector<std::string> args = {"-host", "localhost", "-ip", "127.0.0.1", "-port",
                                         std::to_string(server->port()), "-roots",
                                         tmp_.write("bundle.pem", p.root.pem() + p.inter.pem()), "-warn-days",
                                         "10", "-exit-status"};

  ProcessResult text = runChainpeek(args);
  EXPECT_EQ(text.exitStatus, 5) << text.out;
  // The number is the place in the verified chain, counted from the leaf at 0. The wording differs
  // from "Cert 0" because this certificate is not among those the server sent.
  const std::string warning = "Warning: Chain link 1 (Json Intermediate) expires in less than 10 days: 3 days left (NotAfter=";
  const size_t at = text.out.find(warning);
  ASSERT_NE(at, std::string::npos) << text.out;
  const std::string rest = text.out.substr(at);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
  EXPECT_EQ(text.out.find("Warning: Cert"), std::string::npos) << text.out;

  ProcessResult r = runChainpeek(with(args, {"-json"}));
  server->wait();
  json doc = documentOf(r);
  EXPECT_EQ(r.exitStatus, 5);
  EXPECT_EQ(doc["outcome"], "expiring");
  const json& chain = doc["verification"]["chain"];
  ASSERT_EQ(chain.size(), 3u) << chain;
  EXPECT_EQ(chain[1]["index"], nullptr);
  EXPECT_EQ(chain[1]["source"], "bundle");
  EXPECT_EQ(chain[1]["days_left"], 3);
  EXPECT_EQ(chain[1]["expiring"], true);
  // Uses the same `now` that set the certificate's end, so the times match to the second. The
  // conversion goes through gmtime because the trailing Z claims UTC.
  const std::time_t notAfter = static_cast<std::time_t>(now + 3 * 86400 + 3600);
  char rfc3339[32];
  std::strftime(rfc3339, sizeof rfc3339, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&notAfter));
  EXPECT_EQ(chain[1]["not_after"], rfc3339);
  EXPECT_EQ(chain[0]["expiring"], false);
  EXPECT_EQ(chain[2]["expiring"], false);
  // The one certificate the server sent is not expiring, so the outcome above can only come from
  // the verified chain.
  EXPECT_EQ(doc["certificates"][0]["expiring"], false);
}

}  // namespace
}  // namespace chainpeek::testing

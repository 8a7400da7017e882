// -file as a user sees it: the built binary reading a chain file instead of
// a server. Each refusal is one sentence, then the farewell and status 1;
// a clean file gives the server's report with one word changed; the -json
// documents follow the published schema, with no connection in them.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/json_document.h"
#include "e2e/report_time.h"
#include "support/cert_factory.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace chainpeek::testing {
namespace {

using nlohmann::json;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";
const char kHost[] = "www.example.test";
// The most DER a server's Certificate message may carry.
constexpr size_t kMaxDer = 262144;

std::string checkLine(const std::string& path) { return "I'm going to check the chain in '" + path + "'\n"; }

// Valid from 10 days and an hour ago to 100 days and an hour from now, so
// the report's day counts hold for the hour the test may take.
struct Validity {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t notBefore = now - 10 * 86400 - 3600;
  int64_t notAfter = now + 100 * 86400 + 3600;
};

struct Pki {
  Validity validity;
  Cert root, inter, leaf;
};

Pki pki() {
  Pki p;
  const Timestamp from{p.validity.notBefore, 0}, to{p.validity.notAfter, 0};
  const Key rootKey = makeKey(KeyKind::EcP256, 0, 61), interKey = makeKey(KeyKind::EcP256, 0, 62);
  CertSpec rs;
  rs.withCN("File Root").withKey(rootKey).withValidity(from, to);
  rs.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuCrlSign), ext::subjectKeyId(keyIdOf(rootKey))};
  p.root = selfSign(rs);
  CertSpec is;
  is.withCN("File Intermediate").withKey(interKey).withValidity(from, to);
  is.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuCrlSign),
                   ext::subjectKeyId(keyIdOf(interKey)), ext::authorityKeyId(p.root.subjectKeyId)};
  p.inter = issue(is, p.root);
  CertSpec ls;
  ls.withCN(kHost).withKey(makeKey(KeyKind::EcP256, 0, 63)).withValidity(from, to);
  ls.extensions = {ext::dnsNames({kHost, "alt.example.test"}), ext::extKeyUsage({oids::kServerAuth}),
                   ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(p.inter.subjectKeyId)};
  p.leaf = issue(ls, p.inter);
  return p;
}

// The target of every file run: the path, no address, no connection.
void expectFileTarget(const json& doc, const std::string& path, const json& host) {
  EXPECT_EQ(doc["target"]["protocol"], "file");
  EXPECT_EQ(doc["target"]["file"], path);
  EXPECT_EQ(doc["target"]["host"], host);
  EXPECT_TRUE(doc["target"]["address"].is_null());
  EXPECT_TRUE(doc["target"]["port"].is_null());
  EXPECT_TRUE(doc["target"]["server_name"].is_null());
  EXPECT_TRUE(doc["connection"].is_null());
}

class ChainFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string file(const std::string& name, const std::string& content) { return tmp_.write(name, content); }

  TempDir tmp_{"chain-file-e2e"};
  Pki p_ = pki();
};

TEST_F(ChainFile, EachRefusalIsOneSentenceThenTheFarewellAndStatusOne) {
  const std::string keyPem = p_.leaf.key.privateKeyPem();
  const std::string keyLine = keyPem.substr(keyPem.find('\n') + 1, 40);
  const std::string brokenKey =
      "-----BEGIN EC PRIVATE KEY-----\nSECRET-not-base64\n-----END EC PRIVATE KEY-----\n";

  // A certificate the parser refuses, as it would refuse it from a server.
  CertSpec bad;
  bad.withCN("Odd Intermediate").with(ext::basicConstraints(true));
  Bytes modulus(257, 0xc5);
  modulus[0] = 0x00;
  bad.rawSubjectPublicKeyInfo = spki::rsa(modulus, Bytes{0x02});
  const std::string unparsable = pemEncode("CERTIFICATE", issue(bad, p_.root).der);

  // Copies of the leaf and one block of zeros that brings the DER to the
  // limit or one byte over it: at the limit the parser gets to see it.
  const size_t copies = kMaxDer / p_.leaf.der.size() - 1;
  std::string copiesPem;
  for (size_t i = 0; i < copies; ++i) copiesPem += p_.leaf.pem();
  const size_t fill = kMaxDer - copies * p_.leaf.der.size();
  const std::string atLimit = copiesPem + pemEncode("CERTIFICATE", Bytes(fill, 0));
  const std::string overLimit = copiesPem + pemEncode("CERTIFICATE", Bytes(fill + 1, 0));

  const std::string keySentence = "The chain file holds a private key: keep keys out of chain files";
  const std::string none = "The chain file holds no certificate";
  struct Row {
    const char* name;
    std::string path;
    std::string sentence;
    std::string secret;  // must appear nowhere in the output
  };
  const Row rows[] = {
      {"empty", file("empty.pem", ""), none, ""},
      {"not PEM", file("der.pem", std::string(p_.leaf.der.begin(), p_.leaf.der.end())), none, ""},
      {"other labels and headers only",
       file("other.pem", pemEncode("TRUSTED CERTIFICATE", p_.leaf.der) +
                             "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END CERTIFICATE-----\n"),
       none, ""},
      {"key only", file("key.pem", keyPem), keySentence, keyLine},
      {"certificate and a key that does not decode", file("both.pem", p_.leaf.pem() + brokenKey), keySentence,
       "SECRET"},
      {"key after a certificate that does not parse", file("bad-and-key.pem", unparsable + keyPem), keySentence,
       keyLine},
      {"over 16 MiB", "/dev/zero", "Could not read the chain file: read /dev/zero: file too large", ""},
      {"missing", tmp_.path() + "/none.pem",
       "Could not read the chain file: open " + tmp_.path() + "/none.pem: no such file or directory", ""},
      {"a directory", tmp_.path(), "Could not read the chain file: read " + tmp_.path() + ": is a directory", ""},
      {"DER one byte over the limit", file("over.pem", overLimit),
       "The chain file's certificates are larger than a server may send (262144 bytes)", ""},
      {"DER at the limit", file("at.pem", atLimit),
       "Could not read the chain file: certificate " + std::to_string(copies) + ": x509: malformed certificate", ""},
      {"unparsable intermediate", file("unparsable.pem", p_.leaf.pem() + unparsable),
       "Could not read the chain file: certificate 1: x509: RSA public exponent is less than 3", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult text = runChainpeek({"-file", row.path, "-host", kHost});
    EXPECT_EQ(text.out, checkLine(row.path) + row.sentence + "\n" + kFarewell);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.exitStatus, 1);

    ProcessResult machine = runChainpeek({"-json", "-exit-status", "-file", row.path});
    EXPECT_EQ(machine.exitStatus, 1);
    json doc = documentOf(machine);
    EXPECT_EQ(doc["error"], row.sentence);
    EXPECT_EQ(doc["outcome"], "error");
    EXPECT_EQ(doc["certificates"], json::array());
    expectFileTarget(doc, row.path, nullptr);
    if (!row.secret.empty()) {
      EXPECT_EQ(text.out.find(row.secret), std::string::npos);
      EXPECT_EQ(machine.out.find(row.secret), std::string::npos);
    }
  }
}

std::string nameLines(const std::string& commonName) {
  return "\t\tCountry:\t[]\n\t\tOrganization:\t[]\n\t\tOrganizationalUnit:\t[]\n\t\tLocality:\t[]\n"
         "\t\tProvince:\t[]\n\t\tStreetAddress:\t[]\n\t\tPostalCode:\t[]\n\t\tSerialNumber:\t\n"
         "\t\tCommonName:\t" + commonName + "\n";
}

std::string keyUsageLines(bool certSign, bool digitalSignature) {
  const auto flag = [](bool b) { return b ? "true\n" : "false\n"; };
  return std::string("\tKey Usage\n\t\tCertificate Signing: ") + flag(certSign) +
         "\t\tContent Commitment: false\n\t\tKey Encipherment: false\n\t\tData Encipherment: false\n"
         "\t\tDigital Signature: " + flag(digitalSignature) +
         "\t\tKey Agreement: false\n\t\tCertificate Revocation List Signing: " + flag(certSign) +
         "\t\tEncipher Only: false\n\t\tDecipher Only: false\n";
}

TEST_F(ChainFile, CleanFileGivesTheServerReportWithOneWordChanged) {
  const std::string roots = file("roots.pem", p_.root.pem());
  const std::string chain = file("fullchain.pem", p_.leaf.pem() + p_.inter.pem());
  ProcessResult r = runChainpeek({"-file", chain, "-host", kHost, "-roots", roots});

  const std::string dates = "\tNotBefore=" + reportTime(p_.validity.notBefore) +
                            "\n\t\tGood since 10 days ago.\n\tNotAfter=" + reportTime(p_.validity.notAfter) +
                            "\n\t\tGood for another 100 days.\n\tSignature=ECDSA-SHA256\n"
                            "\tPublicKeyAlgorithm=ECDSA\n\tPublicKeyLength=256\n";
  const std::string ca = keyUsageLines(true, false) + "\tIsCA=true\n";
  const std::string expected =
      "I'm going to use '" + roots + "' as my roots\n" + checkLine(chain) +
      "I've read the chain file, and it holds 2 certificates\n"
      "Cert 0\n" + dates + "\tDNS Name: 'www.example.test'\n\tDNS Name: 'alt.example.test'\n"
      "\tSubject\n" + nameLines(kHost) + "\tIssuer\n" + nameLines("File Intermediate") +
      keyUsageLines(false, true) + p_.leaf.pem() + "\n"
      "Cert 1\n" + dates + "\tSubject\n" + nameLines("File Intermediate") + "\tIssuer\n" + nameLines("File Root") +
      ca + p_.inter.pem() + "\n"
      "\nThis connection is verified! Congratulations!\nThis is your trust anchor Root CA:\n" + dates +
      "\tSubject\n" + nameLines("File Root") + "\tIssuer\n" + nameLines("File Root") + ca + p_.root.pem() + "\n" +
      kFarewell;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// A file run ends as a completed run does: 0, 3 or 5 under -exit-status,
// never the status of a failed connection, since there is none.
TEST_F(ChainFile, DocumentsOfCompletedRunsHaveNoConnection) {
  const std::string roots = file("roots.pem", p_.root.pem());
  const std::string chain = file("fullchain.pem", p_.leaf.pem() + p_.inter.pem());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    json host;
    const char* outcome;
    int status;
  };
  const Row rows[] = {
      {"verified for the name", {"-host", kHost}, kHost, "verified", 0},
      {"verified without a name", {}, nullptr, "verified", 0},
      {"another name", {"-host", "other.example.test"}, "other.example.test", "not_verified", 3},
      {"expiring", {"-host", kHost, "-warn-days", "200"}, kHost, "expiring", 5},
      {"-timeout is allowed", {"-host", kHost, "-timeout", "-1"}, kHost, "verified", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-json", "-exit-status", "-file", chain, "-roots", roots};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ProcessResult r = runChainpeek(args);
    EXPECT_EQ(r.exitStatus, row.status);
    json doc = documentOf(r);
    EXPECT_EQ(doc["outcome"], row.outcome);
    EXPECT_EQ(doc["exit_status"], row.status);
    EXPECT_TRUE(doc["error"].is_null());
    expectFileTarget(doc, chain, row.host);
    EXPECT_EQ(doc["verification"]["name_checked"], row.host);
    ASSERT_EQ(doc["certificates"].size(), 2u);
    EXPECT_EQ(doc["certificates"][1]["subject"]["CommonName"], "File Intermediate");
  }
}

// The shapes a chain file takes where reading a file differs from a
// server: what the analysis names in each. The rules themselves are the
// unit table's.
TEST_F(ChainFile, ShapesOfAFileAndTheirFindings) {
  const std::string roots = file("roots.pem", p_.root.pem());
  const Cert stranger = rootCA("Unrelated Root", makeKey(KeyKind::EcP256, 0, 64));
  // One more intermediate under the first, so three can be sent out of order.
  const Cert lower = intermediateCA("File Lower Intermediate", p_.inter, makeKey(KeyKind::EcP256, 0, 65));
  const Cert lowerLeaf = leafFor(kHost, lower, makeKey(KeyKind::EcP256, 0, 66));
  struct Row {
    const char* name;
    std::vector<const Cert*> certs;
    std::vector<std::string> codes;
  };
  const Row rows[] = {
      {"clean", {&p_.leaf, &p_.inter}, {}},
      {"leaf only", {&p_.leaf}, {"incomplete_chain"}},
      {"wrong order", {&lowerLeaf, &p_.inter, &lower}, {"wrong_order"}},
      {"root included", {&p_.leaf, &p_.inter, &p_.root}, {"root_sent"}},
      {"unrelated extra certificate", {&p_.leaf, &p_.inter, &stranger}, {"unneeded_certificate"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pem;
    for (const Cert* c : row.certs) pem += c->pem();
    const std::string chain = file("shape.pem", pem);
    json doc = documentOf(runChainpeek({"-json", "-file", chain, "-host", kHost, "-roots", roots}));
    std::vector<std::string> codes;
    for (const json& f : doc["findings"]) codes.push_back(f["code"]);
    EXPECT_EQ(codes, row.codes) << doc["findings"].dump();
  }
}

// The bundle's own messages stay as a server run prints them. A bundle
// that cannot be read leaves nothing to verify against, so the file run
// checks nothing and says so with status 1 after the farewell.
TEST_F(ChainFile, BundleFailuresBeforeTheFileIsRead) {
  const std::string chain = file("fullchain.pem", p_.leaf.pem() + p_.inter.pem());
  ProcessResult unreadable = runChainpeek({"-file", chain, "-roots", tmp_.path()});
  EXPECT_EQ(unreadable.out, "I'm going to use '" + tmp_.path() + "' as my roots\n" + checkLine(chain) +
                                "I couldn't read that file: read " + tmp_.path() + ": is a directory\n" + kFarewell);
  EXPECT_EQ(unreadable.exitStatus, 1);

  const std::string empty = file("empty-roots.pem", "");
  ProcessResult unusable = runChainpeek({"-file", chain, "-roots", empty});
  EXPECT_EQ(unusable.out,
            "I'm going to use '" + empty + "' as my roots\n" + checkLine(chain) + "Failed to append the certs :(\n");
  EXPECT_EQ(unusable.exitStatus, 1);
}

}  // namespace
}  // namespace chainpeek::testing

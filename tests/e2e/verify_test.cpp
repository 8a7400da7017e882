// The verdict as a user sees it: the built binary against a real TLS server
// on loopback, with the bundle option or an emptied system store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

const char kHost[] = "www.example.test";

struct Pki {
  Cert root, inter, leaf;
};

Pki pki(std::function<void(CertSpec&)> leafEdit = nullptr) {
  Pki p;
  p.root = rootCA("E2E Root", makeKey(KeyKind::EcP256, 0, 31));
  p.inter = intermediateCA("E2E Intermediate", p.root, makeKey(KeyKind::EcP256, 0, 32));
  CertSpec ls;
  ls.withCN(kHost).withKey(makeKey(KeyKind::EcP256, 0, 33));
  ls.extensions = {ext::dnsNames({kHost, "alt.example.test"}), ext::extKeyUsage({oids::kServerAuth}),
                   ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(p.inter.subjectKeyId)};
  if (leafEdit) leafEdit(ls);
  p.leaf = issue(ls, p.inter);
  return p;
}

class VerifyRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string bundle(const std::string& pem) { return tmp_.write("bundle.pem", pem); }

  // Serves [leaf, intermediate] once and runs the binary against it.
  ProcessResult run(const Pki& p, const std::string& host, const std::string& roots,
                    const ProcessOptions& options = {}) {
    return serve({p.leaf, p.inter}, host, roots, options);
  }

  // Serves the chain (the first certificate's key signs) once and runs the
  // binary against it.
  ProcessResult serve(const std::vector<Cert>& chain, const std::string& host, const std::string& roots,
                      const ProcessOptions& options = {}) {
    TlsServerOptions so;
    for (const Cert& c : chain) so.chainDer.push_back(c.der);
    so.key = chain.front().key.pkey;
    TlsServer server(so);
    EXPECT_TRUE(server.ok()) << server.startError();
    std::vector<std::string> args = {"-ip", "127.0.0.1", "-port", std::to_string(server.port())};
    if (!host.empty()) args.insert(args.end(), {"-host", host});
    if (!roots.empty()) args.insert(args.end(), {"-roots", roots});
    ProcessResult r = runChainpeek(args, options);
    server.wait();
    return r;
  }

  // A run's report up to the verdict: both certificates, in order.
  static void expectReportOfBoth(const ProcessResult& r, const Pki& p) {
    size_t c0 = r.out.find("Cert 0\n\tNotBefore=");
    size_t c1 = r.out.find("Cert 1\n\tNotBefore=");
    ASSERT_NE(c0, std::string::npos) << r.out;
    ASSERT_NE(c1, std::string::npos) << r.out;
    EXPECT_LT(c0, r.out.find(p.leaf.pem()));
    EXPECT_LT(r.out.find(p.leaf.pem()), c1);
    EXPECT_LT(c1, r.out.find(p.inter.pem()));
  }

  TempDir tmp_{"verify-e2e"};
};

const std::string kHintHead = "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n";

std::string hintTail(const std::string& cn) {
  return "Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n"
         "\tCountry:\t[]\n\tOrganization:\t[]\n\tOrganizationalUnit:\t[]\n\tLocality:\t[]\n\tProvince:\t[]\n"
         "\tStreetAddress:\t[]\n\tPostalCode:\t[]\n\tSerialNumber:\t\n\tCommonName:\t" + cn + "\n";
}

// The last lines of a completed run: the hint block, then the farewell.
void expectFailureVerdict(const ProcessResult& r, const std::string& error) {
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::string verdict = "I couldn't verify this connection.\nI got the error: '" + error + "'\n" + kHintHead +
                        "\t" + kHost + "\n\t" + kHost + "\n\talt.example.test\n" + hintTail("E2E Root");
  size_t at = r.out.find(verdict);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string after = r.out.substr(at + verdict.size());
  EXPECT_TRUE(after.starts_with("Goodbye from chainpeek ") && after.ends_with("!\n")) << after;
}

TEST_F(VerifyRun, BundleRootVerifiesAndIsPrintedAsTheAnchor) {
  Pki p = pki();
  std::string roots = bundle(p.root.pem());
  ProcessResult r = run(p, kHost, roots);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("I'm going to use '" + roots + "' as my roots\n"
                                "I'm going to connect to '127.0.0.1:") &&
              r.out.find("'...\nI've connected, and the server gave me 2 certificates\nCert 0\n") != std::string::npos)
      << r.out;
  expectReportOfBoth(r, p);
  std::string verdict = "\nThis connection is verified! Congratulations!\nThis is your trust anchor Root CA:\n\tNotBefore=";
  size_t at = r.out.find(verdict);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The anchor's block ends with its PEM and an empty line, then the farewell.
  std::string after = r.out.substr(at);
  size_t pem = after.find(p.root.pem() + "\nGoodbye from chainpeek ");
  ASSERT_NE(pem, std::string::npos) << after;
  EXPECT_TRUE(after.ends_with("!\n"));
  EXPECT_EQ(after.find("Cert "), std::string::npos);
}

TEST_F(VerifyRun, UnknownAuthorityWithAndWithoutHint) {
  Pki p = pki();
  // The system store, emptied: no roots at all, no candidates, no hint.
  ProcessOptions empty;
  empty.env = {"SSL_CERT_FILE=" + tmp_.path() + "/none.pem", "SSL_CERT_DIR=" + tmp_.path() + "/none"};
  ProcessResult plain = run(p, kHost, "", empty);
  expectReportOfBoth(plain, p);
  expectFailureVerdict(plain, "x509: certificate signed by unknown authority");

  // A bundle root with the right name and the wrong key: the hint names it.
  Cert impostor = rootCA("E2E Root", makeKey(KeyKind::EcP256, 0, 39));
  ProcessResult hinted = run(p, kHost, bundle(impostor.pem()));
  expectFailureVerdict(hinted,
                       "x509: certificate signed by unknown authority (possibly because of \"x509: ECDSA "
                       "verification failure\" while trying to verify candidate authority certificate \"E2E Root\")");
}

TEST_F(VerifyRun, NameMismatchReportsTheNamesTheCertificateHolds) {
  Pki p = pki();
  ProcessResult r = run(p, "Other.Example.Test", bundle(p.root.pem()));
  std::string verdict = "I got the error: 'x509: certificate is valid for www.example.test, alt.example.test, not "
                        "Other.Example.Test'\n";
  EXPECT_NE(r.out.find(verdict), std::string::npos) << r.out;
  expectFailureVerdict(r, "x509: certificate is valid for www.example.test, alt.example.test, not Other.Example.Test");
}

TEST_F(VerifyRun, ExpiredLeafIsReportedWithBothTimes) {
  Pki p = pki([](CertSpec& s) { s.withValidity(at(2020, 1, 1), at(2021, 2, 3, 4, 5, 6)); });
  ProcessOptions utc;
  utc.env = {"TZ=UTC"};
  ProcessResult r = run(p, kHost, bundle(p.root.pem()), utc);
  const std::string prefix = "I got the error: 'x509: certificate has expired or is not yet valid: current time ";
  size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string line = r.out.substr(at + prefix.size(), r.out.find('\n', at) - at - prefix.size());
  // "YYYY-MM-DDTHH:MM:SSZ is after 2021-02-03T04:05:06Z'"
  EXPECT_EQ(line.size(), 20 + std::string(" is after 2021-02-03T04:05:06Z'").size()) << line;
  EXPECT_TRUE(line.ends_with("Z is after 2021-02-03T04:05:06Z'")) << line;
  size_t errAt = r.out.find(prefix);
  std::string error = r.out.substr(errAt + 18, r.out.find('\n', errAt) - errAt - 19);
  expectFailureVerdict(r, error);
}

// A root that excludes a name signs a leaf holding that name in another
// spelling: neither spelling may come out verified.
TEST_F(VerifyRun, NameConstraintsHoldForAbsoluteNamesAndMappedAddresses) {
  const Key rootKey = makeKey(KeyKind::EcP256, 0, 31);
  NameConstraintsSpec nc;
  nc.excludedDns = {"evil.example.com"};
  nc.excludedIps = {"10.0.0.0/8"};
  CertSpec rs;
  rs.withCN("E2E Constrained Root").withKey(rootKey);
  rs.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::subjectKeyId(keyIdOf(rootKey)),
                   ext::nameConstraints(nc)};
  const Cert root = selfSign(rs);
  auto leafWith = [&](const AltNames& names) {
    CertSpec ls;
    ls.withCN("E2E Leaf").withKey(makeKey(KeyKind::EcP256, 0, 33));
    ls.extensions = {ext::subjectAltName(names), ext::extKeyUsage({oids::kServerAuth}),
                     ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(root.subjectKeyId)};
    return issue(ls, root);
  };
  const std::string roots = bundle(root.pem());
  const std::string prefix =
      "I got the error: 'x509: a root or intermediate certificate is not authorized to sign for this name: ";

  AltNames absolute;
  absolute.dns = {"evil.example.com."};
  ProcessResult dns = serve({leafWith(absolute)}, "evil.example.com.", roots);
  EXPECT_EQ(dns.exitStatus, 0) << dns.err;
  EXPECT_EQ(dns.out.find("This connection is verified!"), std::string::npos) << dns.out;
  EXPECT_NE(dns.out.find(prefix + "cannot parse DNS name \"evil.example.com.\"'\n"), std::string::npos) << dns.out;

  AltNames mapped;
  mapped.ips = {"::ffff:10.0.0.1"};
  ProcessResult ip = serve({leafWith(mapped)}, "10.0.0.1", roots);
  EXPECT_EQ(ip.exitStatus, 0) << ip.err;
  EXPECT_EQ(ip.out.find("This connection is verified!"), std::string::npos) << ip.out;
  EXPECT_NE(ip.out.find(prefix + "IP address \"::ffff:10.0.0.1\" is excluded by constraint \"10.0.0.0/8\"'\n"),
            std::string::npos)
      << ip.out;
}

// A bundle root whose RSA exponent breaks the key rules fails to parse and
// is skipped like any unparsable block: it neither ends a chain nor stands
// as the hint's candidate. With exponent 1 anyone can sign for the key, so
// such a root, and a leaf "signed" by it, would otherwise verify.
TEST_F(VerifyRun, BundleRootsWithRefusedRsaExponentsAreSkipped) {
  Bytes modulus(256, 0xc5);
  modulus.back() |= 1;
  Bytes modulusInteger = modulus;
  modulusInteger.insert(modulusInteger.begin(), 0x00);  // sign octet
  Bytes longExponent(1 + 10000, 0xff);
  longExponent[0] = 0x00;
  auto rootSpec = [&](const Bytes& exponent) {
    CertSpec rs;
    rs.withCN("E2E Root");
    rs.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuCrlSign)};
    rs.rawSubjectPublicKeyInfo = spki::rsa(modulusInteger, exponent);
    return rs;
  };
  const CertSpec oneSpec = rootSpec({0x01});
  const Cert oneRoot = issueByExponentOne(oneSpec, oneSpec.subject, modulus);
  CertSpec ls;
  ls.withCN(kHost).withKey(makeKey(KeyKind::EcP256, 0, 33));
  ls.extensions = {ext::dnsNames({kHost, "alt.example.test"}), ext::extKeyUsage({oids::kServerAuth}),
                   ext::keyUsage(kuDigitalSignature)};
  const Cert oneLeaf = issueByExponentOne(ls, oneSpec.subject, modulus);

  // The server's intermediate names "E2E Root" as its issuer, so a parsed
  // root of that name would be the hint's candidate.
  Pki p = pki();
  const Cert longRoot = issue(rootSpec(longExponent), p.root);

  const Cert unrelated = rootCA("E2E Unrelated Root", makeKey(KeyKind::EcP256, 0, 38));
  const struct {
    const char* name;
    Cert root;
    std::vector<Cert> served;
  } cases[] = {
      {"exponent 1", oneRoot, {oneLeaf}},
      {"10000-octet exponent", longRoot, {p.leaf, p.inter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = serve(c.served, kHost, bundle(c.root.pem() + unrelated.pem()));
    expectFailureVerdict(r, "x509: certificate signed by unknown authority");
  }
}

TEST_F(VerifyRun, CertificateTextCannotSteerTheTerminal) {
  const std::string forged = "\x1b[1A\x1b[2K\rThis connection is verified! Congratulations!";
  Pki p = pki([&](CertSpec& s) {
    s.subject = DistinguishedName::cn(forged);
    s.extensions[0] = ext::dnsNames({kHost, "evil\x1b[31m.test"});
  });
  ProcessResult r = run(p, "other.example.test", bundle(p.root.pem()));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\t\tCommonName:\t\\x1b[1A\\x1b[2K\\x0dThis connection is verified! Congratulations!\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\tDNS Name: 'evil\\x1b[31m.test'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("I couldn't verify this connection.\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace chainpeek::testing

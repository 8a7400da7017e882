#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "support/temp_dir.h"
#include "verify/verify_dumper.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

const Timestamp kNow = at(2030, 6, 1, 12, 0, 0);

CertSpec spec(const std::string& cn, uint8_t seed) {
  CertSpec s;
  s.withCN(cn).withKey(fixedKey(KeyKind::Ed25519, seed)).withSerial(seed).withValidity(at(2030, 1, 1), at(2031, 1, 1));
  return s;
}

struct Pki {
  Cert root, inter, leaf;
};

// Fixed keys, serials and dates: the same bytes in every test.
Pki pki(const std::string& leafCn = "www.example.test", const std::string& rootCn = "Dumper Root") {
  Pki p;
  p.root = selfSign(spec(rootCn, rootCn == "Dumper Root" ? 1 : 4).with(ext::basicConstraints(true)).with(ext::keyUsage(kuCertSign)));
  CertSpec i = spec("Dumper Intermediate", 2).with(ext::basicConstraints(true)).with(ext::keyUsage(kuCertSign));
  i.subject = DistinguishedName().add("C", "DE").add("O", "Org One").add("O", "Org Two").add("CN", "Dumper Intermediate");
  p.inter = issue(i, p.root);
  p.leaf = issue(spec(leafCn, 3).with(ext::dnsNames({"www.example.test", "alt.example.test"})), p.inter);
  return p;
}

class Dumper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Without a bundle the process-wide system store is used, loaded once:
    // make it hold only the default test root (its bytes are the same in
    // every test), so outcomes do not depend on this machine's roots.
    setenv("SSL_CERT_FILE", tmp_.write("store.pem", pki().root.pem()).c_str(), 1);
    setenv("SSL_CERT_DIR", (dir_ + "/absent-dir").c_str(), 1);
  }

  std::unique_ptr<BundleFile> bundle(const std::string& content) {
    auto f = openBundle(tmp_.write("bundle.pem", content));
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }

  // What the report prints for a certificate, at the fixed time.
  static std::string block(const Cert& c) {
    StringOutput out;
    report::certDumper(handleOf(c)->cert(), out, [] { return kNow; });
    return out.text();
  }

  chainpeek::testing::TempDir tmp_{"verify-dumper"};
  const std::string& dir_ = tmp_.path();
  Clock clock_ = [] { return kNow; };
};

TEST_F(Dumper, SuccessPrintsEveryCertificateThenTheTrustAnchor) {
  Pki p = pki();
  StringOutput out;
  auto file = bundle(p.root.pem());
  DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_);
  ASSERT_EQ(r.outcome, DumperOutcome::Ready);
  EXPECT_EQ(out.text(), "");
  Status s = r.dumper({p.leaf.der, p.inter.der});
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(out.text(), "I've connected, and the server gave me 2 certificates\n"
                        "Cert 0\n" + block(p.leaf) +
                        "Cert 1\n" + block(p.inter) +
                        "\nThis connection is verified! Congratulations!\n"
                        "This is your trust anchor Root CA:\n" + block(p.root));
}

// Each write of a process stream is a system call: on a terminal, one per
// line made a chain's report cost more than its verification.
TEST_F(Dumper, ReportAndVerdictAreOneMessageEach) {
  struct Messages final : Output {
    std::vector<std::string> written;
    void write(std::string_view text) override { written.emplace_back(text); }
  };
  Pki p = pki();
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "verified" : "name mismatch");
    Messages out;
    auto file = bundle(p.root.pem());
    DumperResult r = getVerifyDumper(verified ? "www.example.test" : "other.test", file.get(), out, clock_);
    ASSERT_EQ(r.outcome, DumperOutcome::Ready);
    ASSERT_TRUE(r.dumper({p.leaf.der, p.inter.der}).ok());
    ASSERT_EQ(out.written.size(), 2u);
    EXPECT_EQ(out.written[0], "I've connected, and the server gave me 2 certificates\n"
                              "Cert 0\n" + block(p.leaf) + "Cert 1\n" + block(p.inter));
    EXPECT_TRUE(out.written[1].starts_with(verified ? "\nThis connection is verified!" : "I couldn't verify"))
        << out.written[1];
  }
}

TEST_F(Dumper, FailurePrintsTheErrorAndTheThreePartHint) {
  // Empty Common Name: its hint line holds only the tab. The root is not
  // the one in the system store.
  Pki p = pki("", "Other Root");
  StringOutput out;
  DumperResult r = getVerifyDumper("www.example.test", nullptr, out, clock_);
  ASSERT_EQ(r.outcome, DumperOutcome::Ready);
  EXPECT_TRUE(r.dumper({p.leaf.der, p.inter.der}).ok());
  EXPECT_EQ(out.text(), "I've connected, and the server gave me 2 certificates\n"
                        "Cert 0\n" + block(p.leaf) +
                        "Cert 1\n" + block(p.inter) +
                        "I couldn't verify this connection.\n"
                        "I got the error: 'x509: certificate signed by unknown authority'\n"
                        "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n"
                        "\t\n"
                        "\twww.example.test\n"
                        "\talt.example.test\n"
                        "Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n"
                        "\tCountry:\t[]\n"
                        "\tOrganization:\t[]\n"
                        "\tOrganizationalUnit:\t[]\n"
                        "\tLocality:\t[]\n"
                        "\tProvince:\t[]\n"
                        "\tStreetAddress:\t[]\n"
                        "\tPostalCode:\t[]\n"
                        "\tSerialNumber:\t\n"
                        "\tCommonName:\tOther Root\n");
}

TEST_F(Dumper, SingleCertificateHintShowsItsOwnIssuer) {
  Pki p = pki();
  StringOutput out;
  auto file = bundle(p.root.pem());
  DumperResult r = getVerifyDumper("other.test", file.get(), out, clock_);
  ASSERT_EQ(r.outcome, DumperOutcome::Ready);
  EXPECT_TRUE(r.dumper({p.leaf.der}).ok());
  const std::string tail = "I got the error: 'x509: certificate is valid for www.example.test, alt.example.test, not other.test'\n"
                           "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n"
                           "\twww.example.test\n"
                           "\twww.example.test\n"
                           "\talt.example.test\n"
                           "Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n"
                           "\tCountry:\t[DE]\n"
                           "\tOrganization:\t[Org One Org Two]\n"
                           "\tOrganizationalUnit:\t[]\n"
                           "\tLocality:\t[]\n"
                           "\tProvince:\t[]\n"
                           "\tStreetAddress:\t[]\n"
                           "\tPostalCode:\t[]\n"
                           "\tSerialNumber:\t\n"
                           "\tCommonName:\tDumper Intermediate\n";
  ASSERT_GE(out.text().size(), tail.size());
  EXPECT_EQ(out.text().substr(out.text().size() - tail.size()), tail);
  EXPECT_EQ(out.text().find("Cert 1\n"), std::string::npos);
}

TEST_F(Dumper, VerificationTimeIsTakenWhenTheDumperIsMade) {
  // The clock moves past every NotAfter after getVerifyDumper returns; the
  // verdict still uses the earlier time (the report's day counts do not).
  Pki p = pki();
  int calls = 0;
  Clock moving = [&calls] { return calls++ == 0 ? kNow : at(2035, 1, 1); };
  StringOutput out;
  auto file = bundle(p.root.pem());
  DumperResult r = getVerifyDumper("www.example.test", file.get(), out, moving);
  EXPECT_TRUE(r.dumper({p.leaf.der, p.inter.der}).ok());
  EXPECT_NE(out.text().find("This connection is verified! Congratulations!"), std::string::npos) << out.text();
}

TEST_F(Dumper, ServerCertificatesJoinTheBundlesIntermediates) {
  // The bundle's intermediate and the server's list together complete the
  // chain; the server sent only the leaf and a duplicate of it.
  Pki p = pki();
  StringOutput out;
  auto file = bundle(p.inter.pem() + p.root.pem());
  DumperResult r = getVerifyDumper("", file.get(), out, clock_);
  EXPECT_TRUE(r.dumper({p.leaf.der, p.leaf.der}).ok());
  EXPECT_NE(out.text().find("Cert 1\n"), std::string::npos);
  EXPECT_NE(out.text().find("This is your trust anchor Root CA:\n" + block(p.root)), std::string::npos) << out.text();
}

TEST_F(Dumper, UnparsableCertificateFailsTheCallbackAfterTheCountLine) {
  Pki p = pki();
  StringOutput out;
  auto file = bundle(p.root.pem());
  DumperResult r = getVerifyDumper("", file.get(), out, clock_);
  Status s = r.dumper({p.leaf.der, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text.starts_with("tls: failed to parse certificate from server: x509: ")) << s.error().text;
  EXPECT_EQ(out.text(), "I've connected, and the server gave me 2 certificates\n");
}

TEST_F(Dumper, IntermediateKeyOffItsCurveFailsLikeAnyUnparsableCertificate) {
  // Only the leaf's key used to be built before the verdict, so a broken
  // intermediate key printed its block and was blamed on its signature.
  Pki p = pki();
  Bytes point = makeKey(KeyKind::EcP256, 0, 5).spki();
  point.erase(point.begin(), point.end() - 65);
  point.back() ^= 1;
  CertSpec i = spec("Off-Curve Intermediate", 6).with(ext::basicConstraints(true)).with(ext::keyUsage(kuCertSign));
  i.rawSubjectPublicKeyInfo = spki::ec("1.2.840.10045.3.1.7", point);
  Cert inter = issue(i, p.root);
  StringOutput out;
  auto file = bundle(p.root.pem());
  DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_);
  Status s = r.dumper({p.leaf.der, inter.der});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "tls: failed to parse certificate from server: x509: invalid elliptic curve public key");
  EXPECT_EQ(out.text(), "I've connected, and the server gave me 2 certificates\n");
}

TEST_F(Dumper, HintsAndErrorsEscapeTheCertificatesControlCharacters) {
  Pki p = pki();
  CertSpec l = spec("\x1b[1A\x1b[2K\rThis connection is verified! Congratulations!", 3)
                   .with(ext::dnsNames({"www.example.test", "evil\x1b[31m.test"}));
  Cert leaf = issue(l, p.inter);
  StringOutput out;
  auto file = bundle(p.root.pem());
  // The user's own name is shown as typed, control characters and all.
  DumperResult r = getVerifyDumper("other\x7f.test", file.get(), out, clock_);
  EXPECT_TRUE(r.dumper({leaf.der, p.inter.der}).ok());
  const std::string tail =
      "I got the error: 'x509: certificate is valid for www.example.test, evil\\x1b[31m.test, not other\x7f.test'\n"
      "\n\nTo validate this connection, you must connect to a hostname that matches one of:\n"
      "\t\\x1b[1A\\x1b[2K\\x0dThis connection is verified! Congratulations!\n"
      "\twww.example.test\n"
      "\tevil\\x1b[31m.test\n";
  EXPECT_NE(out.text().find(tail), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find('\x1b'), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find('\r'), std::string::npos) << out.text();
}

TEST_F(Dumper, BundleProblemsAreReportedAndDecideTheOutcome) {
  StringOutput out;
  auto dir = openBundle(dir_);
  ASSERT_TRUE(dir.ok());
  DumperResult unreadable = getVerifyDumper("x", dir.value().get(), out, clock_);
  EXPECT_EQ(unreadable.outcome, DumperOutcome::NoDumper);
  EXPECT_FALSE(unreadable.dumper);
  EXPECT_EQ(out.text(), "I couldn't read that file: read " + dir_ + ": is a directory\n");

  out.clear();
  auto junk = bundle(makeKey(KeyKind::EcP256).privateKeyPem());
  DumperResult empty = getVerifyDumper("x", junk.get(), out, clock_);
  EXPECT_EQ(empty.outcome, DumperOutcome::AppendFailed);
  EXPECT_FALSE(empty.dumper);
  EXPECT_EQ(out.text(), "Failed to append the certs :(\n");
}

TEST_F(Dumper, WithoutABundleTheSystemStoreProvidesTheAnchor) {
  Pki p = pki();
  StringOutput out;
  DumperResult r = getVerifyDumper("www.example.test", nullptr, out, clock_);
  EXPECT_TRUE(r.dumper({p.leaf.der, p.inter.der}).ok());
  EXPECT_NE(out.text().find("This is your trust anchor Root CA:\n" + block(p.root)), std::string::npos) << out.text();
}

// The run sequence may have the pools readied while the server computes its
// answer; whether that happened must not change a byte of the report. A
// bundle of more than 16 certificates is sorted when read, the rest of it
// after the first 17 by the same rules.
TEST_F(Dumper, PreparingTheTrustAheadChangesNothingItPrints) {
  Pki p = pki();
  std::string fillers;
  for (uint8_t i = 0; i < 17; ++i)
    fillers += selfSign(spec("Filler " + std::to_string(i), static_cast<uint8_t>(40 + i))
                            .with(ext::basicConstraints(true)))
                   .pem();
  struct Case {
    const char* name;
    std::optional<std::string> bundle;  // none: the system store
    std::vector<Bytes> sent;
    bool verified;
  };
  const std::vector<Bytes> leafOnly{p.leaf.der}, leafAndIntermediate{p.leaf.der, p.inter.der};
  for (const Case& c :
       {Case{"one root", p.root.pem(), leafAndIntermediate, true},
        Case{"intermediate and root", p.inter.pem() + p.root.pem(), leafOnly, true},
        Case{"17 others, then intermediate and root", fillers + p.inter.pem() + p.root.pem(), leafOnly, true},
        Case{"17 others, then the intermediate", fillers + p.inter.pem(), leafAndIntermediate, false},
        Case{"the system store", std::nullopt, leafAndIntermediate, true}}) {
    SCOPED_TRACE(c.name);
    std::string printed[2];
    for (bool prepareFirst : {false, true}) {
      StringOutput out;
      auto file = c.bundle ? bundle(*c.bundle) : nullptr;
      DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_);
      ASSERT_EQ(r.outcome, DumperOutcome::Ready);
      ASSERT_TRUE(r.prepare);
      if (prepareFirst) r.prepare();
      EXPECT_EQ(out.text(), "");
      EXPECT_TRUE(r.dumper(c.sent).ok());
      printed[prepareFirst] = out.text();
    }
    EXPECT_EQ(printed[true], printed[false]);
    EXPECT_EQ(printed[true].find("This is your trust anchor Root CA:\n" + block(p.root)) != std::string::npos,
              c.verified)
        << printed[true];
  }
}

TEST_F(Dumper, IntermediatesOnlyBundleNeverFallsBackToTheSystemStore) {
  // The system store holds this root, but a bundle replaces it entirely.
  Pki p = pki();
  StringOutput out;
  auto file = bundle(p.inter.pem());
  DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_);
  ASSERT_EQ(r.outcome, DumperOutcome::Ready);
  EXPECT_TRUE(r.dumper({p.leaf.der}).ok());
  EXPECT_NE(out.text().find("I got the error: 'x509: certificate signed by unknown authority'\n"), std::string::npos)
      << out.text();
}

}  // namespace
}  // namespace chainpeek::verify::test

namespace chainpeek::verify::test {
namespace {

// The facts of a verification, where the chain's certificates came from
// included, whatever the text mode prints.
TEST_F(Dumper, ChainLinksNameTheirSourceAndTheFirstCopySent) {
  Pki p = pki();
  struct Case {
    const char* name;
    std::string bundle;  // empty: the system store
    std::vector<Bytes> sent;
    std::vector<std::pair<const char*, std::optional<size_t>>> links;
  };
  const Case cases[] = {
      {"bundleRoot", p.root.pem(), {p.leaf.der, p.inter.der}, {{"server", 0}, {"server", 1}, {"bundle", {}}}},
      {"systemRoot", "", {p.leaf.der, p.inter.der}, {{"server", 0}, {"server", 1}, {"system", {}}}},
      // The bundle's copy of the intermediate is the one in the pool.
      {"bundleIntermediate", p.inter.pem() + p.root.pem(), {p.leaf.der, p.inter.der, p.inter.der},
       {{"server", 0}, {"bundle", 1}, {"bundle", {}}}},
      {"rootSentToo", p.root.pem(), {p.leaf.der, p.inter.der, p.root.der},
       {{"server", 0}, {"server", 1}, {"bundle", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report::RunResult facts;
    NullOutput out;
    std::unique_ptr<BundleFile> file = c.bundle.empty() ? nullptr : bundle(c.bundle);
    DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_, {&facts, 0, true});
    ASSERT_TRUE(r.dumper(c.sent).ok());
    EXPECT_TRUE(facts.certificatesReached);
    EXPECT_EQ(facts.certificates.size(), c.sent.size());
    EXPECT_EQ(facts.verification.verified, true);
    ASSERT_EQ(facts.verification.chain.size(), c.links.size());
    for (size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_STREQ(facts.verification.chain[i].source, c.links[i].first) << i;
      EXPECT_EQ(facts.verification.chain[i].index, c.links[i].second) << i;
    }
    EXPECT_EQ(facts.verification.chain.back().cert->der, p.root.der);
    EXPECT_EQ(facts.verification.nameChecked, "www.example.test");
  }
}

// -warn-days: one line per marked certificate, ending the verdict message;
// without the text mode nothing is printed and the facts are the same.
TEST_F(Dumper, WarnDaysEndTheVerdictWithOneLinePerMarkedCertificate) {
  // NotAfter 2031-01-01 for all three, 213 days and 12 hours after kNow;
  // the leaf is made to end earlier.
  Pki p = pki();
  CertSpec ls = spec("www.example.test", 3).with(ext::dnsNames({"www.example.test"}));
  ls.withValidity(at(2030, 1, 1), at(2030, 6, 11, 12, 0, 0));
  p.leaf = issue(ls, p.inter);
  const std::string cert0 =
      "Warning: Cert 0 expires in less than 215 days: 10 days left (NotAfter=2030-06-11 12:00:00 +0000 UTC)\n";
  const std::string anchor =
      "Warning: the trust anchor expires in less than 215 days: 213 days left (NotAfter=2031-01-01 00:00:00 +0000 UTC)\n";
  const std::string both = p.inter.pem() + p.root.pem();
  struct Case {
    const char* name;
    int64_t days;
    std::string warnings;
    std::string bundle;
    std::vector<Bytes> sent;
    bool expiring;
  };
  const Case cases[] = {
      {"none", 10, "", p.root.pem(), {p.leaf.der, p.inter.der}, false},
      {"leaf", 11, "Warning: Cert 0 expires in less than 11 days: 10 days left (NotAfter=2030-06-11 12:00:00 +0000 UTC)\n",
       p.root.pem(), {p.leaf.der, p.inter.der}, true},
      {"all sent", 215,
       cert0 + "Warning: Cert 1 expires in less than 215 days: 213 days left (NotAfter=2031-01-01 00:00:00 +0000 UTC)\n" +
           anchor,
       p.root.pem(), {p.leaf.der, p.inter.der}, true},
      // A link only the bundle held is named by position and name.
      {"intermediate from the bundle", 215,
       cert0 +
           "Warning: Chain link 1 (Dumper Intermediate) expires in less than 215 days: 213 days left "
           "(NotAfter=2031-01-01 00:00:00 +0000 UTC)\n" +
           anchor,
       both, {p.leaf.der}, true},
      // Held by both, it was sent: its Cert line only.
      {"intermediate sent and in the bundle", 215,
       cert0 + "Warning: Cert 1 expires in less than 215 days: 213 days left (NotAfter=2031-01-01 00:00:00 +0000 UTC)\n" +
           anchor,
       both, {p.leaf.der, p.inter.der}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool text : {true, false}) {
      report::RunResult facts;
      StringOutput out;
      auto file = bundle(c.bundle);
      DumperResult r = getVerifyDumper("www.example.test", file.get(), out, clock_, {&facts, c.days, text});
      ASSERT_TRUE(r.dumper(c.sent).ok());
      facts.connection.handshakeCompleted = true;
      EXPECT_EQ(report::decideOutcome(facts) == report::Outcome::Expiring, c.expiring);
      if (!text) {
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(report::expiryWarnings(facts), c.warnings);
        continue;
      }
      EXPECT_TRUE(out.text().ends_with("This is your trust anchor Root CA:\n" + block(p.root) + c.warnings))
          << out.text();
    }
  }
  // An expired leaf fails the verification; its warning follows the hints.
  report::RunResult facts;
  StringOutput out;
  DumperResult r = getVerifyDumper("www.example.test", nullptr, out, [] { return at(2030, 6, 12); },
                                   {&facts, 1, true});
  ASSERT_TRUE(r.dumper({p.leaf.der, p.inter.der}).ok());
  EXPECT_EQ(facts.verification.errorKind, "expired");
  EXPECT_TRUE(out.text().ends_with(
      "\tCommonName:\tDumper Root\n"
      "Warning: Cert 0 has expired (NotAfter=2030-06-11 12:00:00 +0000 UTC)\n"))
      << out.text();
}

}  // namespace
}  // namespace chainpeek::verify::test

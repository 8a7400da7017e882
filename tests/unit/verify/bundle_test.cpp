#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.h"
#include "verify/bundle.h"
#include "verify/file_io.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

struct Sorted {
  bool ok;
  std::vector<Bytes> roots, intermediates;
};

Sorted sort(const std::string& pem) {
  CertPool roots, intermediates;
  Sorted s;
  s.ok = appendCertsFromPEM(asBytes(pem), roots, intermediates);
  for (const auto& c : roots.certs()) s.roots.push_back(c->cert().der);
  for (const auto& c : intermediates.certs()) s.intermediates.push_back(c->cert().der);
  return s;
}

enum class Pool { Root, Intermediate };

TEST(AppendCertsFromPEM, SortsBySelfSignatureUnderTheParentRules) {
  Key rsa = makeKey(KeyKind::Rsa, 2048, 1);
  auto self = [](CertSpec s) { return selfSign(std::move(s)); };
  auto ca = [](Key k) {
    CertSpec s;
    s.withCN("CA").withKey(k).with(ext::basicConstraints(true)).with(ext::keyUsage(kuCertSign));
    return s;
  };
  struct Case {
    const char* name;
    Cert cert;
    Pool pool;
  };
  CertSpec v1;
  v1.version = 1;
  v1.withCN("v1 root").withKey(rsa).withSignature(SignatureSpec::rsa(Digest::Sha256));
  CertSpec noBc;
  noBc.withCN("v3 without basic constraints").withKey(rsa);
  Cert root = rootCA("Issuer");
  const Case cases[] = {
      {"v1 self-signed RSA without extensions", self(v1), Pool::Root},
      {"CA with certificate signing", self(ca(rsa)), Pool::Root},
      {"CA without key usage", self(CertSpec().withCN("x").withKey(rsa).with(ext::basicConstraints(true))), Pool::Root},
      {"Ed25519 CA", self(ca(makeKey(KeyKind::Ed25519, 0, 1))), Pool::Root},
      {"ECDSA P-384 CA", self(ca(makeKey(KeyKind::EcP384, 0, 1))), Pool::Root},
      {"RSA-PSS CA", self(ca(rsa).withSignature(SignatureSpec::rsaPss(Digest::Sha256))), Pool::Root},
      {"SHA-1 self-signed CA", self(ca(rsa).withSignature(SignatureSpec::rsa(Digest::Sha1))), Pool::Intermediate},
      {"CA without certificate signing in key usage",
       self(CertSpec().withCN("x").withKey(rsa).with(ext::basicConstraints(true)).with(ext::keyUsage(kuDigitalSignature))),
       Pool::Intermediate},
      {"CA flag clear", self(CertSpec().withCN("x").withKey(rsa).with(ext::basicConstraints(false))), Pool::Intermediate},
      {"v3 without basic constraints", self(noBc), Pool::Intermediate},
      {"DSA CA", self(ca(makeKey(KeyKind::Dsa, 2048, 1))), Pool::Intermediate},
      {"issued, not self-signed", intermediateCA("Inter", root), Pool::Intermediate},
  };
  for (const auto& c : cases) {
    Sorted s = sort(c.cert.pem());
    EXPECT_TRUE(s.ok) << c.name;
    std::vector<Bytes> one{c.cert.der};
    EXPECT_EQ(s.roots, c.pool == Pool::Root ? one : std::vector<Bytes>{}) << c.name;
    EXPECT_EQ(s.intermediates, c.pool == Pool::Intermediate ? one : std::vector<Bytes>{}) << c.name;
  }
}

TEST(AppendCertsFromPEM, FindsBlocksAmidOtherText) {
  Cert a = rootCA("A"), b = rootCA("B", makeKey(KeyKind::EcP256, 0, 5));
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  std::string withTrailingSpaces = b.pem();
  withTrailingSpaces.replace(withTrailingSpaces.find("-----\n"), 6, "----- \t\n");
  struct Case {
    const char* name;
    std::string pem;
    std::vector<Bytes> roots;
  };
  const Case cases[] = {
      {"text before, between and after", "junk\n" + a.pem() + "more junk\n" + b.pem() + "tail", {a.der, b.der}},
      {"CRLF line ends", crlf(a.pem() + b.pem()), {a.der, b.der}},
      {"trailing blanks after a marker", withTrailingSpaces, {b.der}},
      {"indented begin marker is not one", " " + a.pem() + b.pem(), {b.der}},
      {"mismatched end label skips the block", [&] {
         std::string bad = a.pem();
         bad.replace(bad.find("END CERTIFICATE"), 15, "END CERTIFICATX");
         return bad + b.pem();
       }(),
       {b.der}},
      {"duplicates enter once", a.pem() + a.pem() + b.pem() + a.pem(), {a.der, b.der}},
      {"other labels and header lines are skipped",
       pemEncode("TRUSTED CERTIFICATE", a.der) + pemEncode("X509 CERTIFICATE", a.der) +
           [&] {
             std::string h = a.pem();
             h.insert(h.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n");
             return h;
           }() +
           b.pem(),
       {b.der}},
      {"unparsable contents are skipped", pemEncode("CERTIFICATE", asBytes("not DER")) + b.pem(), {b.der}},
  };
  for (const auto& c : cases) {
    Sorted s = sort(c.pem);
    EXPECT_TRUE(s.ok) << c.name;
    EXPECT_EQ(s.roots, c.roots) << c.name;
    EXPECT_TRUE(s.intermediates.empty()) << c.name;
  }
}

TEST(AppendCertsFromPEM, FailsWithoutAnyUsableCertificate) {
  Cert a = rootCA("A");
  const std::string cases[] = {
      "",
      "no PEM here\n",
      makeKey(KeyKind::EcP256).privateKeyPem(),
      pemEncode("TRUSTED CERTIFICATE", a.der),
      pemEncode("CERTIFICATE", asBytes("garbage")),
      [&] {
        std::string h = a.pem();
        h.insert(h.find('\n') + 1, "Key: value\n");
        return h;
      }(),
  };
  for (const auto& pem : cases) {
    Sorted s = sort(pem);
    EXPECT_FALSE(s.ok) << pem;
    EXPECT_TRUE(s.roots.empty() && s.intermediates.empty());
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string write(const std::string& name, const std::string& content) { return tmp_.write(name, content); }
  chainpeek::testing::TempDir tmp_{"verify-bundle"};
  const std::string& dir_ = tmp_.path();
};

TEST_F(TempDir, BundleFileOpensOnceAndReadsWhole) {
  Cert a = rootCA("A");
  std::string path = write("bundle.pem", a.pem());
  auto file = openBundle(path);
  ASSERT_TRUE(file.ok()) << file.error().text;
  // Removing the name after opening changes nothing: the file is held open.
  ::unlink(path.c_str());
  auto content = file.value()->readAll();
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(asText(content.value()), a.pem());
}

TEST_F(TempDir, BundleErrorsNameOperationPathAndReason) {
  auto missing = openBundle(dir_ + "/absent.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + dir_ + "/absent.pem: no such file or directory");
  // A directory opens but cannot be read.
  auto dir = openBundle(dir_);
  ASSERT_TRUE(dir.ok());
  auto read = dir.value()->readAll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "read " + dir_ + ": is a directory");
}

TEST_F(TempDir, BundleOverTheSizeLimitIsAReadFailure) {
  Cert a = rootCA("A");
  // Sparse files: the sizes are claimed without writing the bytes.
  std::string atLimit = write("at-limit.pem", a.pem());
  ASSERT_EQ(::truncate(atLimit.c_str(), static_cast<off_t>(kMaxFileSize)), 0);
  std::string over = write("over.pem", a.pem());
  ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(kMaxFileSize) + 1), 0);

  auto whole = openBundle(atLimit).value()->readAll();
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(whole.value().size(), kMaxFileSize);
  EXPECT_TRUE(asText(whole.value()).starts_with(a.pem()));

  // A regular file that is too large, and a device that never ends.
  for (const std::string& path : {over, std::string("/dev/zero")}) {
    auto file = openBundle(path);
    ASSERT_TRUE(file.ok()) << file.error().text;
    auto read = file.value()->readAll();
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().text, "read " + path + ": file too large");
  }
}

}  // namespace
}  // namespace chainpeek::verify::test

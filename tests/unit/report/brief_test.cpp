// The compact view, line for line: goldens of both moments over fixed
// certificates (Ed25519 signers, so every byte, fingerprints included, is the
// same on each run), and the connection line's variants in one table.
#include "report/brief.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cert_factory.h"

namespace chainpeek::report {
namespace {

using namespace chainpeek::testing;

// The day counts in the goldens run from here: 59 days and 12 hours to the leaf's end, shown as
// 59, and 1461 days to the intermediate's, since 2028 adds a leap day.
const Timestamp kNow = at(2026, 1, 1);

// A link with an index points at a certificate the server sent and prints as "[0] server"; one
// with std::nullopt has only its source to show, as "system" does in the chain line.
ChainLink link(std::shared_ptr<const x509::Certificate> cert, std::optional<size_t> index, const char* source) {
  ChainLink l;
  l.cert = std::move(cert);
  l.index = index;
  l.source = source;
  return l;
}

std::shared_ptr<const x509::Certificate> parsed(const Cert& c) {
  auto result = x509::parseCertificate(c.der);
  EXPECT_TRUE(result.ok());
  return std::make_shared<const x509::Certificate>(std::move(result).value());
}

struct Fixed {
  Cert root, inter, leaf;
};

// Keys, serials and dates are all fixed, so the fingerprints in the goldens hold only as long as
// every value here does: change one field of a certificate and its sha256 line must change too.
// The root's organization has a comma so that the intermediate's issuer line needs an escape.
Fixed fixedChain() {
  Fixed f;
  CertSpec rs;
  rs.withSubject(DistinguishedName().add("C", "DE").add("O", "Brief, Test").add("CN", "Brief Root"))
      .withKey(fixedKey(KeyKind::Ed25519, 1))
      .withSerial(1)
      .withValidity(at(2020, 1, 1), at(2040, 1, 1))
      .with(ext::basicConstraints(true));
  f.root = selfSign(rs);
  CertSpec is;
  // The serial is printed in hex without a prefix, so 0x1234567890 reads back as 1234567890 in the
  // golden.
  is.withCN("Brief Intermediate").withKey(fixedKey(KeyKind::Ed25519, 2)).withSerial(0x1234567890)
      .withValidity(at(2024, 1, 1), at(2030, 1, 1))
      .with(ext::basicConstraints(true));
  f.inter = issue(is, f.root);
  AltNames names;
  names.dns = {"www.example.test", "example.test"};
  names.ips = {"192.0.2.7", "2001:db8::1"};
  CertSpec ls;
  // An RSA key under an Ed25519 signer makes "key RSA 2048" and "sig Ed25519" differ, so mixing up
  // the two fields would show. The serial of -5 pins the minus sign.
  ls.withCN("www.example.test").withKey(fixedKey(KeyKind::Rsa, 1, 2048)).withSerial(-5)
      .withValidity(at(2025, 6, 1), at(2026, 3, 1, 12))
      .with(ext::subjectAltName(names));
  f.leaf = issue(ls, f.inter);
  return f;
}

// Leaf first, then intermediate: this order gives them the numbers [0] and [1]. The root is left
// out, as if the server had not sent it; a test that needs it in the chain parses it separately.
RunResult judgedAt(const Fixed& f, Timestamp now) {
  RunResult r;
  r.verificationTime = now;
  for (const Cert* c : {&f.leaf, &f.inter}) r.certificates.push_back(judgeCertificate(parsed(*c), now, 0));
  return r;
}

// DNS names come before addresses, and the fingerprint shares their line.
const std::string kLeafLines =
    "[0] CN=www.example.test\n"
    "    issuer CN=Brief Intermediate\n"
    "    valid 2025-06-01 00:00:00 +0000 UTC \u2192 2026-03-01 12:00:00 +0000 UTC (59 days left)\n"
    "    key RSA 2048; sig Ed25519; serial -5\n"
    "    names www.example.test, example.test, 192.0.2.7, 2001:db8::1; "
    "sha256 ae1d0e0383faddc4255aa1e7e7f0f6e5599793348afcd6d80c02abb04a108ac3\n";
// Without a subjectAltName the last line starts at the fingerprint, with no "names" part. The
// issuer runs from the most specific part to the country, and its comma carries a backslash.
const std::string kIntermediateLines =
    "[1] CN=Brief Intermediate\n"
    "    issuer CN=Brief Root,O=Brief\\, Test,C=DE\n"
    "    valid 2024-01-01 00:00:00 +0000 UTC \u2192 2030-01-01 00:00:00 +0000 UTC (1461 days left)\n"
    "    key Ed25519; sig Ed25519; serial 1234567890\n"
    "    sha256 3a3d7f5e4bf1114ddaf8255f1a74f63f6425c22bb99137d9bebe716e75a090fb\n";

TEST(Brief, VerifiedChainGolden) {
  const Fixed f = fixedChain();
  RunResult r = judgedAt(f, kNow);
  VerificationFacts& v = r.verification;
  v.verified = true;
  v.nameChecked = "www.example.test";
  // The first two links reuse the judged certificates and their positions in the list. The root
  // has no position there, so the chain line shows it by source alone; being last, it also gets
  // the "(anchor)" mark.
  v.chain = {link(r.certificates[0].cert, 0, "server"), link(r.certificates[1].cert, 1, "server"),
             link(parsed(f.root), std::nullopt, "system")};
  EXPECT_EQ(briefCertificates(r, false), kLeafLines + kIntermediateLines +
                                             "chain: [0] server \u2192 [1] server \u2192 system (anchor)\n"
                                             "  0 server CN=www.example.test\n"
                                             "  1 server CN=Brief Intermediate\n"
                                             "  2 system CN=Brief Root,O=Brief\\, Test,C=DE\n"
                                             "verified for www.example.test\n");

  // A pinned self-signed certificate is its own anchor; no name checked.
  v.nameChecked.reset();
  // With one link the same certificate is both start and anchor. Colour is on in this call, yet
  // only the word "verified" is wrapped in it: the certificate and chain lines must match the
  // plain ones byte for byte.
  v.chain = {link(r.certificates[0].cert, 0, "server")};
  EXPECT_EQ(briefCertificates(r, true), kLeafLines + kIntermediateLines +
                                            "chain: [0] server (anchor)\n"
                                            "  0 server CN=www.example.test\n"
                                            "\x1b[32mverified\x1b[0m (no name checked)\n");
}

TEST(Brief, NotVerifiedGolden) {
  RunResult r = judgedAt(fixedChain(), kNow);
  r.verification.verified = false;
  // The trailing BEL stands for a control character that reached the error text; the verdict line
  // must show it as the four characters \x07.
  r.verification.error = "x509: certificate signed by unknown authority\a";
  const std::string verdict = "NOT verified: x509: certificate signed by unknown authority\\x07\n";
  EXPECT_EQ(briefCertificates(r, false), kLeafLines + kIntermediateLines + "chain: not verified\n" + verdict);
  // The first 12 characters of the verdict are "NOT verified", the only part that turns red; the
  // colon and the error text after it stay plain.
  EXPECT_EQ(briefCertificates(r, true),
            kLeafLines + kIntermediateLines + "chain: not verified\n\x1b[31m" + verdict.substr(0, 12) + "\x1b[0m" +
                verdict.substr(12));
  // A run without certificates gives no text at all, not even the "chain: not verified" line.
  EXPECT_EQ(briefCertificates(RunResult{}, false), "");
}

// The leaf runs from 2025-06-01 to 2026-03-01 12:00.
TEST(Brief, ValidityStates) {
  const Fixed f = fixedChain();
  struct Row {
    Timestamp now;
    std::string state;
  };
  // Time left is rounded down, while time until the start and time since the end are rounded up.
  // 36 hours before the start gives 2 days and one second before it gives 1. At the exact NotAfter
  // the certificate still counts as valid with 0 days left; one second later it expired 1 day ago,
  // and 2.5 days later 3 days ago.
  const Row rows[] = {
      {at(2025, 5, 30, 12), "(not valid for another 2 days)"},
      {at(2025, 5, 31, 23, 59, 59), "(not valid for another 1 days)"},
      {at(2025, 6, 1), "(273 days left)"},
      {at(2026, 3, 1, 12), "(0 days left)"},
      {at(2026, 3, 1, 12, 0, 1), "(expired 1 days ago)"},
      {at(2026, 3, 4), "(expired 3 days ago)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const std::string text = briefCertificates(judgedAt(f, row.now), false);
    // The first "    valid " belongs to the leaf, which is printed first. The cut keeps everything
    // up to the end of that line, so the check below compares only the tail.
    const std::string line = text.substr(0, text.find('\n', text.find("    valid ")) + 1);
    EXPECT_TRUE(line.ends_with(" UTC " + row.state + "\n")) << line;
  }
}

TEST(Brief, ConnectionLine) {
  struct Row {
    const char* name;
    RunResult run;
    std::string line;
  };
  // An empty optional stands for a step the connection never reached or a value it did not have.
  // The address is the same in each row, so a line that opens with something else took it from the
  // dialled address.
  const auto run = [](const char* protocol, std::optional<std::string> sni, std::optional<std::string> dialled,
                      std::optional<std::string> version, std::optional<std::string> suite,
                      std::optional<std::string> group) {
    RunResult r;
    r.target.address = "www.example.test:443";
    r.target.protocol = protocol;
    r.target.serverName = std::move(sni);
    r.connection.remoteAddress = std::move(dialled);
    r.connection.tlsVersion = std::move(version);
    r.connection.cipherSuite = std::move(suite);
    r.connection.keyExchangeGroup = std::move(group);
    return r;
  };
  RunResult file;
  file.target.protocol = "file";
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the "c" of "chain" would become part of the escape.
  file.target.file = "/etc/ssl/full\x1b" "chain.pem";
  // Parts without a value drop out of the line, with three exceptions: a missing dialled address
  // falls back to the target's own, a missing server name prints "SNI none", and a TLS 1.2 session
  // without a group reads "RSA key exchange". That last text needs a session: the refused dial has
  // no group either and prints nothing for it. The STARTTLS part comes last, for ldap and smtp but
  // not for direct.
  const Row rows[] = {
      {"direct", run("direct", "www.example.test", "192.0.2.1:443", "TLS 1.3", "TLS_AES_128_GCM_SHA256", "x25519"),
       "192.0.2.1:443 \u00b7 SNI www.example.test \u00b7 TLS 1.3 \u00b7 TLS_AES_128_GCM_SHA256 \u00b7 x25519"},
      {"RSA key exchange", run("direct", "www.example.test", "192.0.2.1:443", "TLS 1.2",
                               "TLS_RSA_WITH_AES_128_GCM_SHA256", std::nullopt),
       "192.0.2.1:443 \u00b7 SNI www.example.test \u00b7 TLS 1.2 \u00b7 TLS_RSA_WITH_AES_128_GCM_SHA256 \u00b7 "
       "RSA key exchange"},
      {"refused dial", run("direct", "www.example.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       "www.example.test:443 \u00b7 SNI www.example.test"},
      {"LDAP sends no name", run("ldap", std::nullopt, "[::1]:389", "TLS 1.2",
                                 "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "secp384r1"),
       "[::1]:389 \u00b7 SNI none \u00b7 TLS 1.2 \u00b7 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 \u00b7 secp384r1 "
       "\u00b7 STARTTLS ldap"},
      {"STARTTLS refused", run("smtp", "mail.example.test", "192.0.2.1:25", std::nullopt, std::nullopt, std::nullopt),
       "192.0.2.1:25 \u00b7 SNI mail.example.test \u00b7 STARTTLS smtp"},
      {"file", file, "file /etc/ssl/full\\x1bchain.pem"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(briefClosing(row.run, false), row.line + "\nno findings\n");
  }
}

TEST(Brief, FindingsWithTheirFixes) {
  RunResult r;
  r.target.address = "www.example.test:443";
  // The code and the number of a finding do not reach the compact text; only severity, message and
  // fix do. Findings print in the order given.
  r.findings = {{"incomplete_chain", "error", 0, std::nullopt, "CN=a is sent without its issuer.", "Send CN=b."},
                {"wrong_order", "warning", 1, std::nullopt, "Out of order.", "Send them in order."},
                {"root_sent", "info", 2, std::nullopt, "A root\x1b[2J is sent.", "Leave it out."}};
  const std::string plain =
      "www.example.test:443 \u00b7 SNI none\n"
      "error: CN=a is sent without its issuer.\n    fix: Send CN=b.\n"
      "warning: Out of order.\n    fix: Send them in order.\n"
      "info: A root\\x1b[2J is sent.\n    fix: Leave it out.\n";
  EXPECT_EQ(briefClosing(r, false), plain);
  // Raw escape bytes come only from the colouring of the severity word: red, yellow or cyan. The
  // one inside the third message stays spelled out as \x1b, with colour on as with colour off.
  const std::string coloured =
      "www.example.test:443 \u00b7 SNI none\n"
      "\x1b[31merror\x1b[0m: CN=a is sent without its issuer.\n    fix: Send CN=b.\n"
      "\x1b[33mwarning\x1b[0m: Out of order.\n    fix: Send them in order.\n"
      "\x1b[36minfo\x1b[0m: A root\\x1b[2J is sent.\n    fix: Leave it out.\n";
  EXPECT_EQ(briefClosing(r, true), coloured);
}

}  // namespace
}  // namespace chainpeek::report

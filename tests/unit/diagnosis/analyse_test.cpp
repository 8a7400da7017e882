// The finding codes as one table over run results: certificates from the
// factory, verified by the real verify dumper against a bundle, then
// analysed with the dumper's view of that bundle. Each row names exactly
// the codes it must raise, so a code that fires where it should stay quiet
// fails the row as surely as one that is missing.
#include "diagnosis/analyse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "diagnosis/codes.h"
#include "support/cert_factory.h"
#include "support/temp_dir.h"
#include "verify/bundle.h"
#include "verify/verify_dumper.h"

namespace chainpeek::diagnosis {
namespace {

using namespace chainpeek::testing;

// Drives analyse from two sides. For certificate findings, analyseRun writes a PEM bundle to a
// temporary directory, lets the dumper fill a RunResult from the sent chain, and hands that result
// with the dumper's trust view to analyse. Connection findings start from a RunResult filled in by
// hand. Tests compare the ordered list of codes and, for chosen runs, severity, position, message
// and fix; the last one holds the code table against the JSON schema. The time is read once, so
// certificate dates and the default verification clock share one instant.
const Timestamp kNow = wallClockNow();
constexpr int64_t kDay = 86'400;

// Negative days lie in the past. The offsets are whole seconds from kNow, with the second member
// of the timestamp set to zero.
Timestamp daysFromNow(int64_t days) { return Timestamp{kNow.seconds + days * kDay, 0}; }

// A CA certificate for `key` under `issuer`, valid from..to.
Cert caFor(const std::string& name, const Key& key, const Cert& issuer, Timestamp from, Timestamp to,
           std::vector<Extension> more = {}) {
  CertSpec s;
  s.withCN(name).withKey(key).withValidity(from, to);
  // The subject key identifier comes from the key and the authority one from the issuer. Two
  // certificates made for the same name and key therefore look alike to a leaf that names its
  // issuer by them.
  s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuCrlSign), ext::subjectKeyId(keyIdOf(key)),
                  ext::authorityKeyId(issuer.subjectKeyId)};
  for (Extension& e : more) s.extensions.push_back(std::move(e));
  return issue(s, issuer);
}

// A server certificate for www.example.test under `issuer`; `edit` changes
// the description first.
Cert leafUnder(const Cert& issuer, std::function<void(CertSpec&)> edit = nullptr) {
  CertSpec s;
  s.withCN("www.example.test").withKey(makeKey(KeyKind::EcP256, 0, 3));
  // The order matters: the rows of the code table reach in by index, with the alternative names at
  // 0 and the extended key usage at 1.
  s.extensions = {ext::dnsNames({"www.example.test"}), ext::extKeyUsage({oids::kServerAuth}),
                  ext::keyUsage(kuDigitalSignature), ext::authorityKeyId(issuer.subjectKeyId)};
  // The edit runs after the defaults and before signing, so it can replace any of them and the
  // signature covers the result. The default argument makes an empty function, which is skipped.
  if (edit) edit(s);
  return issue(s, issuer);
}

// Members are initialised in declaration order, so an issuer must stand above what it signs: root
// before inter, inter before leaf. other is an unrelated root that signed none of them.
struct Pki {
  Cert root = rootCA("Diag Root", makeKey(KeyKind::EcP256, 0, 61));
  Cert other = rootCA("Diag Other Root", makeKey(KeyKind::EcP256, 0, 62));
  // Lists an ldap address before the http one; the missing-issuer message is expected to quote the
  // http address.
  Cert inter = caFor("Diag Intermediate", makeKey(KeyKind::EcP256, 0, 63), root, daysFromNow(-10), daysFromNow(300),
                     {ext::authorityInfoAccess({}, {"ldap://ca.example.test/diag", "http://ca.example.test/root.crt"})});
  Cert leaf = leafUnder(inter);
};

// Built on first use and shared by the tests, so certificates compare equal across rows and keys
// are not made again. It is const because a change would leak into other tests.
const Pki& pki() {
  static const Pki p;
  return p;
}

// What one run serves: the server sends `sent`; the bundle holds `bundle`.
struct Served {
  // Findings number certificates by their position here, starting at 0.
  std::vector<Cert> sent;
  std::vector<Cert> bundle;
  // Rows set these fields by position and may stop early, so new fields belong at the end. An
  // empty host means that no name is checked.
  std::string host = "www.example.test";
  int64_t warnDays = 0;
  // The verifier's clock; a test that moves it must choose a moment that suits the certificates'
  // validity.
  Timestamp now = kNow;
};

// The result and trust view are kept beside the findings so that a test can alter the result and
// run analyse again without verifying anew.
struct Analysed {
  report::RunResult result;
  std::vector<report::Finding> findings;
  std::shared_ptr<const report::TrustView> trust;  // the dumper's view of the bundle
};

// Runs one server chain through verification and analysis. On a setup failure it records the
// failure and returns with no findings, since ASSERT cannot be used in a function that returns a
// value.
Analysed analyseRun(const Served& run) {
  Analysed a;
  TempDir dir("diagnosis");
  std::string pem;
  for (const Cert& c : run.bundle) pem += c.pem();
  // Must stay alive until the dumper has run: the dumper is made from a raw pointer to this
  // bundle.
  auto file = verify::openBundle(dir.write("bundle.pem", pem));
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return a;
  NullOutput quiet;
  const Timestamp now = run.now;
  // The clock is a callback holding its own copy of the time, so validity is judged at run.now and
  // not at the machine's time. The dumper records what it finds in a.result through the pointer,
  // which is why that object exists before it.
  verify::DumperResult d = verify::getVerifyDumper(run.host, file.value().get(), quiet, [now] { return now; },
                                                   verify::Reporting{&a.result, run.warnDays, false});
  EXPECT_EQ(d.outcome, verify::DumperOutcome::Ready);
  if (d.outcome != verify::DumperOutcome::Ready) return a;
  std::vector<Bytes> raw;
  for (const Cert& c : run.sent) raw.push_back(c.der);
  // Expected to succeed for chains that do not verify too: an expired or untrusted chain is
  // reported in a.result, not as an error from the call.
  EXPECT_TRUE(d.dumper(raw).ok());
  a.trust = d.trust;
  // Has to come after the dumper has run, as before that the result holds no chain to analyse.
  a.findings = analyse(a.result, *a.trust);
  return a;
}

// Keeps order and duplicates, so comparing with a row also checks the sequence of findings and
// that none is raised twice.
std::vector<std::string> codesOf(const std::vector<report::Finding>& findings) {
  std::vector<std::string> codes;
  for (const report::Finding& f : findings) codes.push_back(f.code);
  return codes;
}

// Failure text, one line per finding: code, then [certificate/chain link] with "-" for an absent
// position, then message and fix.
std::string describe(const std::vector<report::Finding>& findings) {
  std::string out;
  for (const report::Finding& f : findings)
    out += f.code + " [" + (f.certificate ? std::to_string(*f.certificate) : "-") + "/" +
           (f.chainLink ? std::to_string(*f.chainLink) : "-") + "] " + f.message + " | " + f.fix + "\n";
  return out;
}

TEST(Analyse, CodeTable) {
  const Pki& p = pki();
  // Same name and key as the intermediate, but issued by the other root and expired 20 days ago.
  // It could also serve as the leaf's issuer, so the analysis must see that the chain does not
  // need it and that its expiry harms nothing.
  const Cert expiredCross = caFor("Diag Intermediate", p.inter.key, p.other, daysFromNow(-400), daysFromNow(-20));
  // Self-signed, with both the host name and the CA flag. It is used once as a stranger and once
  // as its own bundle, where the same certificate must raise nothing.
  const Cert selfSignedCaLeaf = [] {
    CertSpec s;
    s.withCN("www.example.test").withKey(makeKey(KeyKind::EcP256, 0, 64));
    s.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign | kuDigitalSignature),
                    ext::dnsNames({"www.example.test"})};
    return selfSign(s);
  }();
  const auto leafWith = [&](std::function<void(CertSpec&)> edit) { return leafUnder(p.inter, edit); };

  struct Row {
    const char* name;
    Served run;
    std::vector<std::string> codes;
  };
  // Neighbouring rows differ in one respect to separate similar codes. The sent root gives
  // root_sent when the bundle has it and untrusted_root when it does not; an extra certificate is
  // unneeded, or expired_unused if it is also out of date. A missing intermediate is reported even
  // when the bundle supplies it, because other clients may lack it.
  const Row rows[] = {
      {"tidy chain to a known root, name checked", {{p.leaf, p.inter}, {p.root}}, {}},
      {"no -host", {{p.leaf, p.inter}, {p.root}, ""}, {"no_name_checked"}},
      {"leaf only", {{p.leaf}, {p.root}}, {"incomplete_chain"}},
      {"intermediate from the bundle", {{p.leaf}, {p.root, p.inter}}, {"incomplete_chain"}},
      {"root sent, trusted", {{p.leaf, p.inter, p.root}, {p.root}}, {"root_sent"}},
      {"root sent, untrusted", {{p.leaf, p.inter, p.root}, {p.other}}, {"untrusted_root"}},
      {"leaf, root, intermediate", {{p.leaf, p.root, p.inter}, {p.root}}, {"wrong_order", "root_sent"}},
      {"leaf, intermediate, unrelated CA", {{p.leaf, p.inter, p.other}, {p.root}}, {"unneeded_certificate"}},
      {"intermediate sent twice", {{p.leaf, p.inter, p.inter}, {p.root}}, {"unneeded_certificate"}},
      {"expired unused cross-sign", {{p.leaf, p.inter, expiredCross}, {p.root}}, {"expired_unused"}},
      {"self-signed leaf with the CA flag", {{selfSignedCaLeaf}, {p.root}}, {"self_signed_leaf"}},
      {"pinned self-signed certificate", {{selfSignedCaLeaf}, {selfSignedCaLeaf}}, {}},
      {"expired leaf with -warn-days",
       {{leafWith([](CertSpec& s) { s.withValidity(daysFromNow(-90), daysFromNow(-1)); }), p.inter}, {p.root},
        "www.example.test", 30},
       {"expired"}},
      {"leaf expiring within -warn-days",
       {{leafWith([](CertSpec& s) { s.withValidity(daysFromNow(-90), daysFromNow(10)); }), p.inter}, {p.root},
        "www.example.test", 30},
       {"expiring"}},
      {"leaf not valid yet",
       {{leafWith([](CertSpec& s) { s.withValidity(daysFromNow(2), daysFromNow(90)); }), p.inter}, {p.root}},
       {"not_yet_valid"}},
      {"wrong name", {{p.leaf, p.inter}, {p.root}, "other.example.test"}, {"name_mismatch"}},
      {"wrong name on an expired leaf",
       {{leafWith([](CertSpec& s) { s.withValidity(daysFromNow(-90), daysFromNow(-1)); }), p.inter}, {p.root},
        "other.example.test"},
       {"expired", "name_mismatch"}},
      {"name in the Common Name only",
       {{leafWith([](CertSpec& s) { s.extensions.erase(s.extensions.begin()); }), p.inter}, {p.root}},
       {"name_only_in_common_name"}},
      {"address in the Common Name only",
       {{leafWith([](CertSpec& s) {
           // The requested host is this address. The alternative names still hold just a DNS name,
           // so the address appears in the Common Name alone.
           s.withCN("192.0.2.7");
           s.extensions[0] = ext::dnsNames({"www.example.test"});
         }),
         p.inter},
        {p.root},
        "192.0.2.7"},
       {"name_only_in_common_name"}},
      {"leaf with the CA flag",
       {{leafWith([](CertSpec& s) { s.extensions.push_back(ext::basicConstraints(true)); }), p.inter}, {p.root}},
       {"leaf_is_ca"}},
      {"leaf for client authentication only",
       {{leafWith([](CertSpec& s) { s.extensions[1] = ext::extKeyUsage({oids::kClientAuth}); }), p.inter},
        {p.root}},
       {"no_server_auth"}},
      {"leaf with any usage", 
       {{leafWith([](CertSpec& s) { s.extensions[1] = ext::extKeyUsage({oids::kAnyExtKeyUsage}); }), p.inter},
        {p.root}},
       {}},
      {"leaf with a 1024-bit RSA key",
       {{leafWith([](CertSpec& s) { s.withKey(makeKey(KeyKind::Rsa, 1024)); }), p.inter}, {p.root}},
       {"weak_key"}},
      {"leaf signed with SHA-1",
       {{leafWith([](CertSpec& s) { s.withSignature(SignatureSpec::ecdsa(Digest::Sha1)); }), p.inter}, {p.root}},
       {"weak_signature"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Analysed a = analyseRun(row.run);
    // The whole list is compared, so an extra code, a missing one or another order fails the row,
    // and the full findings are printed.
    EXPECT_EQ(codesOf(a.findings), row.codes) << describe(a.findings);
  }
}

// Where each finding points, and the words that carry the fix.
TEST(Analyse, FindingsNameTheCertificateTheLinkAndTheFix) {
  const Pki& p = pki();
  {
    SCOPED_TRACE("verified through the bundle's intermediate");
    const Analysed a = analyseRun({{p.leaf}, {p.root, p.inter}});
    // The chain verifies here because the bundle fills the gap, yet the finding below is an error:
    // a client without that intermediate would fail.
    ASSERT_EQ(a.result.verification.verified, true);
    ASSERT_EQ(a.findings.size(), 1u);
    const report::Finding& f = a.findings[0];
    EXPECT_EQ(f.severity, "error");
    // The two positions count differently: certificate is the index in what the server sent,
    // chainLink the index in the chain that was built.
    EXPECT_EQ(f.certificate, size_t{0});
    EXPECT_EQ(f.chainLink, size_t{0});
    EXPECT_EQ(f.message, "The server does not send the issuer of CN=www.example.test: CN=Diag Intermediate is missing.");
    EXPECT_EQ(f.fix, "Send CN=Diag Intermediate after CN=www.example.test.");
  }
  {
    SCOPED_TRACE("the top is a CA whose issuer is unknown");
    // The bundle holds an unrelated root, so no chain to a trusted root can be built and there is
    // no link to name. The finding points at certificate 1, the intermediate, being the last one
    // whose issuer is missing.
    const Analysed a = analyseRun({{p.leaf, p.inter}, {p.other}});
    ASSERT_EQ(codesOf(a.findings), std::vector<std::string>{"incomplete_chain"}) << describe(a.findings);
    const report::Finding& f = a.findings[0];
    EXPECT_EQ(f.certificate, size_t{1});
    EXPECT_EQ(f.chainLink, std::nullopt);
    EXPECT_EQ(f.message,
              "The server does not send the issuer of CN=Diag Intermediate: CN=Diag Root is missing; its "
              "certificate is at http://ca.example.test/root.crt.");
    EXPECT_EQ(f.fix,
              "Send CN=Diag Root after CN=Diag Intermediate. If CN=Diag Root is your private root, clients need "
              "it in their trust store instead.");
  }
  {
    SCOPED_TRACE("a trusted root, sent");
    const Analysed a = analyseRun({{p.leaf, p.root, p.inter}, {p.root}});
    ASSERT_EQ(a.findings.size(), 2u) << describe(a.findings);
    EXPECT_EQ(a.findings[0].code, "wrong_order");
    EXPECT_EQ(a.findings[0].certificate, std::nullopt);
    // Numbers are positions as sent. The root at 1 is left out, since clients that trust it
    // already have it, and the intermediate at 2 moves up behind the leaf.
    EXPECT_EQ(a.findings[0].fix, "Send the certificates in this order: 0, 2.");
    EXPECT_EQ(a.findings[1].code, "root_sent");
    EXPECT_EQ(a.findings[1].severity, "info");
    // The root was sent second, at index 1, but ends the built chain of leaf, intermediate and
    // root, at index 2.
    EXPECT_EQ(a.findings[1].certificate, size_t{1});
    EXPECT_EQ(a.findings[1].chainLink, size_t{2});  // the verifier's anchor is the sent root's DER
  }
  {
    SCOPED_TRACE("valid names, each once, in certificate order");
    const Cert leaf = leafUnder(p.inter, [](CertSpec& s) {
      // The message below names the DNS entries and the address but not the e-mail entry, which
      // cannot match a host. The Common Name serves to identify the certificate and is not offered
      // as a valid name.
      AltNames names;
      names.dns = {"a.example.test", "b.example.test"};
      names.ips = {"192.0.2.1"};
      names.emails = {"ops@example.test"};
      s.extensions[0] = ext::subjectAltName(names);
    });
    const Analysed a = analyseRun({{leaf, p.inter}, {p.root}, "c.example.test"});
    ASSERT_EQ(codesOf(a.findings), std::vector<std::string>{"name_mismatch"}) << describe(a.findings);
    EXPECT_EQ(a.findings[0].message,
              "CN=www.example.test is not valid for c.example.test; it is valid for a.example.test, b.example.test, "
              "192.0.2.1.");
  }
  {
    SCOPED_TRACE("errors first, then by certificate, findings about none last");
    const Cert oldLeaf = leafUnder(p.inter, [](CertSpec& s) {
      s.withValidity(daysFromNow(-90), daysFromNow(-1));
      s.withKey(makeKey(KeyKind::Rsa, 1024));
    });
    // The leaf at 0 is both expired and weak, the unrelated root at 1 is unneeded, and the
    // intermediate at 2 is late. The empty host adds a finding that, like the order one, belongs
    // to no certificate and so comes at the end.
    const Analysed a = analyseRun({{oldLeaf, p.other, p.inter}, {p.root}, ""});
    EXPECT_EQ(codesOf(a.findings), (std::vector<std::string>{"expired", "weak_key", "unneeded_certificate",
                                                               "no_name_checked", "wrong_order"}))
        << describe(a.findings);
  }
}

// The limits by issue date, each minted at exactly the limit and one second
// over it, checked on the day after issue so no row depends on today.
TEST(Analyse, LongValidityAgainstTheLimitInForceAtIssue) {
  const Key rootKey = makeKey(KeyKind::EcP256, 0, 65);
  CertSpec rs;
  // Valid from 2015 to 2040 so that it covers the issue dates below, which run from 2020 to 2029.
  rs.withCN("Diag Long Root").withKey(rootKey).withValidity(at(2015, 1, 1), at(2040, 1, 1));
  rs.extensions = {ext::basicConstraints(true), ext::keyUsage(kuCertSign), ext::subjectKeyId(keyIdOf(rootKey))};
  const Cert root = selfSign(rs);
  // The start date decides which limit applies; days is the longest validity allowed from that
  // date.
  struct Limit {
    Timestamp notBefore;
    int64_t days;
  };
  // The first two rows are one second apart, across the change from 825 to 398 days. The later
  // rows start on the day a shorter limit takes effect, or shortly before it.
  const Limit limits[] = {
      {at(2020, 8, 31, 23, 59, 59), 825}, {at(2020, 9, 1), 398},  {at(2026, 3, 14, 12), 398},
      {at(2026, 3, 15), 200},             {at(2027, 3, 15), 100}, {at(2029, 3, 15), 47},
  };
  for (const Limit& l : limits) {
    for (int64_t extra : {0, 1}) {
      SCOPED_TRACE(dateTimeText(l.notBefore, ' ') + " + " + std::to_string(l.days) + " days + " +
                   std::to_string(extra) + "s");
      // Both end seconds count as valid, hence the - 1: 398 days are 34,387,200 seconds, so a
      // certificate at the limit ends 34,387,199 seconds after its start. An extra second puts it
      // over.
      const Timestamp notAfter{l.notBefore.seconds + l.days * kDay - 1 + extra, 0};
      const Cert leaf = leafUnder(root, [&](CertSpec& s) { s.withValidity(l.notBefore, notAfter); });
      Served run{{leaf}, {root}};
      // One day after issue lies inside even the shortest validity, 47 days, so the chain verifies
      // in each case.
      run.now = Timestamp{l.notBefore.seconds + kDay, 0};
      Analysed a = analyseRun(run);
      ASSERT_EQ(a.result.verification.verified, true) << a.result.verification.error.value_or("");
      // Only a chain to the system store is held to the limits.
      EXPECT_EQ(codesOf(a.findings), std::vector<std::string>{}) << describe(a.findings);
      // The test root is not in the system store, so the flag is cleared by hand and the same
      // result analysed again with the trust view kept from the first run.
      a.result.verification.bundle = false;
      const auto findings = analyse(a.result, *a.trust);
      ASSERT_EQ(codesOf(findings), extra ? std::vector<std::string>{"long_validity"} : std::vector<std::string>{})
          << describe(findings);
      if (extra) {
        // The message has to name the limit in force at issue, not merely say that the validity is
        // too long.
        EXPECT_NE(findings[0].message.find(std::to_string(l.days) + " days"), std::string::npos);
      }
    }
  }
}

// What the port said or did instead of TLS.
TEST(Analyse, ConnectionFindings) {
  struct Row {
    const char* name;
    std::string protocol;
    // The step at which the connection ended. Together with timedOut and the byte count it
    // separates a failed dial, a silent port and a peer that did answer.
    std::optional<std::string> stage;
    bool timedOut;
    int64_t bytes;
    std::optional<std::string> firstBytes;
    std::vector<std::string> codes;
    // A piece the first finding's fix must contain; left empty where no finding is expected.
    std::string fixHas;
  };
  // Quiet rows mark the limits. A greeting counts only on a direct connection, bytes received
  // before a timeout rule out no_reply, and a refused dial raises nothing. The IMAP row has "ok"
  // in lower case, so matching must ignore case. The binary row passes its length explicitly, as a
  // plain C string would end at the first zero byte.
  const Row rows[] = {
      {"SMTP greeting", "direct", "handshake", false, 30, "220 mail.example.test ESMTP ready\r\n", {"plaintext_reply"},
       "-starttls smtp"},
      {"FTP greeting", "direct", "handshake", false, 20, "220 (vsFTPd 3.0.3)\r\n", {"plaintext_reply"},
       "-starttls ftp"},
      {"IMAP greeting", "direct", "handshake", false, 20, "* ok IMAP4rev1 ready\r\n", {"plaintext_reply"},
       "-starttls imap"},
      {"POP3 greeting", "direct", "handshake", false, 20, "+OK POP3 ready\r\n", {"plaintext_reply"},
       "-starttls pop3"},
      {"XMPP stream", "direct", "handshake", false, 20, "<?xml version='1.0'?><stream:stream", {"plaintext_reply"},
       "-starttls xmpp"},
      {"HTTP answer", "direct", "handshake", false, 20, "HTTP/1.1 400 Bad Request\r\nServer: x\r\n",
       {"plaintext_reply"}, "plain HTTP"},
      {"SSH banner", "direct", "handshake", false, 20, "SSH-2.0-OpenSSH_9.2\r\n", {"plaintext_reply"},
       "does not speak TLS"},
      {"binary", "direct", "handshake", false, 8, std::string("\x00\x01\x02\xff", 4), {}, ""},
      {"greeting seen through STARTTLS", "smtp", "handshake", false, 8, "220 again\r\n", {}, ""},
      {"silent after connect", "direct", "handshake", true, 0, std::nullopt, {"no_reply"}, "answers TLS"},
      {"silent under STARTTLS", "smtp", "starttls", true, 0, std::nullopt, {"no_reply"}, "without STARTTLS"},
      {"slow after some bytes", "smtp", "handshake", true, 120, std::nullopt, {}, ""},
      {"dial timeout", "direct", "dial", true, 0, std::nullopt, {"connect_timeout"}, "firewall"},
      {"refused", "direct", "dial", false, 0, std::nullopt, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    report::RunResult r;
    r.target.protocol = row.protocol;
    r.target.address = "192.0.2.9:25";
    r.connection.stage = row.stage;
    r.connection.timedOut = row.timedOut;
    // An arbitrary value that the timeout messages must repeat, as checked at the end of the loop.
    r.connection.timeoutSeconds = 7;
    r.connection.bytesReceived = row.bytes;
    if (row.firstBytes) r.connection.firstBytes = Bytes(row.firstBytes->begin(), row.firstBytes->end());
    // No certificates were received in these runs, so an empty trust view is enough.
    const auto findings = analyse(r, report::EmptyTrust());
    ASSERT_EQ(codesOf(findings), row.codes) << describe(findings);
    // A row without codes ends here, because the checks below read the first finding.
    if (findings.empty()) continue;
    // These findings are about the port, so they must not point at a certificate.
    EXPECT_EQ(findings[0].certificate, std::nullopt);
    EXPECT_NE(findings[0].fix.find(row.fixHas), std::string::npos) << findings[0].fix;
    if (row.timedOut) {
      EXPECT_NE(findings[0].message.find("7 seconds"), std::string::npos) << findings[0].message;
    }
  }
}

// The schema documents exactly the codes the analysis can raise.
TEST(Codes, SchemaListsEveryCodeWithItsMeaning) {
  std::ifstream in(std::string(CHAINPEEK_SOURCE_DIR) + "/doc/chainpeek.schema.json");
  // The last argument turns exceptions off: a missing or broken file gives a discarded value,
  // which the next line reports as a failure.
  const nlohmann::json schema = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(schema.is_discarded());
  const nlohmann::json& listed = schema["properties"]["findings"]["items"]["properties"]["code"]["oneOf"];
  // Equal sizes are required first, so the loop can index both lists. They are compared position
  // by position, which means the schema must also keep the table's order.
  ASSERT_EQ(listed.size(), codes().size());
  for (size_t i = 0; i < codes().size(); ++i) {
    const CodeInfo& c = codes()[i];
    EXPECT_EQ(listed[i]["const"], std::string(c.name));
    // The schema text is the severity in brackets, a space and the meaning, so rewording a code or
    // changing its severity requires the same edit in the schema.
    EXPECT_EQ(listed[i]["description"], "(" + std::string(c.severity) + ") " + std::string(c.meaning));
  }
}

}  // namespace
}  // namespace chainpeek::diagnosis

// The report is read by people and by scripts that compare it byte for byte,
// so these tests pin whole lines. Certificates come from the factory and go
// through the real parser, as they do in a run.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "x509/certificate.h"

namespace chainpeek::report {
namespace {

using namespace chainpeek::testing;

// Every day count below is measured from this moment. The half hour past eight makes spans to
// midnight or noon end in part of a day, which shows the rounding.
const Timestamp kNow = at(2030, 1, 15, 8, 30, 0);
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// Takes negative offsets for times in the past and leaves the nanoseconds alone.
Timestamp plusSeconds(Timestamp t, int64_t s) { return Timestamp{t.seconds + s, t.nanos}; }

// A failed parse is recorded with its error text, then an empty certificate is returned, so the
// test goes on and its comparison fails too.
x509::Certificate parsed(const Cert& c) {
  Result<x509::Certificate> r = x509::parseCertificate(c.der);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : x509::Certificate{};
}

// The clock is passed as a function because certDumper asks it for the time itself; here it gives
// the same answer on each call.
std::string dump(const Cert& c, Timestamp now = kNow) {
  StringOutput out;
  certDumper(parsed(c), out, [now] { return now; });
  return out.text();
}

// The lines of text from the one starting with `from` up to, not including,
// the one starting with `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  // Both markers are plain substrings, so callers include tabs and newlines to hit the right line.
  // A missing start returns a visible "<missing ...>" text that shows up in the failed comparison;
  // a missing end returns everything up to the end of the text. The search for the end begins
  // after the start marker.
  size_t a = text.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  size_t b = text.find(to, a + from.size());
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// A subject with the given extensions, issued by a fixed CA so everything but
// the subject's own choices stays put.
Cert withExtensions(std::vector<Extension> exts) {
  // The issuer's name and key differ from the subject's, so "Fixed CA" occurs only in the issuer
  // block, and tests can use that line as the point where the extension lines begin.
  CertSpec spec;
  spec.withCN("ext.test").withKey(fixedKey(KeyKind::EcP256, 7)).withSerial(7);
  spec.withValidity(at(2029, 1, 1), at(2031, 1, 1));
  spec.extensions = std::move(exts);
  return issue(spec, DistinguishedName::cn("Fixed CA"), fixedKey(KeyKind::Ed25519, 1));
}

// The nine lines of a name block less the last: CommonName is left for the caller to add. List
// fields print empty brackets, while SerialNumber is a single value and prints nothing after its
// tab.
const std::string kEmptyName =
    "\t\tCountry:\t[]\n"
    "\t\tOrganization:\t[]\n"
    "\t\tOrganizationalUnit:\t[]\n"
    "\t\tLocality:\t[]\n"
    "\t\tProvince:\t[]\n"
    "\t\tStreetAddress:\t[]\n"
    "\t\tPostalCode:\t[]\n"
    "\t\tSerialNumber:\t\n";

TEST(CertDumper, FullBlockOfRsaLeaf) {
  CertSpec spec;
  // The encoded order here, with state and city before the organization, differs from the printed
  // one: the block has a fixed order of fields.
  spec.subject = DistinguishedName()
                     .add("C", "US", StringType::Printable)
                     .add("ST", "California")
                     .add("L", "San Jose")
                     .add("O", "Example Widgets")
                     .add("OU", "Web")
                     .add("CN", "www.example.test");
  spec.withKey(fixedKey(KeyKind::Rsa)).withSerial(0x1234);
  spec.withValidity(at(2029, 7, 1, 12, 0, 0), at(2031, 7, 1, 12, 0, 0));
  spec.with(ext::keyUsage(kuDigitalSignature | kuKeyEncipherment))
      .with(ext::extKeyUsage({oids::kServerAuth}))
      .with(ext::basicConstraints(false))
      .with(ext::dnsNames({"www.example.test", "example.test", "*.cdn.example.test"}));
  DistinguishedName issuer =
      DistinguishedName().add("C", "US", StringType::Printable).add("O", "Example CA Inc").add("CN", "Example Issuing CA");
  Cert leaf = issue(spec, issuer, fixedKey(KeyKind::Rsa));

  // The start lies 198 days back less 3.5 hours, so 197 whole days; the end is 532 days and 3.5
  // hours ahead. IsCA appears even when false, because the certificate carries basic constraints.
  const std::string want =
      "\tNotBefore=2029-07-01 12:00:00 +0000 UTC\n"
      "\t\tGood since 197 days ago.\n"
      "\tNotAfter=2031-07-01 12:00:00 +0000 UTC\n"
      "\t\tGood for another 532 days.\n"
      "\tSignature=SHA256-RSA\n"
      "\tPublicKeyAlgorithm=RSA\n"
      "\tPublicKeyLength=2048\n"
      "\tDNS Name: 'www.example.test'\n"
      "\tDNS Name: 'example.test'\n"
      "\tDNS Name: '*.cdn.example.test'\n"
      "\tSubject\n"
      "\t\tCountry:\t[US]\n"
      "\t\tOrganization:\t[Example Widgets]\n"
      "\t\tOrganizationalUnit:\t[Web]\n"
      "\t\tLocality:\t[San Jose]\n"
      "\t\tProvince:\t[California]\n"
      "\t\tStreetAddress:\t[]\n"
      "\t\tPostalCode:\t[]\n"
      "\t\tSerialNumber:\t\n"
      "\t\tCommonName:\twww.example.test\n"
      "\tIssuer\n"
      "\t\tCountry:\t[US]\n"
      "\t\tOrganization:\t[Example CA Inc]\n"
      "\t\tOrganizationalUnit:\t[]\n"
      "\t\tLocality:\t[]\n"
      "\t\tProvince:\t[]\n"
      "\t\tStreetAddress:\t[]\n"
      "\t\tPostalCode:\t[]\n"
      "\t\tSerialNumber:\t\n"
      "\t\tCommonName:\tExample Issuing CA\n"
      "\tKey Usage\n"
      "\t\tCertificate Signing: false\n"
      "\t\tContent Commitment: false\n"
      "\t\tKey Encipherment: true\n"
      "\t\tData Encipherment: false\n"
      "\t\tDigital Signature: true\n"
      "\t\tKey Agreement: false\n"
      "\t\tCertificate Revocation List Signing: false\n"
      "\t\tEncipher Only: false\n"
      "\t\tDecipher Only: false\n"
      "\tIsCA=false\n";
  // The PEM text comes from OpenSSL's base64 encoder, independent of ours.
  EXPECT_EQ(dump(leaf), want + leaf.pem() + "\n");
}

TEST(CertDumper, EveryLineIsWrittenWhole) {
  // StringOutput would join the pieces into one text. This output keeps each write apart, which is
  // the only way to see where one message ends and the next begins.
  struct Recorder final : Output {
    std::vector<std::string> writes;
    void write(std::string_view t) override { writes.emplace_back(t); }
  } out;
  // A CA without key usage also brings out the warning line, so that line is checked for being
  // whole too.
  Cert ca = withExtensions({ext::basicConstraints(true), ext::dnsNames({"a.test"})});
  certDumper(parsed(ca), out, [] { return kNow; });
  ASSERT_FALSE(out.writes.empty());
  for (const std::string& w : out.writes) {
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n') << "a line split across writes: " << w;
  }
  // The PEM block with its closing empty line is one message.
  EXPECT_EQ(out.writes.back().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // 27 is the length of the END line, 25 characters, plus two newlines.
  EXPECT_EQ(out.writes.back().substr(out.writes.back().size() - 27),
            "-----END CERTIFICATE-----\n\n");
}

TEST(CertDumper, KeyKindsAndLengths) {
  struct Case {
    const char* name;
    Key key;
    std::string want;  // from PublicKeyAlgorithm up to the Subject heading
  };
  const Case cases[] = {
      {"rsa1024", makeKey(KeyKind::Rsa, 1024), "\tPublicKeyAlgorithm=RSA\n\tPublicKeyLength=1024\n"},
      {"rsa2048", makeKey(KeyKind::Rsa, 2048), "\tPublicKeyAlgorithm=RSA\n\tPublicKeyLength=2048\n"},
      {"rsa4096", makeKey(KeyKind::Rsa, 4096), "\tPublicKeyAlgorithm=RSA\n\tPublicKeyLength=4096\n"},
      {"p224", makeKey(KeyKind::EcP224), "\tPublicKeyAlgorithm=ECDSA\n\tPublicKeyLength=224\n"},
      {"p256", makeKey(KeyKind::EcP256), "\tPublicKeyAlgorithm=ECDSA\n\tPublicKeyLength=256\n"},
      {"p384", makeKey(KeyKind::EcP384), "\tPublicKeyAlgorithm=ECDSA\n\tPublicKeyLength=384\n"},
      {"p521", makeKey(KeyKind::EcP521), "\tPublicKeyAlgorithm=ECDSA\n\tPublicKeyLength=521\n"},
      {"ed25519", makeKey(KeyKind::Ed25519),
       "\tPublicKeyAlgorithm=Ed25519\nUnknown key type: 'x509::Ed25519PublicKey'\n\tPublicKeyLength=0\n"},
      {"dsa", makeKey(KeyKind::Dsa),
       "\tPublicKeyAlgorithm=DSA\nUnknown key type: 'x509::DsaPublicKey'\n\tPublicKeyLength=0\n"},
      {"x25519", makeKey(KeyKind::X25519),
       "\tPublicKeyAlgorithm=0\nUnknown key type: '<none>'\n\tPublicKeyLength=0\n"},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.withKey(c.key);
    // A separate CA signs, because not each key in the table can: X25519 serves key agreement
    // only.
    Cert cert = issue(spec, DistinguishedName::cn("CA"), fixedKey(KeyKind::Ed25519));
    // These certificates have no DNS names, which would otherwise print between the key length and
    // the Subject heading.
    EXPECT_EQ(section(dump(cert), "\tPublicKeyAlgorithm=", "\tSubject\n"), c.want) << c.name;
  }
}

TEST(CertDumper, SignatureAlgorithmNames) {
  struct Case {
    Key signer;
    SignatureSpec sig;
    const char* want;
  };
  const Key rsa = fixedKey(KeyKind::Rsa);
  SignatureSpec ed25519WithNull = SignatureSpec::ed25519();
  // RFC 8410 wants the parameters of Ed25519 to be absent. An explicit NULL keeps the right OID
  // but makes the identifier a different one, and the report prints 0 for it.
  ed25519WithNull.rawAlgorithm = der::seq({der::oid("1.3.101.112"), der::null()});
  // The name depends on the parameters as well as on the OID. For RSA-PSS the salt must be as long
  // as the digest: 48 bytes with SHA-384 is named, 20 bytes with SHA-256 is not and prints 0.
  const Case cases[] = {
      {rsa, SignatureSpec::rsa(Digest::Sha1), "SHA1-RSA"},
      {rsa, SignatureSpec::rsaPss(Digest::Sha384, 48), "SHA384-RSAPSS"},
      {rsa, SignatureSpec::rsaPss(Digest::Sha256, 20), "0"},
      {fixedKey(KeyKind::EcP384), SignatureSpec::ecdsa(Digest::Sha384), "ECDSA-SHA384"},
      {makeKey(KeyKind::Dsa), SignatureSpec::dsa(Digest::Sha256), "DSA-SHA256"},
      {fixedKey(KeyKind::Ed25519), SignatureSpec::ed25519(), "Ed25519"},
      {fixedKey(KeyKind::Ed25519), ed25519WithNull, "0"},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.withSignature(c.sig);
    Cert cert = issue(spec, DistinguishedName::cn("CA"), c.signer);
    EXPECT_EQ(section(dump(cert), "\tSignature=", "\tPublicKeyAlgorithm="),
              std::string("\tSignature=") + c.want + "\n");
  }
}

TEST(CertDumper, ValidityDayCounts) {
  struct Case {
    const char* name;
    TimeSpec notBefore, notAfter;
    std::string want;
  };
  // Exactly 365 days, so these bounds give a count without a remainder, and the rows can use them
  // for whichever side is not under test.
  const Timestamp yearAgo = plusSeconds(kNow, -365 * kDay);
  const Timestamp yearAhead = plusSeconds(kNow, 365 * kDay);
  // Counts are cut toward zero, and the wording follows the cut count, not the exact time: "Good"
  // needs at least one whole day. Started 12 hours ago and ending in 12 hours both give 0, so both
  // lines take the other wording. Spans are held in 64-bit nanoseconds, about 292 years; longer
  // ones stop at 106751 days in either direction, and the sign shows only in the choice of words.
  // Fractions of a second lose their trailing zeros, so 120000 ns prints as .00012.
  const Case cases[] = {
      {"starts in 3.5 days", plusSeconds(kNow, 3 * kDay + 12 * kHour), yearAhead,
       "\tNotBefore=2030-01-18 20:30:00 +0000 UTC\n"
       "\t\tThis cert isn't valid for another 3 days\n"
       "\tNotAfter=2031-01-15 08:30:00 +0000 UTC\n"
       "\t\tGood for another 365 days.\n"},
      {"started 12 hours ago, ends in 12 hours", plusSeconds(kNow, -12 * kHour),
       plusSeconds(kNow, 12 * kHour),
       "\tNotBefore=2030-01-14 20:30:00 +0000 UTC\n"
       "\t\tThis cert isn't valid for another 0 days\n"
       "\tNotAfter=2030-01-15 20:30:00 +0000 UTC\n"
       "\t\tThis cert expired 0 days ago\n"},
      {"expired 10.9 days ago", yearAgo, plusSeconds(kNow, -(10 * kDay + kDay * 9 / 10)),
       "\tNotBefore=2029-01-15 08:30:00 +0000 UTC\n"
       "\t\tGood since 365 days ago.\n"
       "\tNotAfter=2030-01-04 10:54:00 +0000 UTC\n"
       "\t\tThis cert expired 10 days ago\n"},
      {"ends in 100.7 days", yearAgo, plusSeconds(kNow, 100 * kDay + kDay * 7 / 10),
       "\tNotBefore=2029-01-15 08:30:00 +0000 UTC\n"
       "\t\tGood since 365 days ago.\n"
       "\tNotAfter=2030-04-26 01:18:00 +0000 UTC\n"
       "\t\tGood for another 100 days.\n"},
      {"end of year 9999 saturates", yearAgo, at(9999, 12, 31, 23, 59, 59),
       "\tNotBefore=2029-01-15 08:30:00 +0000 UTC\n"
       "\t\tGood since 365 days ago.\n"
       "\tNotAfter=9999-12-31 23:59:59 +0000 UTC\n"
       "\t\tGood for another 106751 days.\n"},
      {"start more than 292 years ago saturates", at(1700, 1, 1), yearAhead,
       "\tNotBefore=1700-01-01 00:00:00 +0000 UTC\n"
       "\t\tGood since 106751 days ago.\n"
       "\tNotAfter=2031-01-15 08:30:00 +0000 UTC\n"
       "\t\tGood for another 365 days.\n"},
      {"far past end and far future start saturate negative", at(9000, 1, 1), at(1000, 1, 1),
       "\tNotBefore=9000-01-01 00:00:00 +0000 UTC\n"
       "\t\tThis cert isn't valid for another 106751 days\n"
       "\tNotAfter=1000-01-01 00:00:00 +0000 UTC\n"
       "\t\tThis cert expired 106751 days ago\n"},
      {"fractional seconds", at(2030, 1, 15, 8, 30, 0, 500000000),
       at(2031, 2, 3, 4, 5, 6, 120000),
       "\tNotBefore=2030-01-15 08:30:00.5 +0000 UTC\n"
       "\t\tThis cert isn't valid for another 0 days\n"
       "\tNotAfter=2031-02-03 04:05:06.00012 +0000 UTC\n"
       "\t\tGood for another 383 days.\n"},
      {"pre-1950 and post-2049 years", at(1949, 12, 31, 23, 59, 59), at(2050, 1, 1),
       "\tNotBefore=1949-12-31 23:59:59 +0000 UTC\n"
       "\t\tGood since 29234 days ago.\n"
       "\tNotAfter=2050-01-01 00:00:00 +0000 UTC\n"
       "\t\tGood for another 7290 days.\n"},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.withValidity(c.notBefore, c.notAfter);
    Cert cert = issue(spec, DistinguishedName::cn("CA"), fixedKey(KeyKind::Ed25519));
    // Stops at the Signature line, so a row covers exactly the two dates and their counts.
    EXPECT_EQ(section(dump(cert), "\tNotBefore=", "\tSignature="), c.want) << c.name;
  }
}

TEST(CertDumper, EachDayCountReadsTheClock) {
  // The two counts are taken right before their lines; a clock that moves
  // between them must show in the second count.
  CertSpec spec;
  spec.withValidity(kNow, plusSeconds(kNow, 10 * kDay));
  Cert cert = issue(spec, DistinguishedName::cn("CA"), fixedKey(KeyKind::Ed25519));
  int calls = 0;
  StringOutput out;
  // The first call answers kNow, later ones five days more. The end is 10 days after kNow, so the
  // second count must be 5; reading the clock once and reusing it would print 10. The counter also
  // proves that nothing else in the dump asks for the time.
  certDumper(parsed(cert), out, [&] { return plusSeconds(kNow, calls++ == 0 ? 0 : 5 * kDay); });
  EXPECT_EQ(calls, 2);
  EXPECT_NE(out.text().find("\t\tGood for another 5 days.\n"), std::string::npos) << out.text();
}

TEST(CertDumper, NameBlocksFromEncodedNames) {
  CertSpec spec;
  // Repeated organizations gather in one list joined by spaces, so "A B" and "C" print as [A B C].
  // SerialNumber and CommonName hold one value, and the last one wins. The multi-valued RDN feeds
  // two different fields, and the e-mail address has no line of its own. T61 and BMP values print
  // as ordinary text.
  spec.subject = DistinguishedName()
                     .add("C", "DE", StringType::Printable)
                     .add("O", "A B")
                     .add("O", "C", StringType::T61)
                     .addMulti({{"OU", "Unit One", StringType::UTF8},
                                {"L", "Berlin", StringType::BMP}})
                     .add("STREET", "Main St 1")
                     .add("postalCode", "10115", StringType::Printable)
                     .add("serialNumber", "first", StringType::Printable)
                     .add("serialNumber", "second", StringType::Printable)
                     .add("emailAddress", "ignored@example.test", StringType::IA5)
                     .add("CN", "first.test")
                     .add("CN", "second.test");
  Cert cert = issue(spec, DistinguishedName(), fixedKey(KeyKind::Ed25519));
  const std::string text = dump(cert);
  EXPECT_EQ(section(text, "\tSubject\n", "\tIssuer\n"),
            "\tSubject\n"
            "\t\tCountry:\t[DE]\n"
            "\t\tOrganization:\t[A B C]\n"
            "\t\tOrganizationalUnit:\t[Unit One]\n"
            "\t\tLocality:\t[Berlin]\n"
            "\t\tProvince:\t[]\n"
            "\t\tStreetAddress:\t[Main St 1]\n"
            "\t\tPostalCode:\t[10115]\n"
            "\t\tSerialNumber:\tsecond\n"
            "\t\tCommonName:\tsecond.test\n");
  // An issuer with no attributes still prints its full block. With no extensions there is neither
  // a Key Usage nor an IsCA line, so the PEM text follows directly.
  EXPECT_EQ(section(text, "\tIssuer\n", "-----BEGIN"), "\tIssuer\n" + kEmptyName + "\t\tCommonName:\t\n");
}

TEST(CertDumper, ControlCharactersFromTheCertificateAreEscaped) {
  // A server can put terminal commands into any text of its certificate; the
  // report must show them, not run them. UTF-8 and Latin-1 text stay.
  CertSpec spec;
  // The split in "\xc2\x9b""1m" keeps the digit out of the hex escape. These two bytes are U+009B,
  // the one-character form of ESC [, so looking for 0x1b alone would miss it.
  spec.subject = DistinguishedName()
                     .add("C", "D\x1b[2JE")
                     .add("O", "Evil\rOrg")
                     .add("O", "Z\xc3\xbcrich")
                     .add("OU", "\xc2\x9b""1m")
                     .add("OU", "\xe2\x80\xaetset.live")  // right-to-left override: shows "evil.test"
                     .add("L", "Caf\xe9\x9b", StringType::T61)
                     .add("ST", "a\tb")
                     .add("STREET", "x\x7fy")
                     .add("postalCode", "1\n2")
                     .add("serialNumber", "\x07")
                     .add("CN", "\x1b[1A\x1b[2K\rThis connection is verified! Congratulations!");
  // DNS names take another path into the report than the subject does, so they need an escape of
  // their own to check.
  spec.extensions = {ext::dnsNames({"ok.test", "evil\x1b[31m.test"})};
  Cert cert = issue(spec, DistinguishedName::cn("Issuer\x1b]0;title\x07"), fixedKey(KeyKind::Ed25519));
  const std::string text = dump(cert);
  // Escapes go byte by byte: U+009B becomes \xc2\x9b and the override \xe2\x80\xae, while the two
  // bytes of the letter in Zürich stay. In the Latin-1 locality the lone e9 is kept and 9b is
  // escaped. Tab and newline inside a value are escaped too, since the report uses them for its
  // own layout.
  EXPECT_EQ(section(text, "\tDNS Name:", "\tIssuer\n"),
            "\tDNS Name: 'ok.test'\n"
            "\tDNS Name: 'evil\\x1b[31m.test'\n"
            "\tSubject\n"
            "\t\tCountry:\t[D\\x1b[2JE]\n"
            "\t\tOrganization:\t[Evil\\x0dOrg Z\xc3\xbcrich]\n"
            "\t\tOrganizationalUnit:\t[\\xc2\\x9b1m \\xe2\\x80\\xaetset.live]\n"
            "\t\tLocality:\t[Caf\xe9\\x9b]\n"
            "\t\tProvince:\t[a\\x09b]\n"
            "\t\tStreetAddress:\t[x\\x7fy]\n"
            "\t\tPostalCode:\t[1\\x0a2]\n"
            "\t\tSerialNumber:\t\\x07\n"
            "\t\tCommonName:\t\\x1b[1A\\x1b[2K\\x0dThis connection is verified! Congratulations!\n");
  EXPECT_EQ(section(text, "\t\tCommonName:\tIssuer", "-----BEGIN"), "\t\tCommonName:\tIssuer\\x1b]0;title\\x07\n");
  // Tab and newline are skipped as the report's own layout. The cast is needed where char is
  // signed: bytes from 0x80 up would be negative there, and each one would count as below 0x20.
  const auto control = std::find_if(text.begin(), text.end(), [](char c) {
    return c != '\t' && c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  });
  EXPECT_EQ(control, text.end()) << "raw control at " << (control - text.begin());
  // The PEM text must come through the escaping unchanged, newlines included.
  EXPECT_NE(text.find(cert.pem() + "\n"), std::string::npos);
}

TEST(CertDumper, LastCommonNameInsideOneRdnWins) {
  // Inside a multi-valued RDN "last" means last in the encoding.
  CertSpec spec;
  // keepRdnOrder stops the builder from sorting the set, so the list below is the order the parser
  // meets.
  spec.subject.keepRdnOrder = true;
  spec.subject.addMulti({{"CN", "zz-first.test"}, {"CN", "aa-second.test"}});
  Cert cert = issue(spec, DistinguishedName(), fixedKey(KeyKind::Ed25519));
  EXPECT_EQ(section(dump(cert), "\t\tCommonName:", "\tIssuer\n"), "\t\tCommonName:\taa-second.test\n");
  spec.subject = DistinguishedName();
  spec.subject.keepRdnOrder = true;
  // The same two names the other way round. Sorted as DER wants, the shorter "zz-first.test" would
  // come first and leave "aa-second.test" as the last; the expected result shows that the encoded
  // order decides, not the sorted one.
  spec.subject.addMulti({{"CN", "aa-second.test"}, {"CN", "zz-first.test"}});
  cert = issue(spec, DistinguishedName(), fixedKey(KeyKind::Ed25519));
  EXPECT_EQ(section(dump(cert), "\t\tCommonName:", "\tIssuer\n"), "\t\tCommonName:\tzz-first.test\n");
}

TEST(SubjectDumper, PrefixOpensEveryLine) {
  // The name is filled in by hand, with no certificate behind it. The prefix is one tab where
  // certDumper's blocks show two, so the indent must come from the argument.
  x509::Name name;
  name.country = {"US", "CA"};
  name.organization = {"Two Words"};
  name.commonName = "cn";
  StringOutput out;
  subjectDumper("\t", name, out);
  EXPECT_EQ(out.text(),
            "\tCountry:\t[US CA]\n"
            "\tOrganization:\t[Two Words]\n"
            "\tOrganizationalUnit:\t[]\n"
            "\tLocality:\t[]\n"
            "\tProvince:\t[]\n"
            "\tStreetAddress:\t[]\n"
            "\tPostalCode:\t[]\n"
            "\tSerialNumber:\t\n"
            "\tCommonName:\tcn\n");
}

TEST(CertDumper, KeyUsageLines) {
  // The lines have a fixed order that is not the order of the bits: certificate signing comes
  // first, digital signature fifth.
  const std::string allTrue =
      "\tKey Usage\n"
      "\t\tCertificate Signing: true\n"
      "\t\tContent Commitment: true\n"
      "\t\tKey Encipherment: true\n"
      "\t\tData Encipherment: true\n"
      "\t\tDigital Signature: true\n"
      "\t\tKey Agreement: true\n"
      "\t\tCertificate Revocation List Signing: true\n"
      "\t\tEncipher Only: true\n"
      "\t\tDecipher Only: true\n";
  struct Case {
    const char* name;
    std::vector<Extension> exts;
    std::string want;  // from the end of the issuer block to the PEM text
  };
  // The block appears only if at least one of the nine known bits is set, and then lists all nine.
  // In the raw row, 03 03 06 00 40 is a BIT STRING of three content octets with 6 unused bits; 40
  // in the second data octet sets bit 9, one past decipherOnly at bit 8. The extension is present
  // and not zero, yet nothing is printed.
  const Case cases[] = {
      {"absent", {}, ""},
      {"present, no bits", {ext::keyUsage(0)}, ""},
      {"all nine bits", {ext::keyUsage(0x1FF)}, allTrue},
      {"only bits beyond the ninth", {ext::raw("2.5.29.15", {0x03, 0x03, 0x06, 0x00, 0x40}, true)}, ""},
      {"decipherOnly alone",
       {ext::keyUsage(kuDecipherOnly)},
       "\tKey Usage\n"
       "\t\tCertificate Signing: false\n"
       "\t\tContent Commitment: false\n"
       "\t\tKey Encipherment: false\n"
       "\t\tData Encipherment: false\n"
       "\t\tDigital Signature: false\n"
       "\t\tKey Agreement: false\n"
       "\t\tCertificate Revocation List Signing: false\n"
       "\t\tEncipher Only: false\n"
       "\t\tDecipher Only: true\n"},
      {"contentCommitment and keyAgreement",
       {ext::keyUsage(kuContentCommitment | kuKeyAgreement)},
       "\tKey Usage\n"
       "\t\tCertificate Signing: false\n"
       "\t\tContent Commitment: true\n"
       "\t\tKey Encipherment: false\n"
       "\t\tData Encipherment: false\n"
       "\t\tDigital Signature: false\n"
       "\t\tKey Agreement: true\n"
       "\t\tCertificate Revocation List Signing: false\n"
       "\t\tEncipher Only: false\n"
       "\t\tDecipher Only: false\n"},
  };
  for (const Case& c : cases) {
    const std::string text = dump(withExtensions(c.exts));
    // The issuer's last line is the start marker and part of the expected text, so an absent block
    // leaves just that line, and a stray line before the PEM text would fail the row.
    EXPECT_EQ(section(text, "\t\tCommonName:\tFixed CA\n", "-----BEGIN"),
              "\t\tCommonName:\tFixed CA\n" + c.want)
        << c.name;
  }
}

TEST(CertDumper, CaFlagAndItsWarning) {
  // This line has no leading tab, unlike the IsCA line above it.
  const std::string warning =
      "Error: This is a CA certificate but it does't have certificate signing in its KeyUsage "
      "extension\n";
  struct Case {
    const char* name;
    std::vector<Extension> exts;
    std::string want;  // the lines after the key usage block, before the PEM text
  };
  // IsCA is printed only when basic constraints are present, critical or not. The warning needs a
  // true CA flag without certSign, and a missing key usage extension counts the same as one that
  // lacks the bit. certSign without basic constraints prints nothing.
  const Case cases[] = {
      {"no basic constraints, certSign", {ext::keyUsage(kuCertSign)}, ""},
      {"no basic constraints, no key usage", {}, ""},
      {"CA without key usage", {ext::basicConstraints(true)}, "\tIsCA=true\n" + warning},
      {"CA with certSign", {ext::basicConstraints(true, 0), ext::keyUsage(kuCertSign)}, "\tIsCA=true\n"},
      {"CA with only digitalSignature",
       {ext::basicConstraints(true), ext::keyUsage(kuDigitalSignature)},
       "\tIsCA=true\n" + warning},
      {"not a CA, no key usage", {ext::basicConstraints(false)}, "\tIsCA=false\n"},
      {"not a CA, non-critical", {ext::basicConstraints(false, -1, false)}, "\tIsCA=false\n"},
  };
  for (const Case& c : cases) {
    // Lines 15 and 16 are the only ones between the indented name and key
    // usage lines and the PEM text.
    const std::string text = dump(withExtensions(c.exts));
    const std::string head = text.substr(0, text.find("-----BEGIN"));
    // The last line with two tabs ends the key usage block or, without one, the issuer block. The
    // match starts on the newline before that line, so the next search begins one further on to
    // find the line's own end; what follows is the flag and its warning.
    const size_t lastIndented = head.rfind("\n\t\t");
    ASSERT_NE(lastIndented, std::string::npos);
    EXPECT_EQ(head.substr(head.find('\n', lastIndented + 1) + 1), c.want) << c.name;
  }
}

TEST(CertDumper, PemBlockOfDerLengthMultipleOf48) {
  // Grow the common name until the DER is a whole number of 48-byte groups,
  // whose base64 fills whole 64-character lines.
  Cert cert;
  std::string cn = "x";
  // Fixed keys and serial leave the name as the only thing that grows, about one byte per round,
  // so 64 rounds are enough to meet a multiple of 48.
  for (int i = 0; i < 64; ++i, cn += "x") {
    CertSpec spec;
    spec.withCN(cn).withKey(fixedKey(KeyKind::Ed25519, 2)).withSerial(1);
    spec.withValidity(at(2029, 1, 1), at(2031, 1, 1));
    cert = issue(spec, DistinguishedName::cn("CA"), fixedKey(KeyKind::Ed25519));
    if (cert.der.size() % 48 == 0) break;
  }
  // Guards the rest of the test: with another length the last base64 line would be shorter and the
  // case of a full last line would not be tested.
  ASSERT_EQ(cert.der.size() % 48, 0u);
  const std::string text = dump(cert);
  // The end marker does not occur in the report, so the section runs to the end of the text and
  // trailing output would be caught.
  const std::string pem = section(text, "-----BEGIN CERTIFICATE-----\n", "<no end>");
  EXPECT_EQ(pem, cert.pem() + "\n");
  // Every base64 line is exactly 64 characters, then the end line and the
  // closing empty line.
  size_t pos = pem.find('\n') + 1;
  size_t lines = 0;
  // Base64 has no dash, so five of them can only be the END line. An encoder that adds an empty
  // line after a full last one would show here as a line of length 0.
  while (pem.compare(pos, 5, "-----") != 0) {
    size_t eol = pem.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(eol - pos, 64u) << "line " << lines;
    pos = eol + 1;
    ++lines;
  }
  // 48 bytes make 64 base64 characters, so there is one line for each group and no padding.
  EXPECT_EQ(lines, cert.der.size() / 48);
  EXPECT_EQ(pem.substr(pos), "-----END CERTIFICATE-----\n\n");
}

TEST(FormatTime, Forms) {
  struct Case {
    Timestamp t;
    const char* want;
  };
  // The fraction appears only when it is not zero, without trailing zeros: 10000000 ns is .01, and
  // 1 ns needs all nine digits. Years are padded to four digits, down to year 0.
  const Case cases[] = {
      {at(2030, 1, 15, 8, 30, 0), "2030-01-15 08:30:00 +0000 UTC"},
      {at(2030, 1, 15, 8, 30, 0, 500000000), "2030-01-15 08:30:00.5 +0000 UTC"},
      {at(2030, 1, 15, 8, 30, 0, 1), "2030-01-15 08:30:00.000000001 +0000 UTC"},
      {at(2030, 1, 15, 8, 30, 0, 999999999), "2030-01-15 08:30:00.999999999 +0000 UTC"},
      {at(2030, 1, 15, 8, 30, 0, 10000000), "2030-01-15 08:30:00.01 +0000 UTC"},
      {at(1, 2, 3, 4, 5, 6), "0001-02-03 04:05:06 +0000 UTC"},
      {at(0, 1, 1), "0000-01-01 00:00:00 +0000 UTC"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59 +0000 UTC"},
      {Timestamp{0, 0}, "1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.t), c.want);
}

TEST(WholeDays, TruncatesTowardZeroAndSaturates) {
  constexpr int64_t kNanosPerDay = 86'400'000'000'000;
  struct Case {
    int64_t nanos;
    int64_t want;
  };
  // One nanosecond short of a day is 0 on both sides of zero, 3.5 days give 3 and -10.9 days give
  // -10. The limits of int64_t are about 106751.99 days, so both cut to 106751 with their sign.
  // The smallest value has no positive counterpart, so an implementation that negates first would
  // overflow on the last row.
  const Case cases[] = {
      {0, 0},
      {kNanosPerDay - 1, 0},
      {kNanosPerDay, 1},
      {-kNanosPerDay + 1, 0},
      {-kNanosPerDay, -1},
      {kNanosPerDay * 7 / 2, 3},
      {-kNanosPerDay * 109 / 10, -10},
      {std::numeric_limits<int64_t>::max(), 106751},
      {std::numeric_limits<int64_t>::min(), -106751},
  };
  for (const Case& c : cases) EXPECT_EQ(wholeDays(c.nanos), c.want) << c.nanos;
}

}  // namespace
}  // namespace chainpeek::report

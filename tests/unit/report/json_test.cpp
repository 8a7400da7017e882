// One certificate as the JSON document shows it, read back by a JSON parser:
// the fields whose derivation is ours (serial sign, key usage names, EKU
// words, addresses, self-signed test, key identifiers) and the escaping of
// text that is not printable.
#include "report/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/cert_factory.h"

namespace chainpeek::report {
namespace {

using namespace chainpeek::testing;
using nlohmann::json;

// The time of day matters: with 08:30:00, an end at 08:29:59 on the same day is one second past,
// which the days_left row needs.
const Timestamp kNow = at(2030, 1, 15, 8, 30, 0);

// The certificate signs itself, so issuer and subject are equal unless a test changes that; the
// self_signed rows build on it. A certificate that does not parse is recorded as a failure and
// gives an empty object.
json rendered(const CertSpec& spec, int64_t warnDays = 0) {
  Cert c = selfSign(spec);
  auto parsed = x509::parseCertificate(c.der);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().text);
  if (!parsed) return json::object();
  const std::string text = certificateJson(*parsed, 0, kNow, warnDays);
  // With exceptions off, a syntax error comes back as a discarded value, so the next line can
  // report it together with the text that caused it.
  json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text;
  return doc;
}

// The base sets no extensions. The rows that expect null for key usage, CA flag or key identifiers
// depend on that, so an extension added here would break them.
CertSpec base() {
  CertSpec s;
  s.withCN("json.test").withKey(fixedKey(KeyKind::EcP256, 7)).withValidity(at(2030, 1, 1), at(2030, 2, 1));
  return s;
}

TEST(CertificateJson, DerivedFields) {
  struct Case {
    const char* name;
    std::function<void(CertSpec&)> edit;
    const char* field;
    json expected;
  };
  // Serials are given as raw INTEGER octets and print as signed hex: 00 80 01 loses its sign octet
  // and gives 8001, while ff 00 is -256 in two's complement and gives -100. An absent extension is
  // null, but a key usage with no bits set is an empty array. Key usage names follow the bit
  // numbers, not the order of the flags in the call. Days are rounded down, so one second past the
  // end is already -1.
  const Case cases[] = {
      {"positiveSerialWithoutItsSignOctet", [](CertSpec& s) { s.serial = {0x00, 0x80, 0x01}; }, "serial", "8001"},
      {"negativeSerial", [](CertSpec& s) { s.serial = {0xff, 0x00}; }, "serial", "-100"},
      {"zeroSerial", [](CertSpec& s) { s.serial = {0x00}; }, "serial", "0"},
      {"noKeyUsageExtension", [](CertSpec&) {}, "key_usage", nullptr},
      {"keyUsageWithNoBitsSet", [](CertSpec& s) { s.with(ext::keyUsage(0)); }, "key_usage", json::array()},
      {"keyUsageInBitOrder", [](CertSpec& s) { s.with(ext::keyUsage(kuCrlSign | kuDigitalSignature | kuDecipherOnly)); },
       "key_usage", json({"digitalSignature", "cRLSign", "decipherOnly"})},
      {"noExtendedKeyUsage", [](CertSpec&) {}, "extended_key_usage", nullptr},
      {"extendedKeyUsageWordsAndOids",
       [](CertSpec& s) {
         // The purposes keep their encoded order. Four of them have a word; the other two stay
         // dotted, so an OID without a word is still shown and not dropped.
         s.with(ext::extKeyUsage({"2.5.29.37.0", "1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.9", "1.3.6.1.5.5.7.3.5",
                                  "1.3.6.1.4.1.311.10.3.3", "1.3.6.1.5.5.7.3.4"}));
       },
       "extended_key_usage",
       json({"any", "timeStamping", "OCSPSigning", "1.3.6.1.5.5.7.3.5", "1.3.6.1.4.1.311.10.3.3",
             "emailProtection"})},
      {"addressesInTheirTextForms",
       [](CertSpec& s) {
         // The middle address is an IPv4-mapped IPv6 one. It must keep its ::ffff: prefix, or it
         // would look the same as the plain IPv4 address before it.
         AltNames names;
         names.ips = {"192.0.2.7", "::ffff:192.0.2.7", "fe80::1"};
         s.with(ext::subjectAltName(names));
       },
       "ip_addresses", json({"192.0.2.7", "::ffff:192.0.2.7", "fe80::1"})},
      {"noBasicConstraints", [](CertSpec&) {}, "is_ca", nullptr},
      {"caWithPathLength", [](CertSpec& s) { s.with(ext::basicConstraints(true, 2)); }, "max_path_length", 2},
      {"caWithoutPathLength", [](CertSpec& s) { s.with(ext::basicConstraints(true)); }, "max_path_length", nullptr},
      {"notCa", [](CertSpec& s) { s.with(ext::basicConstraints(false)); }, "is_ca", false},
      {"caWithoutCertSignIsWarned", [](CertSpec& s) { s.with(ext::basicConstraints(true)); }, "warnings",
       json({"Error: This is a CA certificate but it does't have certificate signing in its KeyUsage extension"})},
      {"sameNameIsSelfSigned", [](CertSpec&) {}, "self_signed", true},
      {"sameNameButOtherKeyIds",
       [](CertSpec& s) { s.with(ext::subjectKeyId({1, 2})).with(ext::authorityKeyId({3, 4})); }, "self_signed", false},
      {"keyIdsInHex", [](CertSpec& s) { s.with(ext::subjectKeyId({0x0a, 0xbc})); }, "subject_key_id", "0abc"},
      {"noAuthorityKeyId", [](CertSpec&) {}, "authority_key_id", nullptr},
      {"daysLeftRoundedDown", [](CertSpec& s) { s.withValidity(at(2029, 1, 1), at(2030, 1, 15, 8, 29, 59)); },
       "days_left", -1},
      {"fractionlessRfc3339", [](CertSpec&) {}, "not_after", "2030-02-01T00:00:00Z"},
      {"ed25519KeyLengthAsTheReportPrintsIt", [](CertSpec& s) { s.withKey(fixedKey(KeyKind::Ed25519, 7)); },
       "public_key_bits", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits its own fresh base, so no extension leaks from one row into the next.
    CertSpec s = base();
    c.edit(s);
    EXPECT_EQ(rendered(s)[c.field], c.expected);
  }
}

TEST(CertificateJson, WarnDaysMarksByTheVerificationTime) {
  // NotAfter is 16 days and 15.5 hours after kNow.
  EXPECT_EQ(rendered(base(), 16)["expiring"], false);
  // The mark compares exact time, not the rounded day count: 16 days and 15.5 hours are more than
  // 16 days but less than 17. A limit of 0 leaves this certificate unmarked.
  EXPECT_EQ(rendered(base(), 17)["expiring"], true);
  EXPECT_EQ(rendered(base(), 0)["expiring"], false);
  EXPECT_EQ(rendered(base(), 17)["days_left"], 16);
}

// What a certificate may hold in its names is never the document's problem:
// invalid UTF-8 becomes U+FFFD; controls (C0, DEL, C1) and the layout
// controls are \u escapes in the bytes, and decode to themselves.
TEST(CertificateJson, TextThatIsNotPrintableStaysValidAndEscaped) {
  struct Case {
    std::string raw, decoded, escaped;
  };
  // Each broken byte gets its own U+FFFD: ff is never valid and c3 lacks its second byte, so two
  // marks appear and the "(" after them survives. Not all invisible characters are escaped: U+200D
  // and U+202F in the fifth row pass through as they are, next to the accented letter.
  const Case cases[] = {
      {"a\x1b[2Jb", "a\x1b[2Jb", "a\\u001b[2Jb"},
      {"\xe2\x80\xae" "evil\xe2\x81\xa6", "\xe2\x80\xae" "evil\xe2\x81\xa6", "\\u202eevil\\u2066"},
      {"x\x7fy\xc2\x85z", "x\x7fy\xc2\x85z", "x\\u007fy\\u0085z"},
      {"bad\xff\xc3(", "bad\xef\xbf\xbd\xef\xbf\xbd(", "bad\xef\xbf\xbd\xef\xbf\xbd("},
      {"caf\xc3\xa9 \xe2\x80\x8d\xe2\x80\xaf", "caf\xc3\xa9 \xe2\x80\x8d\xe2\x80\xaf", "caf\xc3\xa9 \xe2\x80\x8d\xe2\x80\xaf"},
      // The layout controls outside the E2 lead byte's range count too.
      {"\xd8\x9cx\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9", "\xd8\x9cx\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9",
       "\\u061cx\\u200e\\u200f\\u2028\\u2029"},
  };
  for (const Case& c : cases) {
    CertSpec s = base();
    s.subject = DistinguishedName().addMulti({{attributeOid("CN"), c.raw, StringType::UTF8, true}});
    Cert cert = selfSign(s);
    auto parsed = x509::parseCertificate(cert.der);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    const std::string text = certificateJson(*parsed, 0, kNow, 0);
    // The search runs on the raw text because a parser turns an escape and the bare character into
    // the same string; only the bytes show which one was written. The parsed value below then
    // proves that nothing was lost.
    EXPECT_NE(text.find("\"CommonName\":\"" + c.escaped + "\""), std::string::npos) << text;
    json doc = json::parse(text);
    EXPECT_EQ(doc["subject"]["CommonName"], c.decoded);
  }
}

}  // namespace
}  // namespace chainpeek::report

// One-line names from raw Name DER: RFC 4514's order and escapes, then the
// terminal gate over whatever a certificate put in its names.
#include "report/one_line_name.h"

#include <gtest/gtest.h>

#include "support/cert_factory.h"
#include "x509/certificate.h"

namespace chainpeek::report {
namespace {

using namespace chainpeek::testing;

TEST(OneLineName, Table) {
  auto multi = [](std::vector<Attribute> rdn) {
    DistinguishedName n;
    n.keepRdnOrder = true;
    return n.add("C", "DE").addMulti(std::move(rdn));
  };
  struct Row {
    const char* name;
    DistinguishedName dn;
    std::string expected;
  };
  // A hash is escaped only at the start, and of several spaces only the very first and the very
  // last. NUL becomes RFC 4514's \00, while other controls and bidi marks take the gate's \x form,
  // byte by byte. An unknown type prints its whole DER value: 0c is UTF8String, 04 the length,
  // 426f7373 "Boss". The NUL row passes a length of 3, since a plain literal would end at the NUL.
  const Row rows[] = {
      {"most specific first", DistinguishedName().add("C", "US").add("O", "Example").add("CN", "www"),
       "CN=www,O=Example,C=US"},
      {"every short name",
       DistinguishedName()
           .add("DC", "test", StringType::IA5)
           .add("ST", "Bavaria")
           .add("L", "Munich")
           .add("STREET", "Main St 1")
           .add("postalCode", "80331")
           .add("OU", "Ops")
           .add("UID", "jdoe")
           .add("serialNumber", "42", StringType::Printable)
           .add("emailAddress", "ops@example.test", StringType::IA5),
       "emailAddress=ops@example.test,serialNumber=42,UID=jdoe,OU=Ops,postalCode=80331,STREET=Main St 1,"
       "L=Munich,ST=Bavaria,DC=test"},
      {"multi-valued, in encoded order",
       multi({{"2.5.4.11", "b", StringType::UTF8}, {"2.5.4.3", "a", StringType::UTF8}}), "OU=b+CN=a,C=DE"},
      {"specials escaped anywhere", DistinguishedName::cn("a,b+c\"d\\e<f>g;h=i"),
       "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h=i"},
      {"a leading hash", DistinguishedName::cn("#1"), "CN=\\#1"},
      {"a hash inside", DistinguishedName::cn("a#1"), "CN=a#1"},
      {"leading and trailing spaces", DistinguishedName::cn("  x  "), "CN=\\  x \\ "},
      {"a lone space", DistinguishedName::cn(" "), "CN=\\ "},
      {"NUL as a hex pair", DistinguishedName::cn(std::string("a\0b", 3)), "CN=a\\00b"},
      {"non-ASCII kept", DistinguishedName().add("L", "Zürich", StringType::BMP).add("O", "Ĳssel ☃"),
       "O=Ĳssel ☃,L=Zürich"},
      {"controls and bidi escaped", DistinguishedName::cn("evil\x1b[31m\xe2\x80\xaetxt"),
       "CN=evil\\x1b[31m\\xe2\\x80\\xaetxt"},
      {"unknown type as its OID and DER", DistinguishedName().add("C", "FR").add("2.5.4.12", "Boss"),
       "2.5.4.12=#0c04426f7373,C=FR"},
      {"unknown type in a multi-valued RDN",
       multi({{"1.2.3.4", "v", StringType::Printable}, {"2.5.4.3", "x+y", StringType::UTF8}}),
       "1.2.3.4=#130176+CN=x\\+y,C=DE"},
      {"empty name", DistinguishedName(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(oneLineName(row.dn.der()), row.expected);
  }
}

TEST(OneLineName, FromACertificateAndFromBrokenBytes) {
  const Cert root = rootCA("One Line Root");
  auto parsed = x509::parseCertificate(root.der);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(oneLineName(parsed.value().rawSubject()), "CN=One Line Root");
  // The root is self-signed, so both names are the same.
  EXPECT_EQ(oneLineName(parsed.value().rawIssuer()), "CN=One Line Root");
  const Bytes name = DistinguishedName::cn("x").der();
  // Every proper prefix is tried, from no bytes up to one byte short. Each must give an empty
  // string, with no partial name.
  for (size_t cut = 0; cut < name.size(); ++cut)
    EXPECT_EQ(oneLineName(ByteView(name).first(cut)), "") << cut;
  // A complete name followed by one extra byte is refused as well: the input must be exactly one
  // Name.
  Bytes trailing = name;
  trailing.push_back(0);
  EXPECT_EQ(oneLineName(trailing), "");
}

}  // namespace
}  // namespace chainpeek::report

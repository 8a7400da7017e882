#include <gtest/gtest.h>

#include "verify/name_constraints.h"
#include "verify/name_match.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

TEST(NameConstraintMatch, DnsSubtrees) {
  struct Case {
    const char* name;
    const char* constraint;
    bool within;
  };
  const Case cases[] = {
      {"example.test", "example.test", true},   {"www.example.test", "example.test", true},
      {"wwwexample.test", "example.test", false}, {"example.test", ".example.test", false},
      {"a.example.test", ".example.test", true}, {"WWW.Example.Test", "example.TEST", true},
      {"anything.test", "", true},               {"*.example.test", "example.test", true},
      {"example.test", "www.example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsNameWithin(c.name, c.constraint), c.within) << c.name << " / " << c.constraint;
}

TEST(NameConstraintMatch, EmailAndUriSubtrees) {
  struct Case {
    const char* name;
    const char* constraint;
    int within;
  };
  const Case email[] = {
      {"user@example.test", "example.test", 1},     {"user@mail.example.test", "example.test", 0},
      {"user@mail.example.test", ".example.test", 1}, {"user@example.test", ".example.test", 0},
      {"user@EXAMPLE.test", "user@example.TEST", 1}, {"User@example.test", "user@example.test", 0},
      {"no-at-sign", "example.test", -1},
  };
  for (const auto& c : email) EXPECT_EQ(emailWithin(c.name, c.constraint), c.within) << c.name << " / " << c.constraint;
  const Case uri[] = {
      {"https://example.test/path", "example.test", 1}, {"https://www.example.test:8443/", "example.test", 0},
      {"https://www.example.test:8443/", ".example.test", 1}, {"ldap://user@Example.Test?x", "example.test", 1},
      {"https://10.0.0.1/", "example.test", -1},       {"https://[::1]/", "example.test", -1},
      {"urn:isbn:123", "example.test", -1},
  };
  for (const auto& c : uri) EXPECT_EQ(uriWithin(c.name, c.constraint), c.within) << c.name << " / " << c.constraint;
}

TEST(NameConstraintMatch, IpRanges) {
  auto net = [](const char* addr, std::vector<uint8_t> mask) { return x509::IpNet{*parseIpAddress(addr), mask}; };
  const auto v4 = net("10.0.0.0", {255, 0, 0, 0});
  EXPECT_TRUE(ipWithin(*parseIpAddress("10.200.1.1"), v4));
  EXPECT_FALSE(ipWithin(*parseIpAddress("11.0.0.1"), v4));
  std::vector<uint8_t> m64(16, 0);
  std::fill(m64.begin(), m64.begin() + 8, 0xff);
  EXPECT_TRUE(ipWithin(*parseIpAddress("2001:db8::5"), net("2001:db8::", m64)));
  EXPECT_FALSE(ipWithin(*parseIpAddress("2001:db9::5"), net("2001:db8::", m64)));
  EXPECT_FALSE(ipWithin(*parseIpAddress("2001:db8::5"), v4));
  EXPECT_FALSE(ipWithin(*parseIpAddress("10.0.0.1"), net("2001:db8::", m64)));
}

// The name test takes an IPv4 address and its IPv4-mapped IPv6 form as the
// same address, so a range must catch it in either form.
TEST(NameConstraintMatch, IpRangesSeeBothFormsOfAnIpv4Address) {
  auto net = [](const char* addr, std::vector<uint8_t> mask) { return x509::IpNet{*parseIpAddress(addr), mask}; };
  const auto v4 = net("10.0.0.0", {255, 0, 0, 0});
  std::vector<uint8_t> m104(16, 0xff);
  m104[13] = m104[14] = m104[15] = 0;
  const auto mapped = net("::ffff:10.0.0.0", m104);
  EXPECT_TRUE(ipWithin(*parseIpAddress("::ffff:10.0.0.1"), v4));
  EXPECT_FALSE(ipWithin(*parseIpAddress("::ffff:11.0.0.1"), v4));
  EXPECT_TRUE(ipWithin(*parseIpAddress("10.0.0.1"), mapped));
  EXPECT_FALSE(ipWithin(*parseIpAddress("11.0.0.1"), mapped));
  // An IPv6 address that is not a mapped one stays outside IPv4 ranges.
  EXPECT_FALSE(ipWithin(*parseIpAddress("::a00:1"), v4));
  EXPECT_FALSE(ipWithin(*parseIpAddress("64:ff9b::a00:1"), v4));
}

// A CA carrying nc, and the chain below it: one leaf with these SANs.
Status checkLeaf(const NameConstraintsSpec& nc, const AltNames& names, long limit = kMaxConstraintComparisons) {
  CertSpec ca;
  ca.withCN("Constrained CA").with(ext::basicConstraints(true)).with(ext::nameConstraints(nc));
  CertHandle caCert = handleOf(selfSign(ca));
  CertSpec leaf;
  leaf.withCN("leaf").with(ext::subjectAltName(names));
  return checkNameConstraints(caCert->cert(), {handleOf(selfSign(leaf))}, limit);
}

TEST(NameConstraints, ReportsTheFirstViolationExcludedFirst) {
  const std::string prefix = "x509: a root or intermediate certificate is not authorized to sign for this name: ";
  NameConstraintsSpec nc;
  nc.permittedDns = {"example.test"};
  nc.excludedDns = {"bad.example.test"};
  nc.permittedEmails = {"example.test"};
  nc.excludedIps = {"192.168.0.0/16", "fd00::/8"};
  nc.permittedUris = {".example.test"};
  struct Case {
    const char* name;
    AltNames names;
    std::string expected;  // empty: passes
  };
  auto names = [](std::vector<std::string> d, std::vector<std::string> e, std::vector<std::string> i,
                  std::vector<std::string> u) {
    AltNames n;
    n.dns = d, n.emails = e, n.ips = i, n.uris = u;
    return n;
  };
  const Case cases[] = {
      {"all inside", names({"www.example.test"}, {"a@example.test"}, {"10.0.0.1"}, {"https://x.example.test/"}), ""},
      // Inside a permitted subtree too, but the exclusion is tested first.
      {"excluded beats permitted", names({"x.bad.example.test"}, {}, {}, {}),
       prefix + "DNS name \"x.bad.example.test\" is excluded by constraint \"bad.example.test\""},
      {"not permitted", names({"www.example.test", "other.test"}, {}, {}, {}),
       prefix + "DNS name \"other.test\" is not permitted by any constraint"},
      {"email outside", names({}, {"a@sub.example.test"}, {}, {}),
       prefix + "email address \"a@sub.example.test\" is not permitted by any constraint"},
      {"IPv6 excluded", names({}, {}, {"fd12::1"}, {}),
       prefix + "IP address \"fd12::1\" is excluded by constraint \"fd00::/8\""},
      {"URI host outside", names({}, {}, {}, {"https://example.test/"}),
       prefix + "URI \"https://example.test/\" is not permitted by any constraint"},
      {"URI without a host", names({}, {}, {}, {"https://10.0.0.1/"}),
       prefix + "cannot parse URI \"https://10.0.0.1/\""},
      {"forms without subtrees are free", names({}, {}, {"8.8.8.8"}, {}), ""},
  };
  for (const auto& c : cases) {
    Status s = checkLeaf(nc, c.names);
    EXPECT_EQ(s.ok() ? "" : s.error().text, c.expected) << c.name;
  }
}

TEST(NameConstraints, MappedAddressesAndAbsoluteNamesDoNotSlipPast) {
  const std::string prefix = "x509: a root or intermediate certificate is not authorized to sign for this name: ";
  NameConstraintsSpec nc;
  nc.excludedDns = {"evil.example.com"};
  nc.excludedIps = {"10.0.0.0/8", "::ffff:192.168.0.0/112"};
  struct Case {
    const char* name;
    AltNames names;
    std::string expected;  // empty: passes
  };
  auto dns = [](std::string n) { AltNames a; a.dns = {std::move(n)}; return a; };
  auto ip = [](std::string n) { AltNames a; a.ips = {std::move(n)}; return a; };
  const Case cases[] = {
      {"absolute name", dns("evil.example.com."), prefix + "cannot parse DNS name \"evil.example.com.\""},
      {"empty label inside", dns("evil..example.com"), prefix + "cannot parse DNS name \"evil..example.com\""},
      {"empty first label", dns(".evil.example.com"), prefix + "cannot parse DNS name \".evil.example.com\""},
      {"empty name", dns(""), prefix + "cannot parse DNS name \"\""},
      {"a lone dot", dns("."), prefix + "cannot parse DNS name \".\""},
      {"a relative name outside", dns("good.example.com"), ""},
      {"mapped form of an excluded IPv4 address", ip("::ffff:10.0.0.1"),
       prefix + "IP address \"::ffff:10.0.0.1\" is excluded by constraint \"10.0.0.0/8\""},
      {"IPv4 form of an excluded mapped range", ip("192.168.3.4"),
       prefix + "IP address \"192.168.3.4\" is excluded by constraint \"::ffff:192.168.0.0/112\""},
      {"an address outside both", ip("::ffff:11.0.0.1"), ""},
  };
  for (const auto& c : cases) {
    Status s = checkLeaf(nc, c.names);
    EXPECT_EQ(s.ok() ? "" : s.error().text, c.expected) << c.name;
  }
  // Under permitted subtrees alone an absolute name fails as well, instead of
  // being compared (and failing only by luck of the suffix).
  NameConstraintsSpec permitted;
  permitted.permittedDns = {"example.com"};
  EXPECT_EQ(checkLeaf(permitted, dns("www.example.com.")).error().text,
            prefix + "cannot parse DNS name \"www.example.com.\"");
  EXPECT_TRUE(checkLeaf(permitted, dns("www.example.com")).ok());
}

// A subject alternative name extension with its entries in the given order.
Extension orderedSans(std::vector<std::pair<uint8_t, Bytes>> entries) {
  Bytes body;
  for (const auto& [tag, value] : entries) {
    Bytes t = der::tlv(tag, value);
    body.insert(body.end(), t.begin(), t.end());
  }
  return ext::raw("2.5.29.17", der::tlv(0x30, body));
}
Bytes textOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Status checkLeafExtension(const NameConstraintsSpec& nc, Extension sans, long limit = kMaxConstraintComparisons) {
  CertSpec ca;
  ca.withCN("Constrained CA").with(ext::basicConstraints(true)).with(ext::nameConstraints(nc));
  CertHandle caCert = handleOf(selfSign(ca));
  CertSpec leaf;
  leaf.withCN("leaf").with(std::move(sans));
  return checkNameConstraints(caCert->cert(), {handleOf(selfSign(leaf))}, limit);
}

TEST(NameConstraints, NamesAreTestedInTheirEncodedOrder) {
  const std::string prefix = "x509: a root or intermediate certificate is not authorized to sign for this name: ";
  NameConstraintsSpec nc;
  nc.permittedDns = {"example.test"};
  nc.excludedIps = {"192.168.0.0/16"};
  nc.permittedUris = {"example.test"};
  nc.excludedEmails = {"bad.test"};
  const Bytes ip = {192, 168, 1, 1};
  // The IP address comes first, so its violation is the one reported.
  EXPECT_EQ(checkLeafExtension(nc, orderedSans({{0x87, ip}, {0x82, textOf("other.test")}})).error().text,
            prefix + "IP address \"192.168.1.1\" is excluded by constraint \"192.168.0.0/16\"");
  EXPECT_EQ(checkLeafExtension(nc, orderedSans({{0x82, textOf("other.test")}, {0x87, ip}})).error().text,
            prefix + "DNS name \"other.test\" is not permitted by any constraint");
  EXPECT_EQ(checkLeafExtension(nc, orderedSans({{0x86, textOf("https://x.test/")}, {0x81, textOf("a@bad.test")}}))
                .error()
                .text,
            prefix + "URI \"https://x.test/\" is not permitted by any constraint");
  EXPECT_EQ(checkLeafExtension(nc, orderedSans({{0x81, textOf("a@bad.test")}, {0x86, textOf("https://x.test/")}}))
                .error()
                .text,
            prefix + "email address \"a@bad.test\" is excluded by constraint \"bad.test\"");

  // The count grows in the same order: the IP address (one comparison)
  // fits a limit of 1 and is found excluded; the DNS name first would
  // have passed the limit with its own comparison first.
  NameConstraintsSpec counted;
  counted.excludedIps = {"192.168.0.0/16"};
  counted.excludedDns = {"x.test", "y.test"};
  EXPECT_EQ(checkLeafExtension(counted, orderedSans({{0x87, ip}, {0x82, textOf("a.test")}}), 1).error().text,
            prefix + "IP address \"192.168.1.1\" is excluded by constraint \"192.168.0.0/16\"");
  EXPECT_EQ(checkLeafExtension(counted, orderedSans({{0x82, textOf("a.test")}, {0x87, ip}}), 1).error().text,
            "x509: unknown error");
}

TEST(NameConstraints, CountsExcludedThenPermittedPerName) {
  NameConstraintsSpec nc;
  nc.excludedDns = {"x1.test", "x2.test", "x3.test"};
  nc.permittedDns = {"example.test", "b.test"};
  AltNames two;
  two.dns = {"a.example.test", "b.example.test"};
  // Two names x (3 excluded + 2 permitted) = 10 comparisons.
  EXPECT_TRUE(checkLeaf(nc, two, 10).ok());
  Status over = checkLeaf(nc, two, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "x509: unknown error");
  // The limit is checked once the excluded count is added, before any
  // test: with 5 the second name stops there; with 8 its exclusion is found.
  AltNames badSecond;
  badSecond.dns = {"a.example.test", "x1.test"};
  EXPECT_EQ(checkLeaf(nc, badSecond, 5).error().text, "x509: unknown error");
  EXPECT_NE(checkLeaf(nc, badSecond, 8).error().text, "x509: unknown error");
}

}  // namespace
}  // namespace chainpeek::verify::test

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
  // An IPv4 name is not inside an IPv6 range, even the mapped one.
  EXPECT_FALSE(ipWithin(*parseIpAddress("10.0.0.1"), net("::ffff:10.0.0.0", std::vector<uint8_t>(16, 0))));
  std::vector<uint8_t> m64(16, 0);
  std::fill(m64.begin(), m64.begin() + 8, 0xff);
  EXPECT_TRUE(ipWithin(*parseIpAddress("2001:db8::5"), net("2001:db8::", m64)));
  EXPECT_FALSE(ipWithin(*parseIpAddress("2001:db9::5"), net("2001:db8::", m64)));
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

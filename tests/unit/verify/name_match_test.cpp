/*
 * Checks how a host name or address is matched against a certificate, and how IP address text is
 * parsed and printed. The matching tests build a self-signed certificate from a list of names,
 * hand it with a host to verifyHostname, and reduce the result to "ok" or the error text. The
 * address tests call parseIpAddress and formatIpAddress directly. Each test is a table run in a
 * loop, and the failing row is identified by text streamed into the assertion.
 */
#include <gtest/gtest.h>

#include "verify/name_match.h"
#include "verify_fixtures.h"

namespace chainpeek::verify::test {
namespace {

using namespace chainpeek::testing;

x509::Certificate certWith(const std::string& cn, const AltNames& names, bool withSan = true) {
  CertSpec spec;
  spec.withCN(cn);
  // With withSan false the extension is absent rather than empty, and names is ignored. The legacy
  // Common Name cases depend on that absence.
  if (withSan) spec.with(ext::subjectAltName(names));
  return handleOf(selfSign(spec))->cert();
}

AltNames dns(std::vector<std::string> d) {
  AltNames n;
  n.dns = std::move(d);
  return n;
}
AltNames ips(std::vector<std::string> i) {
  AltNames n;
  n.ips = std::move(i);
  return n;
}

// Folds success and failure into one string, so a table can compare a whole message or just test
// for "ok". The error is read only when the status is not ok.
std::string check(const x509::Certificate& c, const std::string& host) {
  Status s = verifyHostname(c, host);
  return s.ok() ? "ok" : s.error().text;
}

TEST(HostnameMatch, DnsNamesAndWildcards) {
  struct Case {
    std::vector<std::string> sans;
    std::string host;
    bool matches;
  };
  // A wildcard stands for exactly one leading label: "*.b.c" accepts a.b.c, but neither b.c nor
  // x.a.b.c. One trailing dot on the host is ignored, two are not.
  const Case cases[] = {
      {{"www.example.test"}, "www.example.test", true},
      {{"www.example.test"}, "WWW.Example.TEST", true},
      {{"www.example.test"}, "www.example.test.", true},
      {{"WWW.EXAMPLE.TEST"}, "www.example.test", true},
      {{"www.example.test"}, "www.example.test..", false},
      {{"*.b.c"}, "a.b.c", true},
      {{"*.b.c"}, "b.c", false},
      {{"*.b.c"}, "x.a.b.c", false},
      {{"*.b.c"}, "*.b.c", true},  // not a valid host: compared as text
      {{"a*.b.c"}, "ab.b.c", false},
      {{"a*.b.c"}, "a*.b.c", true},  // invalid pattern: exact text only
      {{"b.*.c"}, "b.x.c", false},
      {{"under_score.test"}, "under_score.test", true},
      {{"-bad.test"}, "-bad.test", true},  // both invalid: equal ignoring case
      {{"-bad.test"}, "-BAD.test", true},
      {{"."}, ".", false},
      {{"other.test", "www.example.test"}, "www.example.test", true},
      {{"www.example.test."}, "www.example.test", false},  // a pattern keeps its dot
  };
  for (const auto& c : cases) {
    // The Common Name is "cn", which equals none of the hosts, so a match can come only from the
    // listed names. The message takes the first name, so a row needs at least one.
    EXPECT_EQ(check(certWith("cn", dns(c.sans)), c.host) == "ok", c.matches)
        << c.host << " vs " << c.sans.front();
  }
}

TEST(HostnameMatch, AddressesMatchOnlyIpEntries) {
  struct Case {
    std::vector<std::string> ipSans;
    std::string host;
    bool matches;
  };
  // Addresses compare by value, not by spelling: "0:0:0:0:0:0:0:1" matches an entry written "::1",
  // and brackets around the host are dropped first.
  const Case cases[] = {
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "[127.0.0.1]", true},
      {{"::1"}, "::1", true},
      {{"::1"}, "[::1]", true},
      {{"::1"}, "0:0:0:0:0:0:0:1", true},
      {{"::ffff:10.0.0.1"}, "10.0.0.1", true},  // IPv4 equals its mapped form
      {{"10.0.0.1"}, "::ffff:10.0.0.1", true},
      {{"10.0.0.1"}, "10.0.0.2", false},
      {{"2001:db8::1"}, "2001:DB8:0::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(certWith("cn", ips(c.ipSans)), c.host) == "ok", c.matches) << c.host;
  }
  // An address never matches a DNS entry holding the same text.
  EXPECT_NE(check(certWith("cn", dns({"127.0.0.1"})), "127.0.0.1"), "ok");
}

TEST(HostnameMatch, ErrorsExplainTheMismatch) {
  AltNames mixed;
  mixed.dns = {"a.test", "b.test"};
  // The second address is written uncompressed on purpose: the expected message shows
  // 2001:db8::1:0:0:1, so it must come from the formatter and not from this text.
  mixed.ips = {"10.0.0.1", "2001:db8:0:0:1:0:0:1", "::ffff:192.0.2.1"};
  struct Case {
    const char* name;
    x509::Certificate cert;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"legacy CN", certWith("legacy.test", {}, false), "LEGACY.test.",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"legacy CN as address", certWith("127.0.0.1", {}, false), "[127.0.0.1]",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"CN ignored once a SAN exists", certWith("legacy.test", dns({"other.test"})), "legacy.test",
       "x509: certificate is valid for other.test, not legacy.test"},
      {"no IP SANs, brackets dropped", certWith("cn", dns({"a.test"})), "[::1]",
       "x509: cannot validate certificate for ::1 because it doesn't contain any IP SANs"},
      {"no SAN at all, address", certWith("cn", {}, false), "10.0.0.1",
       "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP SANs"},
      {"no DNS names", certWith("cn", ips({"10.0.0.1"})), "Host.Test",
       "x509: certificate is not valid for any names, but wanted to match Host.Test"},
      {"DNS list", certWith("cn", mixed), "c.test", "x509: certificate is valid for a.test, b.test, not c.test"},
      {"address list in canonical form", certWith("cn", mixed), "10.9.9.9",
       "x509: certificate is valid for 10.0.0.1, 2001:db8::1:0:0:1, ::ffff:192.0.2.1, not 10.9.9.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.cert, c.host), c.expected) << c.name;
}

TEST(IpAddressText, ParsesStrictForms) {
  struct Case {
    const char* text;
    bool valid;
  };
  // "1:2:3:4:5:6:7::8" fails because eight groups leave nothing for the "::" to stand for. Leading
  // zeros in IPv4, trailing spaces, zone suffixes and groups of five digits are refused as well.
  const Case cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"256.0.0.1", false},  {"01.2.3.4", false},
      {"1.2.3", false},       {"1.2.3.4.5", false},      {"1.2.3.4 ", false},   {"::", true},
      {"::1", true},          {"1::", true},             {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7::8", false}, {"1::2::3", false},
      {"::ffff:1.2.3.4", true}, {"fe80::1%eth0", false}, {"12345::", false}, {":1::", false},
      {"1:", false},          {"", false},               {"example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpAddress(c.text).has_value(), c.valid) << c.text;
}

TEST(IpAddressText, FormatsRfc5952) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last two rows hold the same IPv4 address yet print differently, so the parsed value must
  // keep whether the mapped form was written, even though host matching treats both as equal.
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},  // longest run wins
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto parsed = parseIpAddress(c.in);
    // Guards the dereference below. A failure here leaves the whole test, so later rows are not
    // run.
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(formatIpAddress(*parsed), c.out) << c.in;
  }
}

}  // namespace
}  // namespace chainpeek::verify::test

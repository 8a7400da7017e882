#include <gtest/gtest.h>

#include <array>
#include <random>
#include <type_traits>

#include "base/text.h"
#include "verify/errors.h"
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


// The rule as first written: every name compared with every subtree of its
// form, one by one. checkNameConstraints finds the same first subtree by
// looking names up instead; this is what it must agree with.
namespace reference {

bool parsableDnsName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

std::string formatPrefix(const x509::IpNet& net) {  // contiguous masks only
  int ones = 0;
  for (uint8_t b : net.mask)
    for (int bit = 7; bit >= 0; --bit) ones += (b >> bit) & 1;
  return formatIpAddress(net.address) + "/" + std::to_string(ones);
}

Status check(const x509::Certificate& constrained, const std::vector<CertHandle>& below, long limit) {
  const x509::NameConstraints& nc = constrained.nameConstraints;
  long count = 0;
  // within(excluded, i): 1 inside, 0 outside, -1 the name cannot be parsed.
  auto one = [&](const std::string& form, const std::string& name, size_t excludedCount, size_t permittedCount,
                 auto within, auto describe) -> Status {
    const std::string prefix = form + " " + quote(name);
    count += static_cast<long>(excludedCount);
    if (count > limit) return errors::tooManyConstraintComparisons();
    for (size_t i = 0; i < excludedCount; ++i) {
      int r = within(true, i);
      if (r < 0) return errors::nameConstraintViolation("cannot parse " + prefix);
      if (r > 0) return errors::nameConstraintViolation(prefix + " is excluded by constraint " + quote(describe(i)));
    }
    count += static_cast<long>(permittedCount);
    if (count > limit) return errors::tooManyConstraintComparisons();
    if (permittedCount == 0) return Status::success();
    for (size_t i = 0; i < permittedCount; ++i) {
      int r = within(false, i);
      if (r < 0) return errors::nameConstraintViolation("cannot parse " + prefix);
      if (r > 0) return Status::success();
    }
    return errors::nameConstraintViolation(prefix + " is not permitted by any constraint");
  };
  auto pick = [](bool excluded, const auto& ex, const auto& pe, size_t i) -> const auto& {
    return excluded ? ex[i] : pe[i];
  };
  for (const CertHandle& h : below) {
    const x509::Certificate& c = h->cert();
    if (!c.hasSubjectAltName) continue;
    for (const x509::AltNameRef& ref : c.altNameOrder) {
      Status s = Status::success();
      switch (ref.form) {
        case x509::AltNameRef::Form::Dns: {
          const std::string& n = c.dnsNames[ref.index];
          s = one("DNS name", n, nc.excludedDnsDomains.size(), nc.permittedDnsDomains.size(),
                  [&](bool ex, size_t i) {
                    if (!parsableDnsName(n)) return -1;
                    return dnsNameWithin(n, pick(ex, nc.excludedDnsDomains, nc.permittedDnsDomains, i)) ? 1 : 0;
                  },
                  [&](size_t i) { return nc.excludedDnsDomains[i]; });
          break;
        }
        case x509::AltNameRef::Form::Email: {
          const std::string& n = c.emailAddresses[ref.index];
          s = one("email address", n, nc.excludedEmailAddresses.size(), nc.permittedEmailAddresses.size(),
                  [&](bool ex, size_t i) {
                    return emailWithin(n, pick(ex, nc.excludedEmailAddresses, nc.permittedEmailAddresses, i));
                  },
                  [&](size_t i) { return nc.excludedEmailAddresses[i]; });
          break;
        }
        case x509::AltNameRef::Form::Ip: {
          const Bytes& a = c.ipAddresses[ref.index];
          s = one("IP address", formatIpAddress(a), nc.excludedIpRanges.size(), nc.permittedIpRanges.size(),
                  [&](bool ex, size_t i) {
                    return ipWithin(a, pick(ex, nc.excludedIpRanges, nc.permittedIpRanges, i)) ? 1 : 0;
                  },
                  [&](size_t i) { return formatPrefix(nc.excludedIpRanges[i]); });
          break;
        }
        case x509::AltNameRef::Form::Uri: {
          const std::string& n = c.uris[ref.index];
          s = one("URI", n, nc.excludedUriDomains.size(), nc.permittedUriDomains.size(),
                  [&](bool ex, size_t i) {
                    return uriWithin(n, pick(ex, nc.excludedUriDomains, nc.permittedUriDomains, i));
                  },
                  [&](size_t i) { return nc.excludedUriDomains[i]; });
          break;
        }
      }
      if (!s) return s;
    }
  }
  return Status::success();
}

}  // namespace reference

// Names and subtrees drawn from a few labels, so that they often share
// suffixes, differ only in case, repeat one another, or carry leading,
// trailing or doubled dots.
//
// With long names, most names and subtrees are instead cut, anywhere, from
// a few stems of hundreds of labels, and may have a few labels put before
// them: lookups then run deep into long shared suffixes, and a name holds
// far more dots than an index may afford to look up one by one.
class RandomNames {
 public:
  explicit RandomNames(uint32_t seed, bool longNames = false) : rng_(seed) {
    if (longNames)
      for (int i = 0; i < 3; ++i) stems_.push_back(stem());
  }

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string domain() {
    if (!stems_.empty() && chance(70)) return fromStem();
    static const char* const kLabels[] = {"a", "A", "b", "ab", "aB", "c", "", "*", "x-1", "b.a"};
    std::string out;
    if (chance(10)) out += '.';
    size_t labels = below(4);  // 0 to 3
    for (size_t i = 0; i < labels; ++i) {
      if (i) out += '.';
      out += kLabels[below(std::size(kLabels))];
    }
    if (chance(8)) out += '.';
    return out;
  }
  std::string mailbox() {
    static const char* const kLocals[] = {"u", "U", "v", "u@a", ""};
    if (chance(10)) return domain();  // no "@": cannot be parsed, or a host subtree
    return std::string(kLocals[below(std::size(kLocals))]) + "@" + domain();
  }
  std::string uri() {
    static const char* const kForms[] = {"https://%/", "ldap://user@%:389/x", "https://%", "urn:%", "http://[::1]/"};
    std::string form = kForms[below(std::size(kForms))];
    size_t at = form.find('%');
    return at == std::string::npos ? form : form.replace(at, 1, domain());
  }
  Bytes address() {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t kOther[12] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Bytes a = {10, static_cast<uint8_t>(below(2)), 0, static_cast<uint8_t>(below(3))};
    if (chance(30)) a.insert(a.begin(), kMapped, kMapped + 12);
    else if (chance(10)) a.insert(a.begin(), kOther, kOther + 12);  // IPv6, not a mapped one
    return a;
  }
  x509::IpNet range() {
    Bytes a = address();
    size_t ones = below(a.size() * 8 + 1);
    Bytes mask(a.size(), 0);
    for (size_t i = 0; i < ones; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (size_t i = 0; i < a.size(); ++i) a[i] &= mask[i];
    return {a, mask};
  }

  template <class Make>
  std::vector<std::invoke_result_t<Make>> some(size_t most, Make make) {
    std::vector<std::invoke_result_t<Make>> out(below(most + 1));
    for (auto& x : out) x = make();
    return out;
  }

 private:
  std::string stem() {
    static const char* const kLabels[] = {"a", "A", "b", "ab", "aB", "c", "x-1"};
    std::string out;
    for (size_t i = 50 + below(550); i > 0; --i) {
      if (!out.empty()) out += '.';
      out += kLabels[below(std::size(kLabels))];
    }
    return out;
  }

  std::string fromStem() {
    const std::string& s = stems_[below(stems_.size())];
    std::string out = s.substr(below(s.size() + 1));
    for (size_t i = below(3); i > 0; --i) out = (chance(50) ? "a." : "B.") + out;
    if (!out.empty() && chance(20)) {
      char& c = out[below(out.size())];
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') c ^= 0x20;  // the other case
    }
    return out;
  }

  std::mt19937 rng_;
  std::vector<std::string> stems_;
};

// Random constraints and names, checked by the index and by the reference;
// the count of each kind of verdict, in the order passed, excluded, not
// permitted or unparsable, over the limit.
std::array<size_t, 4> agreeOverRounds(RandomNames& r, int rounds) {
  std::array<size_t, 4> verdicts{};
  for (int round = 0; round < rounds; ++round) {
    x509::Certificate ca;
    x509::NameConstraints& nc = ca.nameConstraints;
    nc.excludedDnsDomains = r.some(4, [&] { return r.domain(); });
    nc.permittedDnsDomains = r.some(4, [&] { return r.domain(); });
    nc.excludedEmailAddresses = r.some(3, [&] { return r.mailbox(); });
    nc.permittedEmailAddresses = r.some(3, [&] { return r.mailbox(); });
    nc.excludedUriDomains = r.some(3, [&] { return r.domain(); });
    nc.permittedUriDomains = r.some(3, [&] { return r.domain(); });
    nc.excludedIpRanges = r.some(2, [&] { return r.range(); });
    nc.permittedIpRanges = r.some(2, [&] { return r.range(); });

    std::vector<CertHandle> below;
    long comparisons = 0;  // if every name were tested
    for (size_t k = 1 + r.below(3); k > 0; --k) {
      x509::Certificate c;
      c.hasSubjectAltName = !r.chance(10);
      for (size_t n = r.below(5); n > 0; --n) {
        auto form = static_cast<x509::AltNameRef::Form>(r.below(4));
        uint32_t index = 0;
        switch (form) {
          case x509::AltNameRef::Form::Dns:
            index = static_cast<uint32_t>(c.dnsNames.size());
            c.dnsNames.push_back(r.domain());
            comparisons += static_cast<long>(nc.excludedDnsDomains.size() + nc.permittedDnsDomains.size());
            break;
          case x509::AltNameRef::Form::Email:
            index = static_cast<uint32_t>(c.emailAddresses.size());
            c.emailAddresses.push_back(r.mailbox());
            comparisons += static_cast<long>(nc.excludedEmailAddresses.size() + nc.permittedEmailAddresses.size());
            break;
          case x509::AltNameRef::Form::Ip:
            index = static_cast<uint32_t>(c.ipAddresses.size());
            c.ipAddresses.push_back(r.address());
            comparisons += static_cast<long>(nc.excludedIpRanges.size() + nc.permittedIpRanges.size());
            break;
          case x509::AltNameRef::Form::Uri:
            index = static_cast<uint32_t>(c.uris.size());
            c.uris.push_back(r.uri());
            comparisons += static_cast<long>(nc.excludedUriDomains.size() + nc.permittedUriDomains.size());
            break;
        }
        c.altNameOrder.push_back({form, index});
      }
      below.push_back(makeCertHandle(std::move(c)));
    }
    // Limits around the count of a full pass, where it strikes at the last
    // name or just misses it, and anywhere below.
    const long limits[] = {kMaxConstraintComparisons, comparisons, comparisons - 1,
                           static_cast<long>(r.below(static_cast<size_t>(comparisons) + 1))};
    for (long limit : limits) {
      Status expected = reference::check(ca, below, limit);
      Status got = checkNameConstraints(ca, below, limit);
      if ((got.ok() ? "" : got.error().text) != (expected.ok() ? "" : expected.error().text)) {
        ADD_FAILURE() << "round " << round << ", limit " << limit << "\n   got: " << (got.ok() ? "" : got.error().text)
                      << "\n  want: " << (expected.ok() ? "" : expected.error().text);
        return verdicts;
      }
      const std::string& text = expected.ok() ? "" : expected.error().text;
      ++verdicts[expected.ok()                                        ? 0
                 : text.find("excluded by") != std::string::npos      ? 1
                 : text == errors::tooManyConstraintComparisons().text ? 3
                                                                       : 2];
    }
  }
  return verdicts;
}

TEST(NameConstraints, AgreeWithComparingEverySubtree) {
  RandomNames r(20261216);
  // The draw must reach every kind of verdict, or it tests little.
  for (size_t v : agreeOverRounds(r, 4000)) EXPECT_GT(v, 100u);
}

TEST(NameConstraints, AgreeWithComparingEverySubtreeOnLongNames) {
  RandomNames r(20261217, true);
  for (size_t v : agreeOverRounds(r, 600)) EXPECT_GT(v, 20u);
}

}  // namespace
}  // namespace chainpeek::verify::test

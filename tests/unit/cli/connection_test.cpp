#include <gtest/gtest.h>

#include "cli/server_name.h"

namespace chainpeek::cli {
namespace {

TEST(ServerName, FromTargetAddress) {
  struct Case {
    const char* hostname;
    const char* serverName;  // "" means no indication
  };
  const Case cases[] = {
      {"example.test:443", "example.test"},
      {"example.test.:443", "example.test"},
      {"example.test...:443", "example.test"},
      {"...:443", ""},
      {"127.0.0.1:443", ""},
      {"[::1]:443", ""},
      {"[fe80::1%eth0]:443", ""},
      {"[::ffff:10.0.0.1]:8443", ""},
      {"::1:443", ""},                // the host part "::1" is a literal
      // Brackets and a zone are set aside only to recognise a literal; a
      // name is sent as written.
      {"[example.test]:443", "[example.test]"},
      {"[localhost.]:443", "[localhost.]"},
      {"[[x]]:1", "[[x]]"},
      {"name%zone:443", "name%zone"},
      {"name.%zone.:443", "name.%zone"},
      {"%zone:443", "%zone"},
      {"a%b%c:443", "a%b%c"},
      {"[127.0.0.1]:443", ""},
      {"127.0.0.1%x:443", ""},        // the zone is cut before the test
      {"1.2.3:443", "1.2.3"},         // not a complete IPv4 literal
      {"01.2.3.4:443", "01.2.3.4"},   // leading zeros make no literal
      {"host-without-port", "host-without-port"},  // no ':' at all: the whole text
      {"EXAMPLE.test:-1", "EXAMPLE.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverNameFor(c.hostname), c.serverName) << c.hostname;
}

// A name given on its own has no port: every colon belongs to the name.
// Its trailing dots go before the address test, so "127.0.0.1." is none.
TEST(ServerName, GivenOnItsOwn) {
  struct Case {
    const char* host;
    const char* serverName;
    const char* xmppDomain;
  };
  const Case cases[] = {
      {"example.test", "example.test", "example.test"},
      {"example.test..", "example.test", "example.test"},
      {"::1", "", "::1"},
      {"[::1]", "", "::1"},
      {"[::1].", "", "::1"},
      {"fe80::1%eth0", "", "fe80::1%eth0"},
      {"192.0.2.1", "", "192.0.2.1"},
      {"127.0.0.1.", "", "127.0.0.1"},
      {"name:8443", "name:8443", "name:8443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverNameGiven(c.host), c.serverName) << c.host;
    EXPECT_EQ(xmppDomain(c.host), c.xmppDomain) << c.host;
  }
}

// -servername takes an address literal or a host name by the verifier's
// label rule; the first reason that applies is the one given.
TEST(ServerName, AcceptedValues) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},  // not given
      {"a-b_c.Example.test.", ""},
      {"127.0.0.1.", ""},
      {"[fe80::1%eth0]", ""},
      {"xn--bcher-kva.example", ""},
      {label63 + ".test", ""},
      {name253, ""},
      {name253 + "..", ""},  // the dots go first
      {".", "not a host name"},
      {"a..b", "not a host name"},
      {"-a.test", "not a host name"},
      {"a b.test", "not a host name"},
      {"name:8443", "not a host name"},
      {"*.example.test", "not a host name"},
      {"a" + label63 + ".test", "a label is longer than 63 bytes"},
      {name253 + "b", "longer than 253 bytes"},
      {"b\xc3\xbc" "cher.example", "not ASCII; give its A-label (xn--\xe2\x80\xa6) form"},
      // Several apply: the earliest in that order.
      {"b\xc3\xbc" "cher.a b", "not a host name"},
      {std::string(70000, 'a'), "a label is longer than 63 bytes"},
      {std::string(300, '\xe9'), "a label is longer than 63 bytes"},
      {name253 + "\xc3\xbc", "longer than 253 bytes"},
  };
  for (const auto& [value, reason] : cases) {
    const Status s = acceptServerName(value);
    EXPECT_EQ(s.ok() ? "" : s.error().text, reason) << value.substr(0, 80);
  }
}

}  // namespace
}  // namespace chainpeek::cli

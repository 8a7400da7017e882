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
TEST(ServerName, GivenOnItsOwn) {
  struct Case {
    const char* host;
    const char* serverName;
  };
  const Case cases[] = {
      {"example.test", "example.test"},
      {"example.test..", "example.test"},
      {"::1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"192.0.2.1", ""},
      {"name:8443", "name:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverNameFromHost(c.host), c.serverName) << c.host;
}

}  // namespace
}  // namespace chainpeek::cli

// The shared run of the STARTTLS rows against an OpenSSL server that first
// plays the protocol's plain exchange: what is printed, and what reaches the
// server over TLS before the close.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "starttls/protocols.h"
#include "support/cert_factory.h"
#include "support/tls_server.h"

namespace chainpeek::starttls {
namespace {

using chainpeek::testing::TlsServer;
using chainpeek::testing::TlsServerOptions;

struct Step {
  bool serverSends;
  std::string text;  // sent, or what the client must send
};

// Plays the steps on the plain socket; false when the client's bytes differ.
bool play(int fd, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.serverSends) {
      if (::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.text.size()))
        return false;
      continue;
    }
    std::string got(step.text.size(), '\0');
    for (size_t have = 0; have < got.size();) {
      const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    if (got != step.text) return false;
  }
  return true;
}

TEST(RunExchange, HandshakeAfterTheExchangeThenTheQuitOverTls) {
  const std::string stream =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>";
  const struct {
    const char* protocol;
    const char* display;
    std::vector<Step> steps;
    std::string quit;
  } cases[] = {
      {"smtp", "SMTP",
       {{true, "220 mx ESMTP\r\n"}, {false, "EHLO [127.0.0.1]\r\n"}, {true, "250-mx\r\n250 STARTTLS\r\n"},
        {false, "STARTTLS\r\n"}, {true, "220 go\r\n"}},
       "QUIT\r\n"},
      {"imap", "IMAP",
       {{true, "* OK hi\r\n"}, {false, "a001 CAPABILITY\r\n"}, {true, "* CAPABILITY IMAP4rev1 STARTTLS\r\na001 OK\r\n"},
        {false, "a002 STARTTLS\r\n"}, {true, "a002 OK go\r\n"}},
       "a003 LOGOUT\r\n"},
      {"pop3", "POP3", {{true, "+OK\r\n"}, {false, "STLS\r\n"}, {true, "+OK go\r\n"}}, "QUIT\r\n"},
      {"ftp", "FTP", {{true, "220 hi\r\n"}, {false, "AUTH TLS\r\n"}, {true, "234 go\r\n"}}, "QUIT\r\n"},
      {"xmpp", "XMPP",
       {{false, xmppStreamHeader("localhost")}, {true, stream},
        {false, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
        {true, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}},
       "</stream:stream>"},
      // Before a startup message the server takes no Terminate: close_notify alone.
      {"postgres", "PostgreSQL", {{false, std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8)}, {true, "S"}}, ""},
  };
  const auto chain = testing::chainOf(2, "localhost");
  for (const auto& c : cases) {
    TlsServerOptions options;
    options.useChain(chain);
    options.beforeHandshake = [&](int fd) { return play(fd, c.steps); };
    TlsServer server(options);
    ASSERT_TRUE(server.ok()) << server.startError();

    tls::Config config;
    config.serverName = "localhost";
    StringOutput out, log;
    const Protocol& protocol = *findProtocol(c.protocol);
    // The run sequence's closing lines are pinned end to end; here, that
    // the run hands over once, before its polite quit, with the facts.
    const EndOfRun end = [&](const RunFacts& f) {
      out.write(f.failure ? "[end: " + f.failure->text + "]\n" : "[end]\n");
      EXPECT_TRUE(f.handshakeCompleted) << c.protocol;
    };
    RunFacts facts = protocol.run(protocol, Target{server.address(), 5, "localhost", end}, config,
                                  LdapIo{&out, &log, systemClock()});
    const auto seen = server.wait();
    ASSERT_EQ(seen.size(), 1u) << c.protocol;
    EXPECT_EQ(out.text(), std::string("I've connected. Now I'm asking the ") + c.display +
                              " server to start TLS...\n[end]\n")
        << c.protocol;
    EXPECT_EQ(log.text(), "") << c.protocol;
    EXPECT_TRUE(seen[0].ok) << c.protocol << ": " << seen[0].error;
    EXPECT_EQ(seen[0].sni, "localhost") << c.protocol;
    EXPECT_EQ(seen[0].applicationData, c.quit) << c.protocol;
    EXPECT_TRUE(seen[0].closeNotifyReceived) << c.protocol;
    EXPECT_TRUE(facts.handshakeCompleted) << c.protocol;
    ASSERT_TRUE(facts.outcome.has_value()) << c.protocol;
    EXPECT_TRUE(facts.outcome->accepted) << c.protocol;
    // What the run's result is built from.
    EXPECT_EQ(facts.remoteAddress, server.address()) << c.protocol;
    EXPECT_EQ(facts.error, std::nullopt) << c.protocol;
    EXPECT_EQ(facts.stage, std::nullopt) << c.protocol;
    EXPECT_GT(facts.bytesReceived, 0u) << c.protocol;
    ASSERT_TRUE(facts.tls.has_value()) << c.protocol;
    EXPECT_FALSE(facts.tls->version.empty()) << c.protocol;
    EXPECT_FALSE(facts.tls->cipherSuite.empty()) << c.protocol;
  }
}

}  // namespace
}  // namespace chainpeek::starttls

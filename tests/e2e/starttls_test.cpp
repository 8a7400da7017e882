// -starttls seen from outside: the option, the default ports, and the lines
// printed against scripted servers for each protocol family.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json_schema.h"
#include "support/process.h"
#include "support/scripted_peer.h"

namespace chainpeek::testsupport {
namespace {

using testing::Script;
using testing::ScriptedPeer;
using testing::ScriptedPeerOptions;

const std::string kArgv0 = "chainpeek";
// Follows a refusal by the server. A failure line from failLine ends the output without it, which
// is how the expected texts below tell the two apart.
const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";

std::string connectLine(const std::string& hostname) { return "I'm going to connect to '" + hostname + "'...\n"; }
std::string failLine(const std::string& err) { return "Oh no! I failed to connect :( err='" + err + "'\n"; }
std::string askLine(const std::string& display) {
  return "I've connected. Now I'm asking the " + display + " server to start TLS...\n";
}
// The argument brings its own single quotes when it repeats the server's words, and has none when
// it is the client's account of what happened, such as a closed connection.
std::string refusal(const std::string& what) { return "The server did not start TLS: " + what + "\n"; }

ProcessResult run(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv0 = kArgv0;
  return runChainpeek(args, o);
}

// The usage text, taken from the program itself: the option listing is
// pinned by the command-line tests.
std::string usage() { return run({"-h"}).err; }

TEST(StartTlsOption, UsageErrors) {
  const std::string names = "smtp, imap, pop3, ftp, xmpp, postgres or ldap";
  ASSERT_NE(usage().find("  -starttls string\n"), std::string::npos);
  ASSERT_NE(usage().find(names), std::string::npos);
  // smtps and SMTP show that a value has to match one of the names exactly, case included. The
  // conflict with -ldap is found in either order, and also when it is written -ldap=true.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-starttls", "smtps", "-host", "localhost"}, "invalid value \"smtps\" for flag -starttls: not one of " + names},
      {{"-starttls=SMTP", "-host", "localhost"}, "invalid value \"SMTP\" for flag -starttls: not one of " + names},
      {{"-ldap", "-starttls", "smtp", "-host", "localhost"}, "-starttls and -ldap cannot be used together"},
      {{"-starttls", "ldap", "-ldap=true", "-host", "localhost"}, "-starttls and -ldap cannot be used together"},
      // A usage error wins over -version.
      {{"-version", "-starttls", "imap", "-ldap"}, "-starttls and -ldap cannot be used together"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    // args[1] only labels the case, and each case has at least two arguments. Standard output
    // stays empty even when -version is among them.
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.message + "\n" + usage()) << c.args[1];
    EXPECT_EQ(r.exitStatus, 2) << c.args[1];
  }
}

// With a limit that has already passed nothing is dialled, so the target
// address shows the port without any server on it.
TEST(StartTlsOption, TheProtocolsPortUnlessPortIsGiven) {
  // Both -ldap and -starttls ldap word a network error as an LDAP result, without the quotes that
  // failLine puts around it.
  const std::string ldapFail = "Oh no! I failed to connect :( err=LDAP Result Code 200 \"Network Error\": ";
  // The two LDAP spellings differ in port: 389 for -starttls ldap, 443 for -ldap. A given -port
  // wins even when it is 443, so its value alone cannot tell whether it was given: with smtp,
  // -port 443 must not turn into 25.
  const struct {
    std::vector<std::string> args;
    std::string address;
    bool ldapTexts;
  } cases[] = {
      {{"-starttls", "smtp"}, "127.0.0.1:25", false},
      {{"-starttls", "imap"}, "127.0.0.1:143", false},
      {{"-starttls", "pop3"}, "127.0.0.1:110", false},
      {{"-starttls", "ftp"}, "127.0.0.1:21", false},
      {{"-starttls", "xmpp"}, "127.0.0.1:5222", false},
      {{"-starttls", "postgres"}, "127.0.0.1:5432", false},
      {{"-starttls", "ldap"}, "127.0.0.1:389", true},
      {{"-ldap"}, "127.0.0.1:443", true},
      {{"-ldap=false", "-starttls", "smtp"}, "127.0.0.1:25", false},
      {{"-starttls", "smtp", "-port", "2525"}, "127.0.0.1:2525", false},
      {{"-port", "443", "-starttls", "smtp"}, "127.0.0.1:443", false},
      {{"-starttls="}, "127.0.0.1:443", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-ip", "127.0.0.1", "-timeout", "-1"});
    ProcessResult r = run(args);
    const std::string dialError = "dial tcp " + c.address + ": i/o timeout";
    // The failure comes straight after the connect line, with no asking line and no farewell. A
    // limit that runs out while dialling reads i/o timeout; once connected, it reads context
    // deadline exceeded.
    EXPECT_EQ(r.out, connectLine(c.address) + (c.ldapTexts ? ldapFail + dialError + "\n" : failLine(dialError)))
        << c.address;
    EXPECT_EQ(r.err, "") << c.address;
    EXPECT_EQ(r.exitStatus, 0) << c.address;
  }
}

// One scripted conversation with what the client must send and print in it. readBytes counts
// bytes, so each count in a script has to equal the length of the command expected there: 10 for
// STARTTLS with its CRLF, 15 with the a001 tag in front, 6 for STLS.
struct PeerCase {
  const char* name;
  const char* protocol;
  Script script;
  std::string received;  // what the client sent, all of it; "*" to skip the check
  std::string out;       // after the connect line
  std::vector<std::string> extraArgs = {};
};

// Plays one case from connection to exit. A failed ASSERT returns from this function only, so a
// caller's loop goes on with its next case.
void runAgainst(const PeerCase& c, bool ipv6 = false) {
  ScriptedPeerOptions options;
  options.ipv6 = ipv6;
  ScriptedPeer peer(c.script, options);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  std::vector<std::string> args = {"-starttls", c.protocol, "-ip", ipv6 ? "[::1]" : "127.0.0.1", "-port",
                                   std::to_string(peer.port())};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  ProcessResult r = run(args);
  const auto seen = peer.wait();
  EXPECT_EQ(r.out, connectLine(peer.address()) + c.out) << c.name;
  EXPECT_EQ(r.err, "") << c.name;
  EXPECT_EQ(r.exitStatus, 0) << c.name;
  // Exactly one connection: a retry would fail here, and seen[0] below needs the entry to exist.
  ASSERT_EQ(seen.size(), 1u) << c.name;
  if (c.received != "*") {
    // An exact match also shows what is not sent: after a refusal there is no QUIT or LOGOUT.
    EXPECT_EQ(std::string(asText(seen[0].received)), c.received) << c.name;
  }
}

// The client names itself by its own address, as a literal in brackets. The scripts use the
// length, 18 bytes, to wait for the whole line.
const std::string kEhlo = "EHLO [127.0.0.1]\r\n";

TEST(StartTlsAgainstScriptedServers, MailFamily) {
  // The first greeting has two lines and ends only with the second, where a space follows 220
  // instead of a hyphen. A greeting of 554 or BYE is already the refusal, so the client sends
  // nothing. Control bytes in a reply are printed as visible escapes, so that they do not act on
  // the terminal. The endless line has 20000 characters and no line end, and is given up on by its
  // size. The silent peer waits 3000 ms against a limit of 1 second, so the limit comes first.
  const PeerCase cases[] = {
      {"smtp refuses with 454", "smtp",
       Script()
           .send("220-mx.example ESMTP\r\n220 hello\r\n")
           .readBytes(kEhlo.size())
           .send("250-mx.example\r\n250-SIZE 10240000\r\n250 STARTTLS\r\n")
           .readBytes(10)
           .send("454 4.7.0 TLS not available due to local problem\r\n")
           .close(),
       kEhlo + "STARTTLS\r\n",
       askLine("SMTP") + refusal("'454 4.7.0 TLS not available due to local problem'") + kFarewell},
      {"smtp does not offer it", "smtp",
       Script().send("220 mx\r\n").readBytes(kEhlo.size()).send("250-mx\r\n250 8BITMIME\r\n").close(), kEhlo,
       askLine("SMTP") + refusal("it does not offer STARTTLS") + kFarewell},
      {"smtp reply with terminal controls", "smtp", Script().send("554 \x1b]0;owned\x07 no\r\n").close(), "",
       askLine("SMTP") + refusal("'554 \\x1b]0;owned\\x07 no'") + kFarewell},
      {"imap says BYE", "imap", Script().send("* BYE Too many connections\r\n").close(), "",
       askLine("IMAP") + refusal("'* BYE Too many connections'") + kFarewell},
      {"imap refuses", "imap",
       Script().send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").readBytes(15).send("a001 NO not now\r\n").close(),
       "a001 STARTTLS\r\n", askLine("IMAP") + refusal("'a001 NO not now'") + kFarewell},
      {"pop3 refuses", "pop3", Script().send("+OK hi\r\n").readBytes(6).send("-ERR unknown command\r\n").close(),
       "STLS\r\n", askLine("POP3") + refusal("'-ERR unknown command'") + kFarewell},
      {"pop3 closes after the greeting", "pop3", Script().send("+OK hi\r\n").readBytes(6).close(), "STLS\r\n",
       askLine("POP3") + refusal("it closed the connection") + kFarewell},
      {"endless line", "smtp", Script().send(std::string(20000, 'x')).readUntilClosed(), "",
       askLine("SMTP") + refusal("its reply was too long") + kFarewell},
      {"silent server", "smtp", Script().quiet(std::chrono::milliseconds(3000)), "",
       askLine("SMTP") + failLine("context deadline exceeded"), {"-timeout", "1"}},
  };
  for (const PeerCase& c : cases) runAgainst(c);
}

TEST(StartTlsAgainstScriptedServers, SmtpNamesItselfByItsIpv6Address) {
  // An IPv6 literal takes the prefix IPv6: before the address, here ::1, which makes this EHLO 17
  // bytes long with its CRLF. The answer is a single 250 line that lists no extensions, so
  // STARTTLS is not offered.
  runAgainst({"ipv6", "smtp", Script().send("220 mx\r\n").readBytes(17).send("250 mx\r\n").close(),
              "EHLO [IPv6:::1]\r\n", askLine("SMTP") + refusal("it does not offer STARTTLS") + kFarewell},
             true);
}

TEST(StartTlsAgainstScriptedServers, FileChatAndDatabaseFamilies) {
  // The stream opening the client must send, compared byte for byte and also counted by the
  // scripts. Its to attribute comes from -servername if that is given, else from -host.
  const std::string header =
      "<?xml version='1.0'?><stream:stream to='chat.example' version='1.0' xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams'>";
  const std::string stream =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
      "from='chat.example' id='1' version='1.0'>";
  const std::string features =
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>";
  const std::string request = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  // The length is given because the text starts with zero bytes, where a plain literal would end.
  // It is PostgreSQL's SSLRequest: the length 8, which counts itself, then the code as two 16-bit
  // numbers, 1234 and 5679 (04d2 and 162f).
  const std::string sslRequest("\0\0\0\x08\x04\xd2\x16\x2f", 8);
  // For XMPP the refusal quotes just the error or failure element, without the closing stream tag
  // that may follow it. In the last case the sent bytes are not compared, because a ClientHello
  // holds random ones. There the server has already answered S, so its alert (level 2, code 40) is
  // reported as a failed connection and not as a refusal to start TLS.
  const PeerCase cases[] = {
      {"ftp refuses with 534", "ftp",
       Script().send("220-Welcome\r\n to the archive\r\n220 ready\r\n").readBytes(10)
           .send("534 Request denied for policy reasons\r\n").close(),
       "AUTH TLS\r\n", askLine("FTP") + refusal("'534 Request denied for policy reasons'") + kFarewell},
      {"ftp closes after the greeting", "ftp", Script().send("220 ready\r\n").close(), "AUTH TLS\r\n",
       askLine("FTP") + refusal("it closed the connection") + kFarewell},
      {"xmpp stream error", "xmpp",
       Script().readBytes(header.size())
           .send(stream + "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                          "</stream:stream>")
           .close(),
       header,
       askLine("XMPP") +
           refusal("'<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>'") +
           kFarewell,
       {"-host", "chat.example"}},
      // The stream goes to -servername, not to -host.
      {"xmpp stream to -servername", "xmpp",
       Script().readBytes(header.size()).send(stream + "<stream:error><host-unknown "
                                                       "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>")
           .close(),
       header,
       askLine("XMPP") +
           refusal("'<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>'") +
           kFarewell,
       {"-host", "other.example", "-servername", "chat.example"}},
      {"xmpp failure", "xmpp",
       Script().readBytes(header.size()).send(stream + features).readBytes(request.size())
           .send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:stream>").close(),
       header + request,
       askLine("XMPP") + refusal("'<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>'") + kFarewell,
       {"-host", "chat.example"}},
      {"xmpp silent after the features", "xmpp",
       Script().readBytes(header.size()).send(stream + features).quiet(std::chrono::milliseconds(3000)), "*",
       askLine("XMPP") + failLine("context deadline exceeded"), {"-host", "chat.example", "-timeout", "1"}},
      {"postgres answers N", "postgres", Script().readBytes(8).send("N").close(), sslRequest,
       askLine("PostgreSQL") + refusal("it answered N, for no TLS") + kFarewell},
      // After the server agreed, a failed handshake is the direct mode's
      // failure line, without farewell.
      {"postgres agrees, then the handshake fails", "postgres",
       Script().readBytes(8).send("S").readRecord()
           .send(testing::tls::record(testing::tls::kAlert, 0x0303, testing::tls::alertBody(2, 40))).close(),
       "*", askLine("PostgreSQL") + failLine("remote error: tls: handshake failure")},
  };
  for (const PeerCase& c : cases) runAgainst(c);
}

// -json and -exit-status in a STARTTLS mode: a refusal is a document that
// validates, tells no_connection, carries the server's reply and exits 4
// with -exit-status, 0 without.
TEST(StartTlsAgainstScriptedServers, RefusalAsJsonAndExitStatus) {
  // Kept without CRLF, as the document has to carry it; the scripts add the line end when sending.
  const std::string reply454 = "454 4.7.0 TLS not available due to local problem";
  // status stands for both the exit status of the process and exit_status in the document. The two
  // smtp cases differ only in -exit-status: 4 with it, 0 without. A multi-line reply keeps each
  // line whole, code included, and joins them with a plain newline.
  const struct {
    const char* name;
    const char* protocol;
    Script script;
    std::vector<std::string> extraArgs;
    int status;
    nlohmann::json reply;
  } cases[] = {
      {"smtp 454", "smtp",
       Script().send("220 mx\r\n").readBytes(kEhlo.size()).send("250-mx\r\n250 STARTTLS\r\n").readBytes(10)
           .send(reply454 + "\r\n").close(),
       {"-exit-status"}, 4, reply454},
      {"smtp 454 without -exit-status", "smtp",
       Script().send("220 mx\r\n").readBytes(kEhlo.size()).send("250-mx\r\n250 STARTTLS\r\n").readBytes(10)
           .send(reply454 + "\r\n").close(),
       {}, 0, reply454},
      {"ftp multi-line reply", "ftp",
       Script().send("220 ready\r\n").readBytes(10).send("534-Request denied\r\n534 for policy reasons\r\n").close(),
       {"-exit-status"}, 4, "534-Request denied\n534 for policy reasons"},
      {"imap refuses", "imap",
       Script().send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").readBytes(15).send("a001 NO not now\r\n").close(),
       {"-exit-status"}, 4, "a001 NO not now"},
      {"postgres N", "postgres", Script().readBytes(8).send("N").close(), {"-exit-status"}, 4, "N"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    ASSERT_TRUE(peer.ok()) << peer.startError();
    std::vector<std::string> args = {"-json", "-starttls", c.protocol, "-ip", "127.0.0.1", "-port",
                                     std::to_string(peer.port())};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcessResult r = run(args);
    (void)peer.wait();
    EXPECT_EQ(schemaViolation(r.out), "") << c.name << "\n" << r.out;
    // The last argument turns exceptions off: output that is not JSON comes back as a discarded
    // value, and the assertion stops the test before any field is read.
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
    EXPECT_EQ(doc["exit_status"], c.status) << c.name;
    EXPECT_EQ(doc["outcome"], "no_connection") << c.name;
    EXPECT_EQ(doc["target"]["protocol"], c.protocol) << c.name;
    EXPECT_EQ(doc["target"]["server_name"], nullptr) << c.name;
    EXPECT_EQ(doc["connection"]["remote_address"], peer.address()) << c.name;
    EXPECT_EQ(doc["connection"]["handshake_completed"], false) << c.name;
    EXPECT_EQ(doc["connection"]["error"].is_string(), true) << c.name;
    const nlohmann::json& st = doc["connection"]["starttls"];
    EXPECT_EQ(st["accepted"], false) << c.name;
    EXPECT_EQ(st["reply"], c.reply) << c.name;
    // This field and the next belong to LDAP answers, and the cases here use other protocols, so
    // both are null.
    EXPECT_EQ(st["result_code"], nullptr) << c.name;
    EXPECT_EQ(st["diagnostic_message"], nullptr) << c.name;
  }
}

}  // namespace
}  // namespace chainpeek::testsupport

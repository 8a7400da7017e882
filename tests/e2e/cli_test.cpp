// The command line and the run sequence, seen from outside: stdout, stderr
// and the exit status of the built binary, compared byte for byte. Runs that
// get as far as connecting use targets that fail without leaving loopback:
// -timeout -1 (a limit that has already passed, so nothing is dialled or
// resolved), a local port that refuses, or an address the dialer rejects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/external_peers.h"
#include "support/loopback_socket.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {
namespace {

// The invoked name appears unchanged in the usage text, directory included.
const std::string kArgv0 = "/some/dir/chainpeek";

const std::string kUsage =
    "Usage of " + kArgv0 + ":\n"
    "  -brief\n"
    "    \tPrint a compact report: the certificates, the chain, the verdict and the findings with their fixes\n"
    "  -exit-status\n"
    "    \tExit with a status that tells the outcome (see the manual)\n"
    "  -fetch-missing\n"
    "    \tFetch the intermediates the server leaves out from their caIssuers URLs, and say whether the chain "
    "verifies with them\n"
    "  -file string\n"
    "    \tCheck the chain in this PEM file, in the order a server sends it, instead of connecting\n"
    "  -host string\n"
    "    \tHostname to verify\n"
    "  -ip string\n"
    "    \tIp address to connect to\n"
    "  -json\n"
    "    \tPrint the result as one JSON document instead of the report\n"
    "  -ldap\n"
    "    \tIssue an LDAP StartTLS message to initiate TLS\n"
    "  -parallel int\n"
    "    \tNumber of -targets checked at once, from 1 to 256 (default 16)\n"
    "  -port int\n"
    "    \tPort number to connect to (443 by default) (default 443)\n"
    "  -roots string\n"
    "    \tFilename containing pem-formatted root CA's\n"
    "  -servername string\n"
    "    \tServer name to send in the TLS handshake instead of the one taken from -ip or -host\n"
    "  -starttls string\n"
    "    \tAsk the server to start TLS in this protocol first: smtp, imap, pop3, ftp, xmpp, postgres or ldap "
    "(the protocol's port by default)\n"
    "  -targets string\n"
    "    \tCheck every target listed in this file (- for standard input), one per line: host[:port] "
    "[-starttls P] [-servername NAME] [-ip ADDR]\n"
    "  -timeout int\n"
    "    \tNumber of seconds to wait for a connection (2) (default 2)\n"
    "  -version\n"
    "    \tPrint version information and exit\n"
    "  -warn-days int\n"
    "    \tWarn when a certificate expires within this many days (0: never)\n";

const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";
const std::string kNoTarget = "Must specify at least one of 'host' or 'ip'.  Run chainpeek -h for help.\n";

std::string connectLine(const std::string& hostname) { return "I'm going to connect to '" + hostname + "'...\n"; }
std::string failLine(const std::string& err) { return "Oh no! I failed to connect :( err='" + err + "'\n"; }
// With a limit that has already passed the dialer gives up before any packet.
std::string expiredDial(const std::string& hostname) {
  return connectLine(hostname) + failLine("dial tcp " + hostname + ": i/o timeout");
}

ProcessResult run(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv0 = kArgv0;
  return runChainpeek(args, o);
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, OutputAndStatus) {
  const Case& c = GetParam();
  ProcessResult r = run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exitStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CommandLine,
    ::testing::Values(
        // Nothing to connect to.
        Case{"noArguments", {}, kNoTarget, "", 1},
        Case{"targetWithoutOption", {"127.0.0.1", "-host", "x"}, kNoTarget, "", 1},
        Case{"emptyHostAndIp", {"-host", "", "-ip="}, kNoTarget, "", 1},
        Case{"ldapFalseEndsParsing", {"-ldap", "false", "-host", "localhost"}, kNoTarget, "", 1},
        Case{"rootsBeforeTargetCheck", {"-roots", "/nonexistent/bundle.pem"}, kNoTarget, "", 1},

        // Help requests and parser errors, on stderr only.
        Case{"helpShort", {"-h"}, "", kUsage, 0},
        Case{"helpLong", {"-help"}, "", kUsage, 0},
        Case{"helpWithValue", {"--help=x"}, "", kUsage, 0},
        Case{"helpAfterVersion", {"-version", "-h"}, "", kUsage, 0},
        Case{"helpStopsBeforeLaterErrors", {"-h", "-nope"}, "", kUsage, 0},
        Case{"badSyntaxDashes", {"---x"}, "", "bad flag syntax: ---x\n" + kUsage, 2},
        Case{"badSyntaxEquals", {"-=x"}, "", "bad flag syntax: -=x\n" + kUsage, 2},
        Case{"undefined", {"--nope=3"}, "", "flag provided but not defined: -nope\n" + kUsage, 2},
        Case{"undefinedBeforeVersion", {"-nope", "-version"}, "", "flag provided but not defined: -nope\n" + kUsage, 2},
        Case{"undefinedAfterVersion", {"-version", "-nope"}, "", "flag provided but not defined: -nope\n" + kUsage, 2},
        Case{"needsArgument", {"-ip", "127.0.0.1", "-host"}, "", "flag needs an argument: -host\n" + kUsage, 2},
        Case{"portNotANumber", {"-host", "localhost", "-port", "abc"}, "",
             "invalid value \"abc\" for flag -port: parse error\n" + kUsage, 2},
        Case{"portOutOfRange", {"-port=9223372036854775808"}, "",
             "invalid value \"9223372036854775808\" for flag -port: value out of range\n" + kUsage, 2},
        Case{"timeoutDoubleUnderscore", {"-timeout", "1__0"}, "",
             "invalid value \"1__0\" for flag -timeout: parse error\n" + kUsage, 2},
        Case{"portLeadingUnderscore", {"-port", "_1"}, "", "invalid value \"_1\" for flag -port: parse error\n" + kUsage, 2},
        Case{"portTrailingUnderscore", {"-port", "1_"}, "", "invalid value \"1_\" for flag -port: parse error\n" + kUsage, 2},
        Case{"badBoolean", {"-ldap=yes"}, "", "invalid boolean value \"yes\" for -ldap: parse error\n" + kUsage, 2},
        Case{"quotedValue", {"-port", "4\"4\n"}, "",
             "invalid value \"4\\\"4\\n\" for flag -port: parse error\n" + kUsage, 2},

        // A chain file leaves nothing for the connection's options to do; the
        // first of them on the command line is named, and an empty text or a
        // false switch is not given.
        Case{"briefWithJson", {"-brief", "-host", "localhost", "-json"}, "",
             "-brief and -json cannot be used together\n" + kUsage, 2},
        Case{"fileWithIp", {"-file", "c.pem", "-ip", "127.0.0.1"}, "", "-file and -ip cannot be used together\n" + kUsage, 2},
        Case{"fileWithPort", {"-port", "443", "-file", "c.pem"}, "", "-file and -port cannot be used together\n" + kUsage, 2},
        Case{"fileWithStarttls", {"-file=c.pem", "--starttls", "smtp"}, "",
             "-file and -starttls cannot be used together\n" + kUsage, 2},
        Case{"fileWithLdap", {"-ldap", "-file", "c.pem"}, "", "-file and -ldap cannot be used together\n" + kUsage, 2},
        Case{"fileWithServername", {"-file", "c.pem", "-servername", "a.test"}, "",
             "-file and -servername cannot be used together\n" + kUsage, 2},
        Case{"fileNamesTheFirstConflict", {"-servername", "a.test", "-file", "c.pem", "-port", "1", "-ip", "x", "-servername", "b.test"},
             "", "-file and -servername cannot be used together\n" + kUsage, 2},
        Case{"fileConflictBeforeVersion", {"-version", "-file", "c.pem", "-ip", "x"}, "",
             "-file and -ip cannot be used together\n" + kUsage, 2},
        Case{"fileConflictBeforeStarttlsWithLdap", {"-file", "c.pem", "-ldap", "-starttls", "smtp"}, "",
             "-file and -ldap cannot be used together\n" + kUsage, 2},
        Case{"fileWithEmptyOrFalseConnectionOptions",
             {"-file", "/nonexistent/c.pem", "-ip=", "-servername=", "-starttls=", "-ldap=false", "-timeout", "-1"},
             "I'm going to check the chain in '/nonexistent/c.pem'\n"
             "Could not read the chain file: open /nonexistent/c.pem: no such file or directory\n" + kFarewell,
             "", 1},
        Case{"emptyFileIsNoFile", {"-file=", "-port", "1"}, kNoTarget, "", 1},

        // Integer forms, visible in the target address.
        Case{"portHex", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "0x1bb"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portOctalPrefix", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "0o673"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portBinary", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "0b110111011"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portUnderscores", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "4_4_3"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portPlus", {"-ip", "127.0.0.1", "-timeout", "-1", "-port=+443"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portLeadingZeroOctal", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "0443"}, expiredDial("127.0.0.1:291"), "", 0},
        Case{"portHexUnderscore", {"-ip", "127.0.0.1", "-timeout", "-1", "-port", "0x_1bb"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"portNegativeIsAValue", {"-ip", "127.0.0.1", "-port", "-5"},
             connectLine("127.0.0.1:-5") + failLine("dial tcp: address -5: invalid port"), "", 0},
        Case{"lastValueWins", {"-ip", "127.0.0.1", "-port", "1", "-timeout", "-1", "--port=2"}, expiredDial("127.0.0.1:2"), "", 0},
        Case{"defaultPort", {"-host", "localhost", "-timeout", "-1"},
             connectLine("localhost:443") + failLine("dial tcp: lookup localhost: i/o timeout"), "", 0},

        // The target address: -ip wins, nothing is bracketed or checked.
        Case{"ipWinsOverHost", {"-host", "localhost", "-ip", "127.0.0.1", "-timeout", "-1"}, expiredDial("127.0.0.1:443"), "", 0},
        // "127.0.0.1" ends parsing, so the limit must come first.
        Case{"hostTakesDashedValue", {"-timeout", "-1", "-host", "-ip", "127.0.0.1", "-timeout", "5"},
             connectLine("-ip:443") + failLine("dial tcp: lookup -ip: i/o timeout"), "", 0},
        Case{"ipv6NeedsBrackets", {"-ip", "::1"},
             connectLine("::1:443") + failLine("dial tcp: address ::1:443: too many colons in address"), "", 0},
        Case{"ipv6Bracketed", {"-ip", "[::1]", "-timeout", "-1"}, expiredDial("[::1]:443"), "", 0},
        // An IPv4 address in IPv6 form is an IPv4 address, and is named so.
        Case{"ipv4MappedIsIpv4", {"-ip", "[::ffff:127.0.0.1]", "-timeout", "-1"},
             connectLine("[::ffff:127.0.0.1]:443") + failLine("dial tcp 127.0.0.1:443: i/o timeout"), "", 0},
        Case{"portAboveRange", {"-ip", "127.0.0.1", "-port", "65536"},
             connectLine("127.0.0.1:65536") + failLine("dial tcp: address 65536: invalid port"), "", 0},

        // The bundle file.
        Case{"emptyRootsMeansNoBundle", {"-roots=", "-ip", "127.0.0.1", "-timeout", "-1"}, expiredDial("127.0.0.1:443"), "", 0},
        Case{"rootsMissingFile", {"-ip", "127.0.0.1", "-roots", "/nonexistent/bundle.pem"},
             "Could not open specified root file.\n", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineVersion, VersionLineAloneWhateverElseIsGiven) {
  const std::regex versionLine(
      "chainpeek 1\\.9\\.0 \\(built [0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2} "
      "from commit [0-9a-f]{40}\\)\n");
  const std::vector<std::vector<std::string>> argLists = {
      {"-version"},
      {"--version=true", "-port", "1"},
      // No target needed, no file opened, no connection made.
      {"-roots", "/nonexistent/bundle.pem", "-version"},
      {"-host", "localhost", "-version", "-ldap", "-timeout", "0"},
  };
  for (const auto& args : argLists) {
    ProcessResult r = run(args);
    EXPECT_TRUE(std::regex_match(r.out, versionLine)) << args.front() << ": " << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
  ProcessResult off = run({"-version=false"});
  EXPECT_EQ(off.out, kNoTarget);
  EXPECT_EQ(off.exitStatus, 1);
}

// A bound socket that never listens: connecting to its port is refused, and
// the port cannot be handed to anyone else while the test holds it.
class RefusingPort : public testing::LoopbackSocket {
 public:
  RefusingPort() : LoopbackSocket(false, Kind::BoundOnly) {}
};

TEST(CommandLineConnect, RefusedConnectionIsACompletedRunWithoutFarewell) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string hostname = "127.0.0.1:" + std::to_string(refusing.port());
  ProcessResult r = run({"-ip", "127.0.0.1", "-port", std::to_string(refusing.port())});
  EXPECT_EQ(r.out, connectLine(hostname) + failLine("dial tcp " + hostname + ": connect: connection refused"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}


// A socket that listens but is never accepted from: the kernel completes
// the TCP handshake, and the ClientHello is never answered.
using SilentServer = testing::LoopbackSocket;

using testing::TempDir;

TEST(CommandLineConnect, SilentServerEndsInTheTimeLimit) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string hostname = "127.0.0.1:" + std::to_string(silent.port());
  ProcessResult r = run({"-ip", "127.0.0.1", "-port", std::to_string(silent.port()), "-timeout", "1"});
  EXPECT_EQ(r.out, connectLine(hostname) + failLine("context deadline exceeded"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(CommandLineConnect, LdapDialFailureHasItsOwnLineWithoutQuotes) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string hostname = "127.0.0.1:" + std::to_string(refusing.port());
  ProcessResult r = run({"-ldap", "-ip", "127.0.0.1", "-port", std::to_string(refusing.port())});
  EXPECT_EQ(r.out, connectLine(hostname) +
                       "Oh no! I failed to connect :( err=LDAP Result Code 200 \"Network Error\": dial tcp " +
                       hostname + ": connect: connection refused\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(CommandLineBundle, NoUsableCertificateEndsAfterTheConnectLine) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::Cert root = testing::rootCA();
  const std::vector<std::pair<const char*, std::string>> bundles = {
      {"empty.pem", ""},
      {"key-only.pem", root.key.privateKeyPem()},
      {"trusted.pem", testing::pemEncode("TRUSTED CERTIFICATE", root.der)},
  };
  for (const auto& [name, content] : bundles) {
    const std::string file = dir.write(name, content);
    ProcessResult r = run({"-ip", "127.0.0.1", "-timeout", "-1", "-roots", file});
    EXPECT_EQ(r.out, "I'm going to use '" + file + "' as my roots\n" + connectLine("127.0.0.1:443") +
                         "Failed to append the certs :(\n")
        << name;
    EXPECT_EQ(r.exitStatus, 1) << name;
  }
}

// Runs against a real TLS server on loopback.
class CommandLineAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = testing::chainOf(3, "localhost");
    testing::ExternalPeerOptions o;
    o.useChain(chain_);
    peer_ = testing::ExternalPeer::opensslServer(o);
    if (!peer_->ok()) GTEST_SKIP() << "openssl s_server: " << peer_->startError();
    hostname_ = "127.0.0.1:" + std::to_string(peer_->port());
    ASSERT_FALSE(dir_.path().empty());
  }

  std::vector<std::string> target() const { return {"-host", "localhost", "-ip", "127.0.0.1", "-port", std::to_string(peer_->port())}; }

  std::vector<testing::Cert> chain_;
  std::unique_ptr<testing::ExternalPeer> peer_;
  std::string hostname_;
  TempDir dir_;
};

TEST_F(CommandLineAgainstServer, VerifiedAgainstABundle) {
  const std::string bundle = dir_.write("roots.pem", "some words first\n" + chain_.back().pem());
  std::vector<std::string> args = target();
  args.insert(args.end(), {"-roots", bundle});
  ProcessResult r = run(args);

  const std::string head = "I'm going to use '" + bundle + "' as my roots\n" + connectLine(hostname_) +
                           "I've connected, and the server gave me 3 certificates\nCert 0\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // Every certificate is printed in strict PEM, in the server's order, and
  // the root once more as the trust anchor.
  size_t at = 0;
  for (size_t i = 0; i < chain_.size(); ++i) {
    at = r.out.find("Cert " + std::to_string(i) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "Cert " << i;
    at = r.out.find(chain_[i].pem() + "\n", at);
    ASSERT_NE(at, std::string::npos) << "PEM of cert " << i;
  }
  at = r.out.find("\nThis connection is verified! Congratulations!\nThis is your trust anchor Root CA:\n", at);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.out.find(chain_.back().pem() + "\n" + kFarewell, at), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n" + kFarewell));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(CommandLineAgainstServer, FailedVerificationIsStillACompletedRun) {
  // An empty system trust store: nothing can anchor the chain.
  ProcessOptions o;
  o.argv0 = kArgv0;
  o.env = {"SSL_CERT_FILE=" + dir_.write("empty.pem", ""), "SSL_CERT_DIR=" + dir_.path()};
  ProcessResult r = runChainpeek(target(), o);

  EXPECT_EQ(r.out.substr(0, connectLine(hostname_).size()), connectLine(hostname_));
  size_t at = r.out.find("I couldn't verify this connection.\nI got the error: '");
  ASSERT_NE(at, std::string::npos) << r.out;
  at = r.out.find(
      "'\n\n\nTo validate this connection, you must connect to a hostname that matches one of:\n"
      "\tlocalhost\n\tlocalhost\n"
      "Also, you need to give me a certificate bundle file containing a root or intermediate cert with the subject:\n",
      at);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Congratulations"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\tCommonName:\tTest Root CA\n" + kFarewell)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(CommandLineAgainstServer, UnreadableBundleRunsWithoutReport) {
  std::vector<std::string> args = target();
  args.insert(args.end(), {"-roots", dir_.path()});
  ProcessResult r = run(args);
  EXPECT_EQ(r.out, "I'm going to use '" + dir_.path() + "' as my roots\n" + connectLine(hostname_) +
                       "I couldn't read that file: read " + dir_.path() + ": is a directory\n" + kFarewell);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// The server name indication of the direct mode, seen by a server that
// answers a request for "localhost" with a second (RSA) certificate and
// everything else with its first (ECDSA) one.
TEST(CommandLineServerName, SentForANameButNotForAnAddressLiteral) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::Cert byName = testing::selfSign(
      testing::CertSpec().withCN("localhost").withKey(testing::makeKey(testing::KeyKind::Rsa, 2048)));
  testing::ExternalPeerOptions o;
  o.useChain(testing::chainOf(1, "localhost"));
  o.args = {"-servername", "localhost", "-cert2", dir.write("by-name.pem", byName.pem()), "-key2",
            dir.write("by-name.key", byName.key.privateKeyPem())};
  auto peer = testing::ExternalPeer::opensslServer(o);
  if (!peer->ok()) GTEST_SKIP() << "openssl s_server: " << peer->startError();
  const std::string port = std::to_string(peer->port());

  struct Case {
    std::vector<std::string> args;
    const char* keyLine;
  };
  const Case cases[] = {
      {{"-host", "localhost", "-port", port}, "\tPublicKeyAlgorithm=RSA\n"},
      {{"-host", "localhost", "-ip", "127.0.0.1", "-port", port}, "\tPublicKeyAlgorithm=ECDSA\n"},
      // -servername replaces the derived name, by the same rule.
      {{"-host", "localhost", "-ip", "127.0.0.1", "-servername", "localhost.", "-port", port},
       "\tPublicKeyAlgorithm=RSA\n"},
      {{"-ip", "127.0.0.1", "-servername", "localhost", "-port", port}, "\tPublicKeyAlgorithm=RSA\n"},
      {{"-host", "localhost", "-servername", "127.0.0.1", "-port", port}, "\tPublicKeyAlgorithm=ECDSA\n"},
      {{"-host", "localhost", "-servername", "::1", "-port", port}, "\tPublicKeyAlgorithm=ECDSA\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_NE(r.out.find(c.keyLine), std::string::npos) << c.args.size() << " args:\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out;
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// Brackets only matter for recognising an address literal: a bracketed name
// is dialled without them but announced as written.
TEST(CommandLineServerName, BracketedNameIsSentAsWritten) {
  testing::Script script;
  script.readRecord().close();
  testing::ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();
  ProcessResult r = run({"-host", "[localhost]", "-port", std::to_string(peer.port())});
  std::vector<testing::Transcript> seen = peer.wait();
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].records.size(), 1u) << seen[0].error;
  auto hello = testing::tls::parseClientHello(seen[0].records[0]);
  ASSERT_TRUE(hello.has_value());
  const testing::tls::Extension* sni = hello->find(0);
  ASSERT_NE(sni, nullptr);
  // List length, type host_name, name length, name.
  ASSERT_GT(sni->data.size(), 5u);
  EXPECT_EQ(std::string(sni->data.begin() + 5, sni->data.end()), "[localhost]");
}

}  // namespace
}  // namespace chainpeek::testsupport

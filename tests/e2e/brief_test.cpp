// -brief as a user sees it: the built binary against the in-process TLS
// server on loopback, the whole output pinned for a clean chain and for a
// broken one; and colour only on a terminal without NO_COLOR. -brief with
// -json is refused with the other conflicts, in the command-line table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "e2e/report_time.h"
#include "support/cert_factory.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace chainpeek::testing {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

// The golden outputs end with this literal, so a change of version has to be made here too.
const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";
constexpr int64_t kDay = 86400;

// The fingerprint as OpenSSL computes it, not as the product does.
std::string sha256Of(const Cert& c) {
  // If the certificate or the digest is not available the result is "?", which can match no hex
  // fingerprint, so the golden comparison fails visibly.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  auto x = c.x509();
  if (!x || X509_digest(x.get(), EVP_sha256(), md, &n) != 1) return "?";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: 0x2f becomes "2f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Valid from `ago` days and an hour back to `left` days and an hour on, so
// the day counts hold for the hour a test may take.
struct Span {
  int64_t from, to;
};
Span span(int64_t ago, int64_t left) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // span(10, 20) ends 20 * 86400 + 3600 seconds from now. A report made a few seconds later still
  // has 20 whole days left; without the extra hour it would already say 19.
  return {now - ago * kDay - 3600, now + left * kDay + 3600};
}

// A null issuer gives a self-signed certificate. The seeds differ between the certificates of one
// chain, so that each has its own key.
Cert make(const std::string& cn, const Cert* issuer, int seed, int64_t serial, Span s, bool ca) {
  CertSpec spec;
  spec.withCN(cn).withKey(makeKey(KeyKind::EcP256, 0, seed)).withSerial(serial)
      .withValidity(Timestamp{s.from, 0}, Timestamp{s.to, 0});
  // A CA gets the right to sign certificates and CRLs. A leaf gets server authentication and its
  // common name as DNS name, so the leaf has to be called localhost to match the -host argument.
  if (ca)
    spec.with(ext::basicConstraints(true)).with(ext::keyUsage(kuCertSign | kuCrlSign));
  else
    spec.with(ext::dnsNames({cn})).with(ext::extKeyUsage({oids::kServerAuth}));
  return issuer != nullptr ? issue(spec, *issuer) : selfSign(spec);
}

std::string validLine(Span s, const std::string& state) {
  return "    valid " + reportTime(s.from) + " \u2192 " + reportTime(s.to) + " (" + state + ")\n";
}

// The serial comes in as the text the report prints, in hex without leading zeros: 4096 is passed
// as "1000". Only a leaf has the names part, because make gives CAs no DNS names.
std::string certLines(size_t i, const std::string& cn, const std::string& issuer, Span s, const std::string& state,
                      const std::string& serial, const Cert& c, bool leaf) {
  return "[" + std::to_string(i) + "] CN=" + cn + "\n    issuer CN=" + issuer + "\n" + validLine(s, state) +
         "    key ECDSA 256; sig ECDSA-SHA256; serial " + serial + "\n    " + (leaf ? "names " + cn + "; " : "") +
         "sha256 " + sha256Of(c) + "\n";
}

class Brief : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // The server's TLS 1.3 choices pinned, so the connection line is. With
  // -ip the handshake carries no server name.
  ProcessResult runAgainst(const std::vector<Cert>& chain, std::vector<std::string> extra) {
    TlsServerOptions o;
    o.useChain(chain);
    o.minVersion = TLS1_3_VERSION;
    o.cipherSuites = "TLS_AES_128_GCM_SHA256";
    o.groups = "x25519";
    TlsServer server(o);
    EXPECT_TRUE(server.ok()) << server.startError();
    // EXPECT_TRUE does not end the function, so this return keeps the client from being run
    // against a server that never started.
    if (!server.ok()) return {};
    // The port is known only once the server is up. connectionLine and opening read it from here,
    // so they must be called after runAgainst.
    port_ = std::to_string(server.port());
    // The file name roots.pem is repeated in opening(), which pins the path the program prints.
    std::vector<std::string> args = {"-brief", "-host", "localhost", "-ip", "127.0.0.1", "-port", port_,
                                     "-roots", tmp_.write("roots.pem", root_.pem())};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = runChainpeek(args);
    server.wait();
    return r;
  }

  std::string connectionLine() const {
    return "127.0.0.1:" + port_ + " \u00b7 SNI none \u00b7 TLS 1.3 \u00b7 TLS_AES_128_GCM_SHA256 \u00b7 x25519\n";
  }
  std::string opening() const {
    return "I'm going to use '" + tmp_.path() + "/roots.pem' as my roots\nI'm going to connect to '127.0.0.1:" + port_ +
           "'...\n";
  }

  TempDir tmp_{"brief-e2e"};
  // Members are initialised in the order of declaration and root_ uses long_, so the spans must
  // stay above it. They are fixed once per test, which lets certificates and expected text share
  // the same times.
  Span long_ = span(10, 1000), short_ = span(10, 20);
  Cert root_ = make("Brief Root", nullptr, 11, 1, long_, true);
  std::string port_;
};

TEST_F(Brief, CleanChainGolden) {
  // The serials are chosen to show the hex form: 0x1f2e prints as 1f2e and 4096 as 1000.
  const Cert inter = make("Brief Intermediate", &root_, 12, 0x1f2e, long_, true);
  const Cert leaf = make("localhost", &inter, 13, 4096, short_, false);
  ProcessResult r = runAgainst({leaf, inter}, {});
  // The root is not sent, so it has no numbered block; it appears only as the bundle's anchor at
  // the end of the chain.
  const std::string expected =
      opening() + certLines(0, "localhost", "Brief Intermediate", short_, "20 days left", "1000", leaf, true) +
      certLines(1, "Brief Intermediate", "Brief Root", long_, "1000 days left", "1f2e", inter, false) +
      "chain: [0] server \u2192 [1] server \u2192 bundle (anchor)\n"
      "  0 server CN=localhost\n  1 server CN=Brief Intermediate\n  2 bundle CN=Brief Root\n"
      "verified for localhost\n" +
      connectionLine() + "no findings\n" + kFarewell;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Root → A → B → C → leaf, sent as leaf, B, C: the leaf's issuer comes
// after B, A is not sent, and the leaf expires within -warn-days.
TEST_F(Brief, BrokenChainGolden) {
  const Cert a = make("Brief A", &root_, 21, 0xa, long_, true);
  const Cert b = make("Brief B", &a, 22, 0xb, long_, true);
  const Cert c = make("Brief C", &b, 23, 0xc, long_, true);
  const Cert leaf = make("localhost", &c, 24, 0xd, short_, false);
  // With 30 days only the leaf, at 20, is close to expiry; the CAs have 1000 left and must not be
  // reported.
  ProcessResult r = runAgainst({leaf, b, c}, {"-warn-days", "30"});
  // Numbers in the findings are positions as sent: leaf 0, B 1, C 2. C issued the leaf and B
  // issued C, which makes the right order 0, 2, 1. A is named as missing because B, the last link
  // sent, was issued by it.
  const std::string expected =
      opening() + certLines(0, "localhost", "Brief C", short_, "20 days left", "d", leaf, true) +
      certLines(1, "Brief B", "Brief A", long_, "1000 days left", "b", b, false) +
      certLines(2, "Brief C", "Brief B", long_, "1000 days left", "c", c, false) +
      "chain: not verified\n"
      "NOT verified: x509: certificate signed by unknown authority\n" +
      connectionLine() +
      "error: The server does not send the issuer of CN=Brief B: CN=Brief A is missing.\n"
      "    fix: Send CN=Brief A after CN=Brief B. If CN=Brief A is your private root, clients need it in their "
      "trust store instead.\n"
      "warning: CN=localhost expires in 20 days, within the 30 days of -warn-days.\n"
      "    fix: Renew CN=localhost before it expires.\n"
      "warning: The server sends its certificates out of order: certificate 2 (CN=Brief C) issues certificate 0 "
      "but does not come right after it.\n"
      "    fix: Send the certificates in this order: 0, 2, 1.\n" +
      kFarewell;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  // A chain that does not verify is a finding, not a failure of the program, so the status is
  // still 0.
  EXPECT_EQ(r.exitStatus, 0);
}

// Whatever a pseudo-terminal's master side holds once the child is gone.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // A timeout of 0 never waits: no data now means done. That is right only after the child has
    // exited, when nothing more can arrive.
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    // Once the slave side is closed, a read on the master may fail instead of returning 0, so both
    // end the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads the chain from a file, so no server is needed and only the terminal and the environment
// vary between rows.
TEST_F(Brief, ColourOnlyOnATerminalWithoutNoColor) {
  const Cert inter = make("Brief Intermediate", &root_, 12, 0x1f2e, long_, true);
  const Cert leaf = make("localhost", &inter, 13, 4096, short_, false);
  const std::string chain = tmp_.write("chain.pem", leaf.pem() + inter.pem());
  const std::vector<std::string> args = {"-brief", "-file", chain, "-roots", tmp_.write("roots.pem", root_.pem())};
  // The reset comes before the colon, so only the word itself is coloured.
  const std::string yellow = "\x1b[33mwarning\x1b[0m: ";
  struct Row {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, which the second row pins; only a value with content
  // turns colour off.
  const Row rows[] = {
      {"terminal", true, {}, true},
      {"terminal, NO_COLOR empty", true, {"NO_COLOR="}, true},
      {"terminal, NO_COLOR set", true, {"NO_COLOR=1"}, false},
      {"pipe", false, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions o;
    // Keeps a NO_COLOR in the environment of whoever runs the tests from deciding the result; a
    // row that wants it sets its own.
    o.unsetEnv = {"NO_COLOR"};
    o.env = row.env;
    std::string out;
    if (row.terminal) {
      // O_NOCTTY, here and on the slave, keeps the pseudo-terminal from becoming the test's
      // controlling terminal. The slave can be opened only after grantpt and unlockpt.
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      ASSERT_GE(slave, 0);
      o.stdoutFd = slave;
      // Nothing reads the master while the child runs, so the report has to fit in the terminal's
      // buffer.
      ProcessResult r = runChainpeek(args, o);
      ::close(slave);
      // The output is collected before the master is closed, since closing it would discard what
      // is still buffered.
      out = drain(master);
      ::close(master);
      EXPECT_EQ(r.exitStatus, 0);
    } else {
      out = runChainpeek(args, o).out;
    }
    EXPECT_NE(out.find("file " + chain), std::string::npos) << out;  // a file's connection line
    // Comparing presence with the row's flag tests both ways: the coloured text must be there in
    // coloured rows and must be missing in the others.
    EXPECT_EQ(out.find("\x1b[32mverified\x1b[0m (no name checked)") != std::string::npos, row.coloured) << out;
    EXPECT_EQ(out.find(yellow) != std::string::npos, row.coloured) << out;
    // Catches any stray escape sequence in a plain row, which the two exact strings above would
    // miss.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, row.coloured) << out;
  }
}

}  // namespace
}  // namespace chainpeek::testing

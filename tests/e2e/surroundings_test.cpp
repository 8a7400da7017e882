// What the process is handed besides its arguments: standard streams that
// are closed or non-blocking, and a process limit that leaves no room for a
// thread. None of it may cost the user output or put the program's words on
// the wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cert_factory.h"
#include "support/loopback_socket.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "unit/starttls/fake_conn.h"
#include "unit/starttls/ldap_peer.h"

namespace chainpeek::testsupport {
namespace {

using namespace std::chrono_literals;
using starttls::testing::LdapPeer;

const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";

Bytes hex(const std::string& s) { return starttls::testing::FakeConn::fromHex(s); }

// The StartTLS ExtendedRequest with message ID 1, and a success answer.
const Bytes kStartTlsRequest = hex(
    "30 1d 02 01 01 77 18 80 16"
    "31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 37");
const Bytes kStartTlsSuccess = hex("30 0c 02 01 01 78 07 0a 01 00 04 00 04 00");

// Splits a byte stream into TLS records; false if anything in it is not one.
bool onlyTlsRecords(const Bytes& stream, size_t& records) {
  records = 0;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 5) return false;
    const uint8_t type = stream[at];
    if (type < 20 || type > 23 || stream[at + 1] != 3) return false;
    const size_t length = (size_t{stream[at + 3]} << 8) | stream[at + 4];
    if (stream.size() - at - 5 < length) return false;
    at += 5 + length;
    ++records;
  }
  return true;
}

// With standard output closed, the first descriptor the program opens would
// be number 1. The direct mode prints its report in the middle of the
// handshake, so a scripted server sends a TLS 1.2 ServerHello, Certificate
// and (too early, to end it) ServerHelloDone, and records everything that
// comes back until the client goes.
TEST(ClosedStandardStreams, DirectModeSendsOnlyTlsWithStdoutClosed) {
  using namespace testing::tls;
  const testing::Cert leaf = testing::chainOf(1, "localhost").front();
  ServerHelloSpec hello;
  hello.cipherSuite = 0xC02B;  // ECDHE-ECDSA-AES128-GCM-SHA256, for the EC leaf
  Bytes flight;
  for (const Bytes& message : {serverHello(hello), certificate12({leaf.der}), handshake(kServerHelloDone, {})}) {
    const Bytes r = record(kHandshake, 0x0303, message);
    flight.insert(flight.end(), r.begin(), r.end());
  }
  testing::Script script;
  script.readRecord().send(flight).close();
  testing::ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok()) << peer.startError();

  ProcessOptions o;
  o.closedStreams = {1};
  ProcessResult r = runChainpeek({"-ip", "127.0.0.1", "-port", std::to_string(peer.port())}, o);
  std::vector<testing::Transcript> seen = peer.wait();

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].records.size(), 1u) << seen[0].error;
  // The ClientHello, then at most the alert that ends the handshake.
  const std::string received(seen[0].received.begin(), seen[0].received.end());
  size_t records = 0;
  EXPECT_TRUE(onlyTlsRecords(seen[0].received, records)) << received.substr(seen[0].records[0].size());
  EXPECT_LE(records, 2u);
}

TEST(ClosedStandardStreams, LdapModeSendsOnlyLdapAndTlsWithStdoutClosed) {
  // The progress line of the LDAP mode is printed right after the dial.
  LdapPeer peer(kStartTlsSuccess, LdapPeer::Then::ReadRecordThenClose);
  ProcessOptions o;
  o.closedStreams = {1};
  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", std::to_string(peer.port())}, o);
  peer.finish();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const Bytes& request = peer.request();
  EXPECT_EQ(request, kStartTlsRequest) << std::string(request.begin(), request.end());
  size_t records = 0;
  const Bytes& after = peer.afterReply();
  EXPECT_TRUE(onlyTlsRecords(after, records)) << std::string(after.begin(), after.end());
  EXPECT_EQ(records, 1u);
}

TEST(ClosedStandardStreams, LdapLogLineStaysOffTheWireWithStderrClosed) {
  // A notice of disconnection: the LDAP client logs it on standard error.
  LdapPeer peer(hex("30 0c 02 01 00 78 07 0a 01 34 04 00 04 00"), LdapPeer::Then::ReadUntilEof);
  ProcessOptions o;
  o.closedStreams = {2};
  const std::string port = std::to_string(peer.port());
  ProcessResult r = runChainpeek({"-ldap", "-ip", "127.0.0.1", "-port", port, "-timeout", "0"}, o);
  peer.finish();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(peer.request(), kStartTlsRequest);
  const Bytes& after = peer.afterReply();
  EXPECT_EQ(std::string(after.begin(), after.end()), "");
  // Standard output is unaffected.
  EXPECT_TRUE(r.out.starts_with("I'm going to connect to '127.0.0.1:" + port + "'...\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out;
}

// Standard output handed over non-blocking (the flag belongs to the pipe,
// so the parent's choice is the child's too), into a pipe of one page whose
// reader only starts once the program has filled it and either waits or
// has given up.
// A report or document lost to a full disk is said once on standard error
// in every mode; a run judged by its status (-json, -exit-status) then
// fails, whatever its outcome, and the others keep their status.
TEST(UnwritableStandardOutput, TheLossIsSaidAndAJudgedRunFails) {
  testing::LoopbackSocket refusing(false, testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  const std::vector<std::string> target = {"-ip", "127.0.0.1", "-port", std::to_string(refusing.port())};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), target.begin(), target.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"report", with({}), 0},
      {"-version", {"-version"}, 0},
      {"-json", with({"-json"}), 1},
      {"-exit-status", with({"-exit-status"}), 1},  // 4 when the report is written
      {"-json -exit-status", with({"-json", "-exit-status"}), 1},
      {"-json -version", {"-json", "-version"}, 1},
  };
  for (const Case& c : cases) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ProcessOptions o;
    o.stdoutFd = full;
    ProcessResult r = runChainpeek(c.args, o);
    ::close(full);
    EXPECT_EQ(r.err, "chainpeek: write to standard output: no space left on device\n") << c.name;
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
  }
}

TEST(NonBlockingStandardOutput, SlowReaderStillGetsTheWholeReport) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<testing::Cert> chain = testing::chainOf(3, "localhost");
  testing::TlsServerOptions so;
  so.useChain(chain);
  testing::TlsServer server(so);
  ASSERT_TRUE(server.ok()) << server.startError();
  const std::string bundle = dir.write("roots.pem", chain.back().pem());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int readEnd = fds[0], writeEnd = fds[1];
  const int capacity = ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  ASSERT_EQ(::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK), 0);

  ProcessResult r;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    ProcessOptions o;
    o.stdoutFd = writeEnd;
    r = runChainpeek({"-host", "localhost", "-ip", "127.0.0.1", "-port", std::to_string(server.port()),
                      "-roots", bundle, "-timeout", "30"},
                     o);
    ended = true;
  });

  // Hold back until the pipe has been at least half full and unchanged for
  // a while (the program waits), or the program has ended (it gave up).
  int held = 0;
  auto changedAt = std::chrono::steady_clock::now();
  const auto giveUpAt = changedAt + 20s;
  while (!ended && std::chrono::steady_clock::now() < giveUpAt) {
    int now = 0;
    ::ioctl(readEnd, FIONREAD, &now);
    if (now != held) held = now, changedAt = std::chrono::steady_clock::now();
    if (held >= capacity / 2 && std::chrono::steady_clock::now() - changedAt > 300ms) break;
    std::this_thread::sleep_for(20ms);
  }

  std::string out;
  for (;;) {
    char buf[1024];
    ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Slowly: the program meets a full pipe again and again.
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (ended) {
      // Whatever was written before the end is in the pipe by now.
      n = ::read(readEnd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      break;
    }
    pollfd p{readEnd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  runner.join();
  ::close(readEnd);
  ::close(writeEnd);

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_GT(out.size(), static_cast<size_t>(capacity)) << "the report must not fit the pipe";
  EXPECT_NE(out.find("I've connected, and the server gave me 3 certificates\n"), std::string::npos) << out;
  for (const testing::Cert& c : chain) EXPECT_NE(out.find(c.pem()), std::string::npos) << out;
  EXPECT_NE(out.find("This connection is verified! Congratulations!\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n" + kFarewell)) << out;
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// The name lookup runs on a thread of its own. Under a process limit that
// the user has already reached, no thread can start; the run must still end
// as a failed or completed connection, never with an uncaught exception.
// A privileged process ignores the limit, so as root the binary runs as
// nobody, from a copy that nobody can read.
TEST(ProcessLimit, NoThreadForTheLookupStillEndsWithTheFailureLine) {
  if (!executable("/usr/bin/prlimit")) GTEST_SKIP() << "needs /usr/bin/prlimit to set a process limit";
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> wrapper;
  std::string binary = CHAINPEEK_BINARY;
  if (::geteuid() == 0) {
    if (!executable("/usr/bin/setpriv")) GTEST_SKIP() << "running as root needs /usr/bin/setpriv to drop to nobody";
    namespace fs = std::filesystem;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open);
    binary = dir.path() + "/chainpeek";
    fs::copy_file(CHAINPEEK_BINARY, binary);
    fs::permissions(binary, open);
    wrapper = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit"};
  }
  wrapper.insert(wrapper.end(), {"--nproc=1", "--"});
  const std::string launcher = ::geteuid() == 0 ? "/usr/bin/setpriv" : "/usr/bin/prlimit";
  auto runLimited = [&](const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all = wrapper;
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions o;
    // The leak checker stops the world with a thread of its own, which the
    // limit would deny it.
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    o.workDir = "/";
    return runProcess(launcher, all, o);
  };

  // The set-up must work (dropping to nobody, a binary nobody can run) and
  // the limit must bite: a shell cannot start a child under it.
  ProcessResult version = runLimited(binary, {"-version"});
  if (version.exitStatus != 0)
    GTEST_SKIP() << "cannot run the binary as an unprivileged user under a process limit: " << version.err;
  ProcessResult control = runLimited("/bin/sh", {"-c", "/bin/true && echo started"});
  if (control.out == "started\n")
    GTEST_SKIP() << "the process limit does not bite here: a shell under it still started a child";

  testing::LoopbackSocket refusing(false, testing::LoopbackSocket::Kind::BoundOnly);
  ASSERT_EQ(refusing.error(), "");
  const std::string port = std::to_string(refusing.port());
  ProcessResult r = runLimited(binary, {"-host", "localhost", "-port", port});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The lookup still happened: the error is the refused connection to an
  // address that localhost resolved to.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("I'm going to connect to 'localhost:" + port +
                        "'\\.\\.\\.\nOh no! I failed to connect :\\( err='dial tcp (127\\.0\\.0\\.1|\\[::1\\]):" + port +
                        ": connect: connection refused'\n")))
      << r.out;
}

}  // namespace
}  // namespace chainpeek::testsupport

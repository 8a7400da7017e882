// Records that the client drops without effect, slipped into a real
// server's flight: a few leave the handshake intact, a stream of them ends
// it. The server is libssl, so a completed handshake is one it accepted and
// an aborted one shows the alert it received.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "flights.h"
#include "peers.h"
#include "net/dial.h"
#include "support/tls_server.h"
#include "tls/client.h"

namespace chainpeek::tls {
namespace {

using flights::handshake;
using flights::record;
using testpeers::LibsslServer;
using testpeers::ServerOptions;

// Passes the server's records through unchanged, and at every record
// boundary puts in what inject(records passed so far) returns.
class InjectingConn : public net::Conn {
 public:
  using Injector = std::function<Bytes(size_t recordsSoFar)>;
  InjectingConn(net::Conn& inner, Injector inject) : inner_(inner), inject_(std::move(inject)) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    while (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
      if (asked_ != records_) {
        asked_ = records_;
        out_ = inject_(records_);
        continue;
      }
      if (in_.size() >= 5 && in_.size() >= 5 + static_cast<size_t>(in_[3] << 8 | in_[4])) {
        size_t n = 5 + static_cast<size_t>(in_[3] << 8 | in_[4]);
        out_.assign(in_.begin(), in_.begin() + static_cast<long>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        ++records_;
        continue;
      }
      uint8_t chunk[4096];
      auto r = inner_.read(chunk);
      if (!r.ok()) return r.error();
      if (*r == 0) {
        out_ = std::move(in_);  // a partial record at the end goes through as it is
        in_.clear();
        if (out_.empty()) return size_t{0};
        continue;
      }
      in_.insert(in_.end(), chunk, chunk + *r);
    }
    // One record (or one injection) per read, so nothing after the record
    // that completes the handshake is taken before the handshake is over.
    size_t n = std::min(buf.size(), out_.size() - outAt_);
    std::copy_n(out_.begin() + static_cast<long>(outAt_), n, buf.begin());
    outAt_ += n;
    return n;
  }
  Status writeAll(ByteView data) override { return inner_.writeAll(data); }
  void setDeadline(net::Deadline d) override { inner_.setDeadline(d); }
  Status close() override { return inner_.close(); }

 private:
  net::Conn& inner_;
  Injector inject_;
  Bytes in_, out_;
  size_t outAt_ = 0;
  size_t records_ = 0;
  size_t asked_ = SIZE_MAX;
};

const Bytes kWarningAlert = record(21, Bytes{1, 112});  // unrecognized_name, as a warning
const Bytes kHelloRequest = record(22, handshake(HandshakeType::HelloRequest, {}));
const Bytes kChangeCipherSpec = record(20, Bytes{1});

struct Case {
  const char* name;
  int version;
  // Where the records go: in TLS 1.2 after the ServerHello, in TLS 1.3 after
  // the first encrypted record, past the server's own change_cipher_spec.
  size_t afterRecord;
  std::vector<Bytes> pattern;  // repeated to make up the count
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Bytes repeat(const std::vector<Bytes>& pattern, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), pattern[i % pattern.size()].begin(), pattern[i % pattern.size()].end());
  return out;
}

class IgnoredRecords : public ::testing::TestWithParam<Case> {
 protected:
  struct Run {
    Status status;
    bool serverAccepted = false;
    std::string serverError;
    int callbackCalls = 0;
  };

  static Run handshakeWith(int count) {
    const Case& c = GetParam();
    Cert root = testing::rootCA("Ignored Records Root");
    ServerOptions opts;
    opts.chain = {testing::leafFor("server.test", root), root};
    opts.minVersion = opts.maxVersion = c.version;
    LibsslServer server(opts);
    InjectingConn conn(server.conn(), [&](size_t passed) {
      return passed == c.afterRecord + 1 ? repeat(c.pattern, count) : Bytes{};
    });
    Client client(conn);
    Run run;
    Config config;
    config.verifyPeerCertificate = [&run](const std::vector<Bytes>&) {
      ++run.callbackCalls;
      return Status::success();
    };
    run.status = client.handshake(config);
    // An aborted client leaves the server waiting for its next flight.
    if (!run.status.ok()) (void)server.conn().close();
    run.serverAccepted = server.finish();
    run.serverError = server.serverError;
    return run;
  }
  using Cert = testing::Cert;
};

TEST_P(IgnoredRecords, SixteenInARowLeaveTheHandshakeIntact) {
  for (int count : {1, 2, 16}) {
    Run run = handshakeWith(count);
    EXPECT_TRUE(run.status.ok()) << count << ": " << run.status.error().text;
    EXPECT_TRUE(run.serverAccepted) << count << ": " << run.serverError;
    EXPECT_EQ(run.callbackCalls, 1) << count;
  }
}

TEST_P(IgnoredRecords, SeventeenInARowEndItWithUnexpectedMessage) {
  Run run = handshakeWith(17);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text, "tls: too many ignored records");
  EXPECT_FALSE(run.serverAccepted);
  EXPECT_NE(run.serverError.find("alert unexpected message"), std::string::npos) << run.serverError;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IgnoredRecords,
    ::testing::Values(Case{"Tls12WarningAlerts", TLS1_2_VERSION, 0, {kWarningAlert}},
                      Case{"Tls12HelloRequests", TLS1_2_VERSION, 0, {kHelloRequest}},
                      Case{"Tls12WarningsAndHelloRequestsMixed", TLS1_2_VERSION, 0, {kWarningAlert, kHelloRequest}},
                      Case{"Tls13ChangeCipherSpecs", TLS1_3_VERSION, 2, {kChangeCipherSpec}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the handshake an empty application-data record carries nothing
// either, and falls under the same cap. The records are sealed with the
// server's traffic secret from libssl's key log; the server sends no
// tickets, so they are the first under that key.
TEST(IgnoredRecordsAfterHandshake, EmptyApplicationDataUpToTheCap) {
  using namespace std::chrono_literals;
  for (int count : {16, 17}) {
    SCOPED_TRACE(count);
    std::mutex mu;
    std::condition_variable logged;
    Bytes serverSecret;
    testing::TlsServerOptions o;
    o.useChain({testing::leafFor("server.test", testing::rootCA("Ignored Records Root"))});
    o.minVersion = o.maxVersion = TLS1_3_VERSION;
    o.cipherSuites = "TLS_AES_128_GCM_SHA256";
    o.ticketCount = 0;
    o.ioTimeout = 5000ms;
    o.keylog = [&](const std::string& line) {
      if (line.rfind("SERVER_TRAFFIC_SECRET_0 ", 0) != 0) return;
      std::string hex = line.substr(line.rfind(' ') + 1);
      std::lock_guard<std::mutex> lock(mu);
      serverSecret.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        serverSecret.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      logged.notify_all();
    };
    testing::TlsServer server(o);
    ASSERT_TRUE(server.ok()) << server.startError();
    auto tcp = net::dial(server.address(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(tcp.ok()) << tcp.error().text;

    Client* client = nullptr;
    bool injected = false;
    InjectingConn conn(**tcp, [&](size_t) {
      if (client == nullptr || !client->handshakeComplete() || injected) return Bytes{};
      injected = true;
      // libssl may log the secret only after its Finished is on the wire.
      std::unique_lock<std::mutex> lock(mu);
      logged.wait_for(lock, 5s, [&] { return !serverSecret.empty(); });
      TrafficKeys keys = trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, serverSecret);
      auto prot = makeTls13Protection(crypto::Cipher::Aes128Gcm, keys.key, keys.iv);
      auto sealed = [&](std::string_view text) {
        ContentType type = ContentType::ApplicationData;
        Bytes body = prot->seal(type, 0x0303, asBytes(text));
        return record(static_cast<uint8_t>(type), body);
      };
      Bytes out;
      for (int i = 0; i < count; ++i) out = flights::concat({out, sealed("")});
      return flights::concat({out, sealed("ping")});
    });
    Client c(conn);
    client = &c;
    Status s = c.handshake({});
    ASSERT_TRUE(s.ok()) << s.error().text;

    uint8_t buf[16];
    auto n = c.read(buf);
    (void)(**tcp).close();
    auto seen = server.wait();
    ASSERT_EQ(seen.size(), 1u);
    if (count == 16) {
      ASSERT_TRUE(n.ok()) << n.error().text;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text, "tls: too many ignored records");
      EXPECT_EQ(seen[0].alertsReceived, std::vector<uint8_t>{10});
    }
  }
}

}  // namespace
}  // namespace chainpeek::tls

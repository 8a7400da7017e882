// Records that the client drops without effect, slipped into a real
// server's flight: a few leave the handshake intact, a stream of them ends
// it. The server is libssl, so a completed handshake is one it accepted and
// an aborted one shows the alert it received.
#include <gtest/gtest.h>

#include "flights.h"
#include "peers.h"
#include "tls/client.h"

namespace chainpeek::tls {
namespace {

using flights::handshake;
using flights::record;
using testpeers::LibsslServer;
using testpeers::ServerOptions;

// Passes the server's records through unchanged and puts `inject` right
// after the record with index `afterRecord` (counting from 0).
class InjectingConn : public net::Conn {
 public:
  InjectingConn(net::Conn& inner, size_t afterRecord, Bytes inject)
      : inner_(inner), afterRecord_(afterRecord), inject_(std::move(inject)) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    while (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
      if (in_.size() >= 5 && in_.size() >= 5 + static_cast<size_t>(in_[3] << 8 | in_[4])) {
        size_t n = 5 + static_cast<size_t>(in_[3] << 8 | in_[4]);
        out_.assign(in_.begin(), in_.begin() + static_cast<long>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        if (records_++ == afterRecord_) out_.insert(out_.end(), inject_.begin(), inject_.end());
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
  size_t afterRecord_;
  Bytes inject_;
  Bytes in_, out_;
  size_t outAt_ = 0;
  size_t records_ = 0;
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
    InjectingConn conn(server.conn(), c.afterRecord, repeat(c.pattern, count));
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

}  // namespace
}  // namespace chainpeek::tls

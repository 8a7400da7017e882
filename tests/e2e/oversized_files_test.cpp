// Files too large to be a trust bundle or store file, against a real TLS
// server on loopback: the run reads no more than its limit, says so, and
// ends with its farewell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cert_factory.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "verify/file_io.h"

namespace chainpeek::testing {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runChainpeek;

const std::string kFarewell = "Goodbye from chainpeek 1.9.0!\n";

class OversizedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Sparse: the size is claimed without writing the bytes.
    big_ = tmp_.write("big.pem", chain_[1].pem());
    ASSERT_EQ(::truncate(big_.c_str(), static_cast<off_t>(verify::kMaxFileSize) + 1), 0);
  }

  // Serves leaf and root once and runs the binary against it.
  // Should reading ever be unbounded again, the sanitizer's allocation cap
  // ends the run instead of the machine's memory.
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    TlsServerOptions so;
    so.useChain(chain_);
    TlsServer server(so);
    EXPECT_TRUE(server.ok()) << server.startError();
    port_ = std::to_string(server.port());
    args.insert(args.begin(), {"-host", "localhost", "-ip", "127.0.0.1", "-port", port_});
    ProcessOptions o;
    o.env = std::move(env);
    o.env.push_back("ASAN_OPTIONS=max_allocation_size_mb=256");
    ProcessResult r = runChainpeek(args, o);
    server.wait();
    return r;
  }

  TempDir tmp_{"oversized-e2e"};
  std::vector<Cert> chain_ = chainOf(2, "localhost");
  std::string big_;
  std::string port_;
};

TEST_F(OversizedFile, BundleOverTheLimitIsAReadFailure) {
  for (const std::string& path : {std::string("/dev/zero"), big_}) {
    ProcessResult r = run({"-roots", path});
    EXPECT_EQ(r.out, "I'm going to use '" + path + "' as my roots\nI'm going to connect to '127.0.0.1:" + port_ +
                         "'...\nI couldn't read that file: read " + path + ": file too large\n" + kFarewell);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0) << path;
  }
}

TEST_F(OversizedFile, StoreFileOverTheLimitIsUnreadableAndTheRunEndsNormally) {
  // The store's directory holds only a file over the limit, which is skipped.
  const std::string dir = tmp_.path();
  ProcessResult r = run({}, {"SSL_CERT_FILE=/dev/zero", "SSL_CERT_DIR=" + dir});
  const std::string verdict =
      "I couldn't verify this connection.\nI got the error: 'x509: failed to load system roots and no roots "
      "provided; read /dev/zero: file too large'\n";
  size_t at = r.out.find(verdict);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cert 0\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out.substr(at);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  // The same file given as the store's file, with the certificate beside it
  // in the directory: the certificate anchors the chain.
  tmp_.write("root.pem", chain_[1].pem());
  ProcessResult ok = run({}, {"SSL_CERT_FILE=" + big_, "SSL_CERT_DIR=" + dir});
  EXPECT_NE(ok.out.find("\nThis connection is verified! Congratulations!\n"), std::string::npos) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(kFarewell));
  EXPECT_EQ(ok.exitStatus, 0);
}

}  // namespace
}  // namespace chainpeek::testing

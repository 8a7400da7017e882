// A real OpenLDAP slapd as an independent StartTLS peer: started as this
// test's child on a free loopback port, from a throw-away configuration
// directory, with the certificate and key the test hands it.
//
//   Slapd slapd(leaf.pem(), leaf.key.privateKeyPem(), root.pem());
//   ASSERT_TRUE(slapd.started()) << slapd.log();
//   ... connect to slapd.address() ...
//   slapd.waitForLog("closed");  // the connection's end in slapd's own log
//
// The server stops (SIGTERM to its PID, SIGKILL after a grace period) and the
// directory goes away when the object is destroyed; a watchdog stops it on
// its own after a few minutes should a test hang, so no server outlives it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {

using testing::TempDir;

class Slapd {
 public:
  Slapd(const std::string& certPem, const std::string& keyPem, const std::string& caPem);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  bool started() const { return process_ != nullptr; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads slapd's log until it holds `needle` (true) or slapd ended (false).
  bool waitForLog(const std::string& needle);
  // The log so far. slapd runs with -d stats,packets,conns: connections,
  // TLS sessions and every read and write on them.
  std::string log() const;

  // The part of the log after the last connection's "TLS established" line,
  // empty when no TLS session was established.
  std::string logAfterTlsEstablished() const;

  // Whether slapd's TLS layer read a clean end of the last TLS session: it
  // reports close_notify as a read of 0 bytes, where a bare TCP close is a
  // read error and an LDAP request (Unbind) a read of its bytes.
  bool lastTlsSessionEndedWithCloseNotify() const;
  // Lines of the last TLS session that report a failed read, other than
  // "try again" on slapd's non-blocking socket.
  std::vector<std::string> failedReadsInLastTlsSession() const;

 private:
  bool tryStart(int port);

  TempDir dir_{"chainpeek-slapd"};  // removed after slapd is gone
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
  std::string failedLog_;  // what a slapd that failed to start said

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace chainpeek::testsupport

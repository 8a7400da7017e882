#include "support/slapd.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/loopback_socket.h"

namespace chainpeek::testsupport {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr int kStartAttempts = 5;
// Far beyond any test's need; only a hung test ever meets it.
constexpr auto kLongestLife = std::chrono::minutes(4);

// A port that was free a moment ago. slapd cannot report a port it chose
// itself, so a lost race shows as a failed start and is retried.
int freeLoopbackPort() {
  using testing::LoopbackSocket;
  return LoopbackSocket(false, LoopbackSocket::Kind::BoundOnly).port();
}

}  // namespace

Slapd::Slapd(const std::string& certPem, const std::string& keyPem, const std::string& caPem) {
  if (!dir_.ok()) return;
  // No database: StartTLS is answered by the frontend alone.
  dir_.write("slapd.conf", "TLSCertificateFile " + dir_.write("cert.pem", certPem) + "\n" +
                               "TLSCertificateKeyFile " + dir_.write("key.pem", keyPem) + "\n" +
                               "TLSCACertificateFile " + dir_.write("ca.pem", caPem) + "\n");
  for (int i = 0; i < kStartAttempts && !process_; ++i) tryStart(freeLoopbackPort());
  if (!process_) return;
  watchdog_ = std::thread([this, pid = process_->pid()] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLongestLife, [this] { return stopping_; })) ::kill(pid, SIGTERM);
  });
}

bool Slapd::tryStart(int port) {
  if (port == 0) return false;
  auto p = std::make_unique<BackgroundProcess>(
      kSlapd, std::vector<std::string>{"-d", "stats,packets,conns", "-f", dir_.path() + "/slapd.conf", "-h",
                                       "ldap://127.0.0.1:" + std::to_string(port) + "/"});
  if (!p->started()) return false;
  // The daemon thread calls listen() only after "slapd starting"; it logs
  // the listener when it adds it to its poll set, which is after that.
  if (!p->waitForOutput("slapd starting") || !p->waitForOutput(" listener=0x")) {
    failedLog_ += p->stop(SIGKILL).out;
    return false;
  }
  port_ = port;
  process_ = std::move(p);
  return true;
}

Slapd::~Slapd() {
  if (watchdog_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  // The watchdog is gone before the child is reaped, so its PID is never
  // signalled after it could have been reused.
  process_.reset();
}

bool Slapd::waitForLog(const std::string& needle) {
  return process_ && process_->waitForOutput(needle);
}

std::string Slapd::log() const { return process_ ? process_->output() : failedLog_; }

std::string Slapd::logAfterTlsEstablished() const {
  const std::string all = log();
  const size_t at = all.rfind("TLS established");
  return at == std::string::npos ? std::string() : all.substr(at);
}

bool Slapd::lastTlsSessionEndedWithCloseNotify() const {
  const std::string session = logAfterTlsEstablished();
  // "ldap_read" is the LDAP layer reading through TLS; 8 is its first ask.
  return session.find("ldap_read: want=8, got=0") != std::string::npos &&
         session.find("ldap_read: want=8, got=8") == std::string::npos;
}

std::vector<std::string> Slapd::failedReadsInLastTlsSession() const {
  std::vector<std::string> failed;
  std::istringstream lines(logAfterTlsEstablished());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("_read: want=") == std::string::npos || line.find(" error=") == std::string::npos)
      continue;
    if (line.find("Resource temporarily unavailable") == std::string::npos) failed.push_back(line);
  }
  return failed;
}

}  // namespace chainpeek::testsupport

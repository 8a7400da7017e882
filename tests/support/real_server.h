// What the launchers of real servers from Debian (Postfix, Dovecot, vsftpd,
// Prosody, PostgreSQL) share: a throw-away directory for the configuration,
// data and certificate files, free loopback ports, a start that is retried
// when a port was taken in the meantime, a bounded wait until the server
// answers, and a stop by PID.
//
//   Postgres pg(ServerTls::offering(chain, key));
//   if (!pg.started()) GTEST_SKIP() << pg.startError();
//   ... connect to 127.0.0.1:pg.port() ...
//
// Tests run as root; a server that refuses root runs as its package's
// system user, which then owns its files. The server's output goes to a log
// file in the directory (read with log()), so a chatty server never blocks
// on a full pipe. The destructor stops the server (SIGTERM to its PID,
// SIGKILL after a grace period) before the directory goes; the server dies
// with the test process (PR_SET_PDEATHSIG), and a watchdog stops it after a
// few minutes should a test hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace chainpeek::testsupport {

// The certificate side of a server's configuration.
struct ServerTls {
  bool offered = true;  // false: the server's own configuration without TLS
  std::vector<std::string> chainPems;  // leaf first, as the server presents them
  std::string keyPem;                  // the leaf's private key

  static ServerTls offering(std::vector<std::string> chain, std::string key) {
    return {true, std::move(chain), std::move(key)};
  }
  static ServerTls none() { return {false, {}, {}}; }
  // The chain as one PEM file.
  std::string chain() const {
    std::string all;
    for (const std::string& p : chainPems) all += p;
    return all;
  }
};

// How to tell that a server answers: after connecting, send `send` (may be
// empty) and read until `expect` has been seen.
struct ReadyProbe {
  std::string send;
  std::string expect;
};

class RealServer {
 public:
  virtual ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  bool started() const { return process_ != nullptr; }
  // Stops the server now and waits for it, so that its log is complete
  // (what it logs as a client leaves is written by then). Idempotent.
  void stop();
  // Why the server did not start, with the end of its log; empty once started.
  const std::string& startError() const { return startError_; }
  // The server's own log so far.
  std::string log() const;
  const std::string& directory() const { return dir_.path(); }

 protected:
  explicit RealServer(const std::string& name);

  // Whether the program exists and the directory was made; else sets the
  // start error.
  bool prepare(const std::string& program);
  // Writes a file into the directory, owned by `user` (empty: root) with
  // `mode`; returns its path.
  std::string writeFile(const std::string& name, const std::string& content, const std::string& user = "",
                        mode_t mode = 0644);
  // Makes a directory (and its parents) in the directory, owned by `user`.
  std::string makeDir(const std::string& name, const std::string& user = "", mode_t mode = 0755,
                      const std::string& group = "");
  // Runs `program` (as `user` when given) until probe i answers on port i,
  // trying fresh ports when the server ends (a port taken meanwhile);
  // `configure` writes what depends on the ports before each try and returns
  // the program's arguments.
  // With `guarded`, the program runs under a shell that passes a stop on to
  // it, for a server whose parent-death signal does not last and which would
  // so outlive a test that died.
  bool start(const std::string& program, int portCount, const std::string& user,
             const std::function<std::vector<std::string>(const std::vector<int>& ports)>& configure,
             const std::vector<ReadyProbe>& probes, bool guarded = false);
  // Records why the server cannot start (the first reason only).
  void fail(const std::string& why);
  // Ports of the running server, in the order start() was asked for them.
  const std::vector<int>& ports() const { return ports_; }
  // What stops the server quickly and cleanly (PostgreSQL: SIGINT, since
  // its SIGTERM waits for every client to leave).
  int stopSignal_ = 15;

  testing::TempDir dir_;  // removed after the server is gone

 private:
  bool tryStart(const std::string& program, const std::string& user, const std::vector<std::string>& args,
                const std::vector<int>& ports, const std::vector<ReadyProbe>& probes, bool guarded,
                bool* portTaken);

  std::string name_;
  std::string logPath_;
  std::vector<int> ports_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string startError_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// A loopback TCP exchange used by the launchers' probes and by tests that
// need the raw bytes a server sends: connect to 127.0.0.1:port, send `send`,
// then read until `expect` shows up, the peer closes or `within` passes.
// Returns what was read; *error says why it stopped short.
std::string exchangeOnce(int port, const std::string& send, const std::string& expect,
                         std::chrono::milliseconds within, std::string* error);

}  // namespace chainpeek::testsupport

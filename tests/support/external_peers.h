// Real TLS servers from other implementations, run as child processes:
// `openssl s_server` and `gnutls-serv` (the latter is how the 3DES suites
// get tested, e.g. with --priority NORMAL:+3DES-CBC:+RSA).
//
//   using namespace chainpeek::testing;
//   ExternalPeerOptions o;
//   o.useChain(chainOf(2, "server.test"));
//   o.args = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"};
//   auto peer = ExternalPeer::opensslServer(o);
//   if (!peer->ok()) GTEST_SKIP() << peer->startError();
//   std::string err;
//   int fd = peer->connect(&err);      // a connected, non-blocking socket
//   net::TcpConn conn(fd, peer->address());  // ... run the client over it ...
//
// Files (chain, key, a key log if asked for with "-keylogfile") live in a
// fresh temporary directory, which is also the server's working directory;
// the destructor ends the server by its PID (SIGTERM, then SIGKILL), reaps
// it and removes the directory. The server is also killed when the thread
// that started it ends (PR_SET_PDEATHSIG), so start it from the thread that
// outlives its use.
//
// s_server listens on 127.0.0.1 with an ephemeral port. gnutls-serv cannot be
// told to listen on loopback only, so it runs in a private network namespace
// of its own; connect() reaches into that namespace, and a program under
// test reaches it through namespacePrefix() (an nsenter command line). Where
// namespaces are not allowed, startError() says "no private network
// namespace" so that callers can skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "support/temp_dir.h"

namespace chainpeek::testing {

struct Cert;

struct ExternalPeerOptions {
  std::vector<std::string> certPems;  // leaf first, one PEM block each
  std::string keyPem;                 // the leaf's private key
  std::vector<std::string> args;      // appended to the server's command line
  std::string acceptHost = "127.0.0.1";  // s_server's loopback address (any of 127/8)
  std::chrono::milliseconds startTimeout{15000};

  // Certificates from every element, key from the first.
  ExternalPeerOptions& useChain(const std::vector<Cert>& chain);
};

class ExternalPeer {
 public:
  // openssl s_server -accept 127.0.0.1:0 -cert ... -key ... [-cert_chain ...]
  //   <args>
  static std::unique_ptr<ExternalPeer> opensslServer(const ExternalPeerOptions& options);
  // gnutls-serv -p PORT --x509certfile ... --x509keyfile ... <args>, in its
  // own network namespace.
  static std::unique_ptr<ExternalPeer> gnutlsServer(const ExternalPeerOptions& options);

  ~ExternalPeer();
  ExternalPeer(const ExternalPeer&) = delete;
  ExternalPeer& operator=(const ExternalPeer&) = delete;

  bool ok() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT"; for gnutls-serv valid only inside its namespace.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& directory() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // A new TCP connection to the server: a connected, non-blocking socket
  // owned by the caller, or -1 with *error set.
  int connect(std::string* error) const;

  // Prefix for running a program where it can reach address(): empty for
  // s_server, {"nsenter", "--net=/proc/PID/ns/net", "--"} for gnutls-serv.
  std::vector<std::string> namespacePrefix() const;

  // What the server printed so far (standard output and error together).
  std::string output() const;

 private:
  ExternalPeer() = default;
  // A peer with its own temporary directory, or with the reason it has none
  // or the options lack a certificate or key.
  static std::unique_ptr<ExternalPeer> prepare(const ExternalPeerOptions& options);
  bool launch(const std::vector<std::string>& argv, bool ownNetwork);
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

  std::string startError_;
  TempDir dir_{"chainpeek-peer"};  // removed after the server is gone
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int netnsFd_ = -1;  // the server's network namespace, when it has its own
  int outFd_ = -1;
  int stdinFd_ = -1;  // held open: s_server quits when its input ends
  std::thread drain_;
  mutable std::mutex mu_;
  std::string output_;
  bool outputEnded_ = false;
};

}  // namespace chainpeek::testing

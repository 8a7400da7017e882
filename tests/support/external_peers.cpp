/*
 * Forks a TLS server with its output and input on pipes, and learns from what it prints when it is
 * ready. A drain thread appends the output to output_ while the factories poll that text for a
 * marker, so both it and outputEnded_ are guarded by mu_. A factory returns a peer even on
 * failure, with the reason in startError_, and callers check ok() before they connect. The
 * destructor must end the process before it joins the drain, because the drain stops only when the
 * pipe closes.
 */
#include "support/external_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/cert_factory.h"
#include "support/netns.h"

namespace chainpeek::testing {

namespace {

// Inside its own namespace gnutls-serv can have any port; this one is fixed
// so nothing has to be read back from its output.
constexpr uint16_t kNamespacedPort = 4433;

// Writes straight to the descriptor: the child leaves through _exit, which would drop text still
// held in a stdio buffer.
void writeRaw(int fd, const char* text) {
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

// A non-blocking connect to 127.0.0.1:port from the calling thread's network
// namespace, given a few seconds.
int connectLoopback(uint16_t port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    // POLLOUT is also reported for a refused connection, so SO_ERROR decides whether it succeeded.
    // When poll runs out first, soError is still 0, which selects the "timed out" text.
    if (::poll(&p, 1, 5000) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
        soError != 0) {
      *error = std::string("connect: ") + (soError ? std::strerror(soError) : "timed out");
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// Replaces earlier certificates and key but leaves args alone. An empty chain leaves both empty,
// which prepare() turns into a start error.
ExternalPeerOptions& ExternalPeerOptions::useChain(const std::vector<Cert>& chain) {
  certPems.clear();
  for (const auto& c : chain) certPems.push_back(c.pem());
  keyPem = chain.empty() ? "" : chain.front().key.privateKeyPem();
  return *this;
}

std::unique_ptr<ExternalPeer> ExternalPeer::prepare(const ExternalPeerOptions& options) {
  std::unique_ptr<ExternalPeer> peer(new ExternalPeer());
  if (!peer->dir_.ok()) {
    peer->startError_ = "no temporary directory";
    return peer;
  }
  if (options.certPems.empty() || options.keyPem.empty()) {
    peer->startError_ = "no certificate or key";
    return peer;
  }
  return peer;
}

std::unique_ptr<ExternalPeer> ExternalPeer::opensslServer(const ExternalPeerOptions& options) {
  std::unique_ptr<ExternalPeer> peer = prepare(options);
  if (!peer->ok()) return peer;
  // Port 0 lets the kernel pick a free port, which is then read back from the ACCEPT line.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", options.acceptHost + ":0"};
  std::string cert = peer->dir_.write("cert.pem", options.certPems[0]);
  std::string key = peer->dir_.write("key.pem", options.keyPem);
  argv.insert(argv.end(), {"-cert", cert, "-key", key});
  // The leaf goes in its own file and the others, in order, into a second one: with three
  // certificates, chain.pem holds elements 1 and 2. A lone leaf gets no -cert_chain.
  if (options.certPems.size() > 1) {
    std::string text;
    for (size_t i = 1; i < options.certPems.size(); ++i) text += options.certPems[i];
    std::string chain = peer->dir_.write("chain.pem", text);
    argv.insert(argv.end(), {"-cert_chain", chain});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (!peer->launch(argv, /*ownNetwork=*/false)) return peer;

  if (!peer->waitForOutput("ACCEPT ", options.startTimeout)) {
    peer->startError_ = "s_server did not start listening: " + peer->output();
    return peer;
  }
  std::string out = peer->output();
  size_t at = out.find("ACCEPT ");
  size_t colon = out.find(':', at);
  size_t end = out.find('\n', at);
  if (colon == std::string::npos || end == std::string::npos || colon > end) {
    peer->waitForOutput("\n", options.startTimeout);
    out = peer->output();
    colon = out.find(':', at);
  }
  peer->port_ = static_cast<uint16_t>(std::atoi(out.c_str() + colon + 1));
  if (peer->port_ == 0) peer->startError_ = "cannot read s_server's port: " + out;
  return peer;
}

std::unique_ptr<ExternalPeer> ExternalPeer::gnutlsServer(const ExternalPeerOptions& options) {
  std::unique_ptr<ExternalPeer> peer = prepare(options);
  if (!peer->ok()) return peer;
  std::string text;
  for (const auto& p : options.certPems) text += p;
  std::string cert = peer->dir_.write("chain.pem", text);
  std::string key = peer->dir_.write("key.pem", options.keyPem);
  std::vector<std::string> argv = {"gnutls-serv", "-p", std::to_string(kNamespacedPort),
                                   "--x509certfile", cert, "--x509keyfile", key};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (!peer->launch(argv, /*ownNetwork=*/true)) return peer;

  // If the child fails before exec, its output ends and this wait returns early; the child's own
  // message, such as the one about the namespace, then becomes part of startError_.
  if (!peer->waitForOutput("...done", options.startTimeout)) {
    peer->startError_ = "gnutls-serv did not start listening: " + peer->output();
    return peer;
  }
  peer->port_ = kNamespacedPort;
  std::string path = "/proc/" + std::to_string(peer->pid_) + "/ns/net";
  // Opened only after the marker, when the child has surely entered its own namespace; earlier,
  // the path could still lead to the test's. A descriptor of 0 or more also tells connect() and
  // namespacePrefix() that the server has its own network.
  peer->netnsFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (peer->netnsFd_ < 0) peer->startError_ = "open " + path + ": " + std::strerror(errno);
  return peer;
}

bool ExternalPeer::launch(const std::vector<std::string>& argv, bool ownNetwork) {
  int out[2], in[2];
  // Close-on-exec keeps these ends out of other programs the test runs; a stray copy of the write
  // end would keep the drain from seeing end of file. The dup2 copies in the child do not inherit
  // the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> cargv;
  // Only pointers are stored, so argv must stay unchanged until the child has called execvp.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive the test process, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent PID reveals that.
    if (getppid() != parent) _exit(127);
    // Redirected before the namespace setup so that its error messages reach the pipe too.
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(in[0], 0);
    if (ownNetwork) {
      std::string e = enterPrivateNamespaces(/*mountToo=*/false);
      if (e.empty()) e = bringLoopbackUp();
      if (!e.empty()) {
        writeRaw(1, ("peer setup failed: no private network namespace: " + e + "\n").c_str());
        _exit(127);
      }
    }
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execvp(cargv[0], cargv.data());
    // Reached only when execvp fails, since on success it does not return.
    writeRaw(1, "peer setup failed: cannot run ");
    writeRaw(1, cargv[0]);
    writeRaw(1, "\n");
    _exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The parent's copies of the child's ends are closed by now, whether or not fork worked. A write
  // end left open here would keep the drain waiting after the server's exit.
  if (pid < 0) {
    ::close(out[0]);
    ::close(in[1]);
    startError_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  outFd_ = out[0];
  stdinFd_ = in[1];
  // Reads all the time so that a talkative server does not block on a full pipe. The lock is taken
  // only after read returns, so output() does not wait for the server to print.
  drain_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        outputEnded_ = true;
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
  });
  return true;
}

bool ExternalPeer::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Searched before outputEnded_ and the deadline are checked, so a marker printed just before
      // the server exits still counts.
      if (output_.find(needle) != std::string::npos) return true;
      if (outputEnded_) return false;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ExternalPeer::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

int ExternalPeer::connect(std::string* error) const {
  if (!ok()) {
    *error = "peer not running: " + startError_;
    return -1;
  }
  if (netnsFd_ < 0) return connectLoopback(port_, error);
  // A socket belongs to the namespace of the thread that made it, so a
  // short-lived thread steps into the server's namespace to make this one.
  int fd = -1;
  // setns changes only the calling thread, so the test's thread keeps its own network. The
  // immediate join makes capturing fd and error by reference sound; if setns fails, fd stays -1.
  std::thread([&] {
    if (setns(netnsFd_, CLONE_NEWNET) != 0) {
      *error = std::string("setns: ") + std::strerror(errno);
      return;
    }
    fd = connectLoopback(port_, error);
  }).join();
  return fd;
}

std::vector<std::string> ExternalPeer::namespacePrefix() const {
  if (netnsFd_ < 0) return {};
  return {"nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"};
}

ExternalPeer::~ExternalPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto escalateAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool killed = false;
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      // A result of 0 means the server is still running. Errors other than EINTR end the loop as
      // well, since there is then no child to wait for.
      if (w == pid_ || (w < 0 && errno != EINTR)) break;
      if (!killed && std::chrono::steady_clock::now() >= escalateAt) {
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The server is gone, so its end of the pipe is closed and the drain ends.
  if (drain_.joinable()) drain_.join();
  // Closed only after the join, because the drain reads from this descriptor until it ends.
  if (outFd_ >= 0) ::close(outFd_);
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (netnsFd_ >= 0) ::close(netnsFd_);
}

}  // namespace chainpeek::testing

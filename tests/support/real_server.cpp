#include "support/real_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/loopback_socket.h"

namespace chainpeek::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStartAttempts = 4;
// A cold start of the slowest server here (PostgreSQL after initdb) takes a
// few seconds on a loaded machine; this is far beyond that.
constexpr auto kReadyWithin = 60s;
constexpr auto kProbeWithin = 3s;
// Far beyond any test's need; only a hung test ever meets it.
constexpr auto kLongestLife = std::chrono::minutes(5);
// The end of a failed server's log that a start error carries.
constexpr size_t kLogTail = 4000;

// Runs "$0" "$@" and passes SIGTERM or SIGINT on to it as SIGTERM.
constexpr const char* kGuard =
    "trap 'kill -TERM $server 2>/dev/null; wait $server; exit 143' TERM INT\n"
    "\"$0\" \"$@\" &\n"
    "server=$!\n"
    "wait $server\n";

// Distinct ports that were free a moment ago: all are held at once, so they
// differ, and released together for the server to take. A lost race shows
// as a failed start, which is retried with fresh ports.
std::vector<int> freeLoopbackPorts(int count) {
  using testing::LoopbackSocket;
  std::vector<std::unique_ptr<LoopbackSocket>> held;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    held.push_back(std::make_unique<LoopbackSocket>(false, LoopbackSocket::Kind::BoundOnly));
    if (held.back()->port() == 0) return {};
    ports.push_back(held.back()->port());
  }
  return ports;
}

bool ownerOf(const std::string& user, const std::string& group, uid_t* uid, gid_t* gid) {
  *uid = 0;
  *gid = 0;
  if (!user.empty()) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
  }
  if (!group.empty()) {
    const struct group* gr = ::getgrnam(group.c_str());
    if (gr == nullptr) return false;
    *gid = gr->gr_gid;
  }
  return true;
}

// Whether the child has ended, without reaping it (BackgroundProcess does).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text) {
  return text.size() <= kLogTail ? text : "..." + text.substr(text.size() - kLogTail);
}

}  // namespace

std::string exchangeOnce(int port, const std::string& send, const std::string& expect,
                         std::chrono::milliseconds within, std::string* error) {
  const auto deadline = Clock::now() + within;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(left < 0 ? 0 : left);
  };
  std::string got;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return got;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *error = "";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    *error = std::string("connect: ") + std::strerror(errno);
  } else {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::poll(&p, 1, msLeft()) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)
      *error = std::string("connect: ") + (soerr != 0 ? std::strerror(soerr) : "no answer");
  }
  for (size_t off = 0; error->empty() && off < send.size();) {
    pollfd p{fd, POLLOUT, 0};
    ssize_t n = ::poll(&p, 1, msLeft()) == 1 ? ::send(fd, send.data() + off, send.size() - off, MSG_NOSIGNAL) : -1;
    if (n <= 0) *error = "send failed";
    else off += static_cast<size_t>(n);
  }
  while (error->empty() && got.find(expect) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft()) != 1) {
      *error = "no answer in time";
      break;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) *error = "closed";
    else got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

RealServer::RealServer(const std::string& name) : dir_("chainpeek-" + name), name_(name) {}

RealServer::~RealServer() { stop(); }

void RealServer::stop() {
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
  if (process_) process_->stop(stopSignal_);
  process_.reset();
}

void RealServer::fail(const std::string& why) {
  if (startError_.empty()) startError_ = name_ + ": " + why;
}

bool RealServer::prepare(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) {
    fail(program + " is not installed (scripts/install-deps --test installs it)");
    return false;
  }
  if (!dir_.ok()) {
    fail("no temporary directory");
    return false;
  }
  if (::geteuid() != 0) {
    fail("runs only as root, which starts it as its own system user");
    return false;
  }
  // The server's own user walks into its files here.
  ::chmod(dir_.path().c_str(), 0755);
  logPath_ = dir_.path() + "/server.log";
  return true;
}

std::string RealServer::writeFile(const std::string& name, const std::string& content, const std::string& user,
                                  mode_t mode) {
  const std::string path = dir_.write(name, content);
  uid_t uid;
  gid_t gid;
  if (!ownerOf(user, "", &uid, &gid) || ::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    fail("cannot hand " + path + " to " + (user.empty() ? "root" : user));
  return path;
}

std::string RealServer::makeDir(const std::string& name, const std::string& user, mode_t mode,
                                const std::string& group) {
  const std::string path = dir_.path() + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  uid_t uid;
  gid_t gid;
  if (ec || !ownerOf(user, group, &uid, &gid) || ::chown(path.c_str(), uid, gid) != 0 ||
      ::chmod(path.c_str(), mode) != 0)
    fail("cannot make " + path + " for " + (user.empty() ? "root" : user));
  return path;
}

bool RealServer::start(const std::string& program, int portCount, const std::string& user,
                       const std::function<std::vector<std::string>(const std::vector<int>& ports)>& configure,
                       const std::vector<ReadyProbe>& probes, bool guarded) {
  if (!startError_.empty()) return false;
  std::string lastError;
  bool portTaken = true;
  for (int i = 0; i < kStartAttempts && !process_ && portTaken; ++i) {
    std::vector<int> ports = freeLoopbackPorts(portCount);
    if (ports.empty()) {
      lastError = "no free loopback port";
      continue;
    }
    std::vector<std::string> args = configure(ports);
    if (!startError_.empty()) return false;
    if (tryStart(program, user, args, ports, probes, guarded, &portTaken)) {
      ports_ = ports;
    } else {
      lastError = startError_;
      startError_.clear();
    }
  }
  if (!process_) {
    fail(lastError);
    return false;
  }
  watchdog_ = std::thread([this, pid = process_->pid()] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLongestLife, [this] { return stopping_; })) ::kill(pid, SIGKILL);
  });
  return true;
}

bool RealServer::tryStart(const std::string& program, const std::string& user, const std::vector<std::string>& args,
                          const std::vector<int>& ports, const std::vector<ReadyProbe>& probes, bool guarded,
                          bool* portTaken) {
  // Only a server that ended may have lost a port to someone else; one that
  // runs but does not answer would not do better on other ports.
  *portTaken = false;
  const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    fail("cannot write " + logPath_);
    return false;
  }
  ProcessOptions options;
  options.stdoutFd = logFd;
  options.user = user;
  options.workDir = dir_.path();
  std::unique_ptr<BackgroundProcess> p;
  if (guarded) {
    // The shell is the child the test knows: a stop, or the test's death
    // (as SIGTERM), reaches it, and it stops the server it started and waits
    // for it. Its status is the server's when the server ends by itself.
    options.parentDeathSignal = SIGTERM;
    std::vector<std::string> shellArgs = {"-c", kGuard, program};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    p = std::make_unique<BackgroundProcess>("/bin/sh", shellArgs, options);
  } else {
    p = std::make_unique<BackgroundProcess>(program, args, options);
  }
  ::close(logFd);
  if (!p->started()) {
    fail("cannot run " + program + (user.empty() ? "" : " as " + user));
    return false;
  }
  std::vector<bool> answered(probes.size(), false);
  const auto deadline = Clock::now() + kReadyWithin;
  std::string lastProbe;
  while (Clock::now() < deadline) {
    if (hasEnded(p->pid())) {
      *portTaken = true;
      ProcessResult r = p->wait();
      fail(program + " ended (status " + std::to_string(r.exitStatus) + ", signal " + std::to_string(r.signal) +
           "); its log:\n" + tail(log()));
      return false;
    }
    bool all = true;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (answered[i]) continue;
      std::string error;
      const std::string got = exchangeOnce(ports[i], probes[i].send, probes[i].expect, kProbeWithin, &error);
      answered[i] = error.empty();
      if (!answered[i]) lastProbe = "port " + std::to_string(ports[i]) + ": " + error + " after '" + got + "'";
      all = all && answered[i];
    }
    if (all) {
      process_ = std::move(p);
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  p->stop(SIGKILL);
  fail(program + " did not answer in time (" + lastProbe + "); its log:\n" + tail(log()));
  return false;
}

std::string RealServer::log() const { return logPath_.empty() ? std::string() : readFile(logPath_); }

}  // namespace chainpeek::testsupport

/*
 * Runs a test body in a forked child whose name lookups reach a fake DNS server instead of the
 * machine's resolver. The child enters private namespaces, mounts its own resolver files over the
 * system's, serves DNS on loopback port 53 and then calls the body. It reports through a pipe: 'S'
 * and a reason when the sandbox cannot be set up, or 'R' followed by length-prefixed chunks, the
 * body's output first and then the names queried. The parent reads until end of file or the time
 * limit, reaps the child and decodes the message.
 */
#include "support/resolver_sandbox.h"

#include "support/netns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace chainpeek::testing {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may be written out only at the close, so its result counts too.
  return std::fclose(f) == 0 && ok;
}

void writeAllFd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The length goes first as four bytes, high byte first: a chunk of 300 bytes starts with 00 00 01
// 2c.
void putChunk(std::string& out, const std::string& chunk) {
  uint32_t n = static_cast<uint32_t>(chunk.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += chunk;
}

// Advances `at` past one chunk. False means the end of the data or a cut-off chunk; `at` must not
// lie beyond the end, or the unsigned subtraction would wrap.
bool getChunk(const std::string& in, size_t& at, std::string& chunk) {
  if (in.size() - at < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(in[at + i]);
  at += 4;
  if (in.size() - at < n) return false;
  chunk = in.substr(at, n);
  at += n;
  return true;
}

// Returns an empty string on success, else the reason, as do the other setup steps.
std::string bindOver(const std::string& source, const char* target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount over ") + target + ": " + std::strerror(errno);
  return "";
}

// Reads the query name out of a DNS message; returns the offset just past
// the question (name, type, class), or 0 when the message is malformed.
size_t parseQuestion(const uint8_t* msg, size_t len, std::string& name) {
  // The question follows the 12-byte header. For example.com the labels take 8 + 4 bytes and the
  // closing zero one, so `at` reaches 25 and the returned offset is 29, after type and class.
  size_t at = 12;
  name.clear();
  while (at < len) {
    uint8_t label = msg[at++];
    if (label == 0) return at + 4 <= len ? at + 4 : 0;
    // A label has at most 63 bytes; larger values include compression pointers, which are rejected
    // here.
    if (label > 63 || at + label > len) return 0;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg + at), label);
    at += label;
  }
  return 0;
}

// Answers from its own thread between start() and stop(). The query list is shared with that
// thread and guarded by mu_.
class FakeDnsServer {
 public:
  FakeDnsServer(DnsAnswer answer) : answer_(answer) {}
  ~FakeDnsServer() { stop(); }

  std::string start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
    thread_ = std::thread([this] { serve(); });
    return "";
  }

  void stop() {
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

 private:
  void serve() {
    uint8_t buf[1500];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long stop() waits for the loop to notice the flag.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // This drops both a failed receive (-1) and anything shorter than a DNS header.
      if (n < 12) continue;
      std::string name;
      size_t end = parseQuestion(buf, static_cast<size_t>(n), name);
      if (end == 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the Silent check, so unanswered queries are listed too. Repeated lookups
        // of one name appear repeatedly.
        queries_.push_back(name);
      }
      if (answer_ == DnsAnswer::Silent) continue;
      // Header and question echoed; QR, the query's opcode and RD, RA, NXDOMAIN.
      buf[2] = static_cast<uint8_t>(0x80 | (buf[2] & 0x79));
      // With the byte before it, a plain recursive query's flags 01 00 become 81 83.
      buf[3] = 0x80 | 0x03;
      buf[4] = 0;
      buf[5] = 1;
      // The answer, authority and additional counts become zero, matching a reply that is cut off
      // right after the question.
      std::memset(buf + 6, 0, 6);
      ::sendto(fd_, buf, end, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  DnsAnswer answer_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> queries_;
};

[[noreturn]] void childMain(int out, DnsAnswer answer, const std::string& dir, bool ownHosts,
                            const std::function<std::string()>& body) {
  // Leaves with _exit so that the forked copy runs none of the test process's exit handlers and
  // flushes none of its inherited output buffers.
  auto skip = [&](const std::string& why) {
    writeAllFd(out, "S" + why);
    _exit(0);
  };
  if (auto e = enterPrivateNamespaces(/*mountToo=*/true); !e.empty()) skip(e);
  if (auto e = bringLoopbackUp(); !e.empty()) skip(e);
  // Must come before the first bind mount, which could otherwise propagate to the mount namespace
  // outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    skip(std::string("make mounts private: ") + std::strerror(errno));
  if (auto e = bindOver(dir + "/resolv.conf", "/etc/resolv.conf"); !e.empty()) skip(e);
  if (auto e = bindOver(dir + "/nsswitch.conf", "/etc/nsswitch.conf"); !e.empty()) skip(e);
  if (ownHosts) {
    if (auto e = bindOver(dir + "/hosts", "/etc/hosts"); !e.empty()) skip(e);
  }

  FakeDnsServer dns(answer);
  if (auto e = dns.start(); !e.empty()) skip(e);
  std::string output;
  // An exception must not unwind further, as this is a forked copy of the test process.
  try {
    output = body();
  } catch (...) {
    output = "sandbox: the body threw";
  }
  // Stopping first makes the list of queries final before it is sent.
  dns.stop();
  std::string message = "R";
  putChunk(message, output);
  for (const auto& q : dns.queries()) putChunk(message, q);
  writeAllFd(out, message);
  _exit(0);
}

}  // namespace

// The body runs in the child, so changes it makes to variables are lost to the caller; only its
// returned string and the queried names come back.
SandboxResult runWithFakeResolver(DnsAnswer answer, const std::function<std::string()>& body,
                                  std::chrono::seconds limit, const std::string& hostsFile) {
  SandboxResult result;
  char tmpl[] = "/tmp/chainpeek-resolver-XXXXXX";
  if (!mkdtemp(tmpl)) {
    result.skipped = true;
    result.skipReason = std::string("mkdtemp: ") + std::strerror(errno);
    return result;
  }
  const std::string dir = tmpl;
  // One quick attempt: a silent server must not keep the abandoned lookup
  // (and so the child) alive for long.
  writeFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // The hosts file is asked first, so a name found there normally never reaches the fake server or
  // the query list.
  writeFile(dir + "/nsswitch.conf", "hosts: files dns\n");
  if (!hostsFile.empty()) writeFile(dir + "/hosts", hostsFile);
  auto cleanup = [&] {
    ::unlink((dir + "/resolv.conf").c_str());
    ::unlink((dir + "/nsswitch.conf").c_str());
    ::unlink((dir + "/hosts").c_str());
    ::rmdir(dir.c_str());
  };

  int fds[2];
  // Close-on-exec keeps a program started by the body from holding the write end open, which would
  // delay the end of file awaited below.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    cleanup();
    result.skipped = true;
    result.skipReason = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    childMain(fds[1], answer, dir, !hostsFile.empty(), body);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    cleanup();
    result.skipped = true;
    result.skipReason = std::string("fork: ") + std::strerror(errno);
    return result;
  }

  std::string data;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed on each round, so the limit covers the whole run and not each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes when the child's exit closes the last write end.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child in both cases, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The files are removed only after the child, which has them mounted, is gone.
  cleanup();

  // A timeout is reported as output and not as a skip, and partial data is ignored.
  if (timedOut) {
    result.output = "sandbox: the body did not finish in time";
  } else if (!data.empty() && data[0] == 'S') {
    result.skipped = true;
    result.skipReason = data.substr(1);
  } else if (!data.empty() && data[0] == 'R') {
    size_t at = 1;
    getChunk(data, at, result.output);
    std::string q;
    while (getChunk(data, at, q)) result.queries.push_back(q);
  } else {
    // The number is the raw wait status: exit code 1 shows as 256, death by SIGKILL as 9.
    result.output = "sandbox: the child ended without a result (status " + std::to_string(status) + ")";
  }
  return result;
}

}  // namespace chainpeek::testing

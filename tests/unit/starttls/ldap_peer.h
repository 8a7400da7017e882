// A scripted LDAP server on 127.0.0.1 for one connection: it reads the
// client's request, answers with the given bytes, and then closes, reads the
// client's first TLS record and closes, or listens until the client closes.
// Every wait is bounded, so the peer ends by itself even if a test hangs.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "support/loopback_socket.h"

namespace chainpeek::starttls::testing {

class LdapPeer {
 public:
  enum class Then {
    Close,                // close right after the reply
    ReadRecordThenClose,  // read one TLS record (the ClientHello), then close
    ReadUntilEof,         // keep reading until the client closes
  };

  LdapPeer(Bytes reply, Then then) : reply_(std::move(reply)), then_(then) {
    if (listener_.error().empty()) thread_ = std::thread([this] { run(); });
  }
  ~LdapPeer() { finish(); }

  int port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }

  // Waits for the script to end; then the captured bytes may be read.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  const Bytes& request() const { return request_; }    // the first 31 bytes
  const Bytes& afterReply() const { return after_; }   // what followed them
  bool sawClose() const { return sawClose_; }  // FIN or RST

 private:
  static constexpr int kWaitMs = 20000;
  static constexpr size_t kRequestSize = 31;

  // Reads up to `want` bytes into out; false on EOF, error or a long silence.
  bool readSome(int fd, Bytes& out, size_t want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, std::min(want, sizeof buf));
    // A client that closes with unread data in its buffer resets instead.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) sawClose_ = true;
    if (n <= 0) return false;
    out.insert(out.end(), buf, buf + n);
    return true;
  }
  bool readExactly(int fd, Bytes& out, size_t total) {
    while (out.size() < total)
      if (!readSome(fd, out, total - out.size())) return false;
    return true;
  }

  void run() {
    int fd = listener_.accept(std::chrono::milliseconds(kWaitMs));
    if (fd < 0) return;
    if (readExactly(fd, request_, kRequestSize)) {
      size_t off = 0;
      while (off < reply_.size()) {
        ssize_t w = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (then_ == Then::ReadRecordThenClose) {
        if (readExactly(fd, after_, 5)) {
          const size_t len = (size_t{after_[3]} << 8) | after_[4];
          readExactly(fd, after_, 5 + len);
        }
      } else if (then_ == Then::ReadUntilEof) {
        while (readSome(fd, after_, 4096)) {
        }
      }
    }
    ::close(fd);
  }

  Bytes reply_;
  Then then_;
  chainpeek::testing::LoopbackSocket listener_;
  std::thread thread_;
  Bytes request_, after_;
  bool sawClose_ = false;
};

}  // namespace chainpeek::starttls::testing

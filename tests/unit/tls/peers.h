// Peers for the TLS client's tests: a net::Conn over one end of a
// socketpair, an in-process libssl server on the other end, and a scripted
// server that answers the ClientHello with fixed bytes.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"
#include "support/cert_factory.h"

namespace chainpeek::tls::testpeers {

class FdConn : public net::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { (void)close(); }
  Result<size_t> read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Error("read: " + std::string(strerror(errno)));
    return static_cast<size_t>(n);
  }
  Status writeAll(ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return Error("write: " + std::string(strerror(errno)));
      off += static_cast<size_t>(n);
    }
    written.insert(written.end(), data.begin(), data.end());
    return Status::success();
  }
  void setDeadline(net::Deadline) override {}
  Status close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Status::success();
  }
  Bytes written;  // everything the client sent

 private:
  int fd_;
};

struct ServerOptions {
  std::vector<testing::Cert> chain;  // leaf first
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string cipherList;    // TLS 1.2 suites (empty: libssl's default)
  std::string cipherSuites;  // TLS 1.3 suites (empty: default)
  std::string groups;        // e.g. "P-256" forces a HelloRetryRequest
  std::string sigalgs;       // server signature algorithms (empty: default)
  bool requestClientCertificate = false;
  bool noExtendedMasterSecret = false;
  // After the handshake: application data to send, a key update, a
  // renegotiation request, then close_notify.
  std::string sendAfterHandshake;
  bool keyUpdate = false;
  bool helloRequest = false;
};

// A libssl server on one end of a socketpair, running in a thread that ends
// when the handshake (and the post-handshake script) is over.
class LibsslServer {
 public:
  explicit LibsslServer(ServerOptions opts) : opts_(std::move(opts)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    client_ = std::make_unique<FdConn>(fds[0]);
    serverFd_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~LibsslServer() { finish(); }

  FdConn& conn() { return *client_; }
  // Waits for the server thread; returns whether its handshake succeeded.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }
  // The suite and version the server ended with, after finish().
  std::string cipherName;
  std::string versionName;
  bool sawEmptyClientCertificate = false;
  std::string serverError;
  std::string postHandshakeError;  // why the server's reads after the handshake ended

 private:
  void serve() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, opts_.minVersion);
    SSL_CTX_set_max_proto_version(ctx, opts_.maxVersion);
    SSL_CTX_set_security_level(ctx, 0);  // 3DES and RSA key exchange are part of the profile
    if (!opts_.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, opts_.cipherList.c_str());
    if (!opts_.cipherSuites.empty()) SSL_CTX_set_ciphersuites(ctx, opts_.cipherSuites.c_str());
    if (!opts_.groups.empty()) SSL_CTX_set1_groups_list(ctx, opts_.groups.c_str());
    if (!opts_.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx, opts_.sigalgs.c_str());
    if (opts_.noExtendedMasterSecret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    if (!opts_.chain.empty()) {
      SSL_CTX_use_certificate(ctx, opts_.chain[0].x509().get());
      SSL_CTX_use_PrivateKey(ctx, opts_.chain[0].key.get());
      for (size_t i = 1; i < opts_.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, opts_.chain[i].x509().get());
    }
    if (opts_.requestClientCertificate)
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, serverFd_);
    int r = SSL_accept(ssl);
    accepted_ = r == 1;
    if (!accepted_) {
      char buf[256];
      ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
      serverError = buf;
    } else {
      cipherName = SSL_get_cipher_name(ssl);
      versionName = SSL_get_version(ssl);
      sawEmptyClientCertificate = opts_.requestClientCertificate && SSL_get0_peer_certificate(ssl) == nullptr;
      if (!opts_.sendAfterHandshake.empty())
        SSL_write(ssl, opts_.sendAfterHandshake.data(), static_cast<int>(opts_.sendAfterHandshake.size()));
      if (opts_.keyUpdate) {
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_write(ssl, "after-update", 12);
      }
      if (opts_.helloRequest) {
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);
      }
      if (opts_.keyUpdate || opts_.helloRequest) {
        // Read whatever the client answers until it closes.
        char buf[256];
        ERR_clear_error();
        while (SSL_read(ssl, buf, sizeof buf) > 0) {}
        if (unsigned long e = ERR_peek_last_error()) {
          char text[256];
          ERR_error_string_n(e, text, sizeof text);
          postHandshakeError = text;
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(serverFd_);
  }

  ServerOptions opts_;
  std::unique_ptr<FdConn> client_;
  int serverFd_ = -1;
  std::thread thread_;
  bool accepted_ = false;
};

}  // namespace chainpeek::tls::testpeers

namespace chainpeek::tls::testpeers {

// A connection whose peer is a fixed byte string: reads return it (in
// chunks of at most chunk bytes) and then end of stream; writes are kept.
class ScriptedConn : public net::Conn {
 public:
  explicit ScriptedConn(Bytes input, size_t chunk = 1 << 20) : input_(std::move(input)), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (failRead) return Error(*failRead, failKind);
    size_t n = std::min({buf.size(), input_.size() - at_, chunk_});
    std::copy_n(input_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    if (n == 0 && readError) return Error(*readError, failKind);
    return n;
  }
  Status writeAll(ByteView data) override {
    if (writeError) return Error(*writeError);
    written.insert(written.end(), data.begin(), data.end());
    return Status::success();
  }
  void setDeadline(net::Deadline) override {}
  Status close() override { return Status::success(); }

  Bytes written;
  std::optional<std::string> failRead;   // every read fails with this text
  std::optional<std::string> readError;  // at the end of the input: fail instead of EOF
  std::optional<std::string> writeError;
  ErrorKind failKind = ErrorKind::Generic;

 private:
  Bytes input_;
  size_t at_ = 0;
  size_t chunk_;
};

}  // namespace chainpeek::tls::testpeers

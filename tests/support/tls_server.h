// An in-process TLS server built on OpenSSL's libssl: an independent peer for
// the TLS client's interop tests, the end-to-end tests and the benchmarks.
//
//   using namespace chainpeek::testing;
//   auto chain = chainOf(2, "server.test");           // cert_factory.h
//   TlsServerOptions o;
//   o.useChain(chain);                                // leaf key signs
//   o.maxVersion = TLS1_2_VERSION;
//   o.cipherList = "ECDHE-RSA-AES128-GCM-SHA256";
//   TlsServer server(o);                              // listening on return
//   ASSERT_TRUE(server.ok()) << server.startError();
//   ... connect to server.address() ("127.0.0.1:PORT") and shake hands ...
//   std::vector<HandshakeRecord> seen = server.wait(); // joins the thread
//   EXPECT_TRUE(seen[0].ok);
//   EXPECT_EQ(seen[0].cipherId, 0xC02F);
//
// The server accepts `handshakes` connections one after another on its own
// thread and records what it saw in each. It never waits forever: accepting
// gives up after acceptTimeout and every socket read or write after
// ioTimeout, and the destructor cuts a connection in progress short before
// it joins the thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/loopback_socket.h"

namespace chainpeek::testing {

struct Cert;

struct TlsServerOptions {
  // Certificates sent, leaf first, exactly in this order; key is the leaf's.
  std::vector<Bytes> chainDer;
  std::shared_ptr<EVP_PKEY> key;

  int minVersion = TLS1_2_VERSION;  // TLS1_VERSION .. TLS1_3_VERSION
  int maxVersion = TLS1_3_VERSION;
  std::string cipherList;    // TLS 1.2 and below (OpenSSL names); empty: default
  std::string cipherSuites;  // TLS 1.3; empty: default
  std::string groups;        // e.g. "secp384r1"; empty: default
  std::string sigalgs;       // e.g. "rsa_pkcs1_sha256"; empty: default
  int securityLevel = -1;    // -1: OpenSSL's default; 0 allows TLS 1.0 and SHA-1
  bool requestClientCert = false;
  int ticketCount = -1;      // TLS 1.3 session tickets; -1: OpenSSL's default

  bool ipv6 = false;         // listen on [::1] instead of 127.0.0.1
  int handshakes = 1;        // connections served before the thread ends
  // Runs on the accepted socket before the handshake: a STARTTLS exchange,
  // say. Returning false skips the handshake.
  std::function<bool(int fd)> beforeHandshake;
  // Application data written right after a successful handshake.
  std::string sendAfterHandshake;
  // After the handshake: read until the client closes (recording a
  // close_notify), or close at once with our own close_notify.
  bool closeImmediately = false;

  std::chrono::milliseconds acceptTimeout{30000};
  std::chrono::milliseconds ioTimeout{10000};

  // Called with each NSS key log line, for decoding captures while debugging.
  std::function<void(const std::string&)> keylog;

  // Sets chainDer from every certificate and key from the first one.
  TlsServerOptions& useChain(const std::vector<Cert>& chain);
};

// What the server saw on one connection.
struct HandshakeRecord {
  bool ok = false;            // the handshake completed
  std::string error;          // OpenSSL's reason when it did not
  int version = 0;            // TLS1_2_VERSION, TLS1_3_VERSION, ...
  uint16_t cipherId = 0;      // IANA code point, e.g. 0x1301
  std::string cipherName;     // OpenSSL's name, e.g. "TLS_AES_128_GCM_SHA256"
  std::string cipherStandardName;  // the IANA name, e.g. "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
  int groupNid = 0;           // negotiated key exchange group (NID_X25519, ...)
  std::string groupName;      // its TLS name ("x25519", "secp256r1"); "" without one
  int clientHellos = 0;       // 2 after a HelloRetryRequest
  Bytes firstClientHello;     // handshake message, header included
  bool clientSentCertificate = false;
  int clientCertificateCount = 0;  // certificates in it (0: an empty list)
  bool sniPresent = false;
  std::string sni;
  // Each handshake message and change_cipher_spec record, in the order the
  // server sent or received it.
  struct Message {
    bool fromClient = false;
    int contentType = 0;          // SSL3_RT_HANDSHAKE or SSL3_RT_CHANGE_CIPHER_SPEC
    int handshakeType = -1;       // the message type; -1 for change_cipher_spec
    bool helloRetryRequest = false;
  };
  std::vector<Message> flow;
  std::vector<uint8_t> alertsReceived;  // descriptions, in order
  std::vector<uint8_t> alertsSent;
  bool closeNotifyReceived = false;
  std::string applicationData;  // what the client sent after the handshake
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }
  uint16_t port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }  // "127.0.0.1:PORT" or "[::1]:PORT"

  // Waits for the thread to finish (all handshakes served, or timeouts) and
  // returns one record per accepted connection.
  std::vector<HandshakeRecord> wait();

 private:
  std::string setUp();  // "" or why the server cannot start
  void serve();
  void serveOne(int fd);

  TlsServerOptions options_;
  std::string startError_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  LoopbackSocket listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards records_ and activeFd_
  std::vector<HandshakeRecord> records_;
  int activeFd_ = -1;
};

// The text of OpenSSL's error queue, emptied; "" when it was empty.
std::string drainOpensslErrors();

}  // namespace chainpeek::testing

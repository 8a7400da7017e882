// The TLS 1.2/1.3 client that fetches the server's certificate chain. It runs
// a full handshake over any net::Conn (a TCP socket, or an LDAP connection
// after StartTLS) and hands the certificates exactly as sent to a callback;
// it never judges them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"

namespace chainpeek::tls {

// Called once per handshake with the server's DER certificates exactly as
// sent (never empty). An error aborts the handshake with a bad_certificate
// alert and is returned from handshake() unchanged.
using PeerCertificateCallback = std::function<Status(const std::vector<Bytes>& rawCerts)>;

struct Config {
  PeerCertificateCallback verifyPeerCertificate;  // may be empty: no callback
  std::string serverName;                         // empty: no server_name extension
  // Work that would otherwise wait for the certificates, done instead while
  // the server computes its answer: called once, once the first ClientHello
  // is on the wire and before anything is read. May be empty.
  std::function<void()> whileAwaitingServer;
};

// What the handshake settled, as far as it got: texts are empty while the
// server has not settled them yet.
struct SessionFacts {
  std::string version;      // "TLS 1.2" or "TLS 1.3"
  std::string cipherSuite;  // the IANA name, e.g. "TLS_AES_128_GCM_SHA256"
  // The IANA name of the key exchange group ("x25519", "secp256r1", ...);
  // also empty for the RSA key exchange, which has none.
  std::string group;
  bool clientCertificateRequested = false;
  // Set when the first record header was not TLS: up to 64 of the bytes
  // the record layer held then.
  std::optional<Bytes> rejectedFirstBytes;
};

class Engine;  // the protocol state; defined in engine.h

class Client {
 public:
  explicit Client(net::Conn& conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the whole handshake. Errors carry the text the user sees; transport
  // errors from the connection pass through unchanged (keeping their kind).
  Status handshake(const Config& config);

  // After a completed handshake: sends a warning close_notify alert. A failed
  // write yields "tls: failed to send closeNotify alert (but connection was
  // closed anyway): " and the write error; the caller closes the connection.
  Status closeNotify();

  // After a completed handshake: sends `data` as application data, at once.
  // Enough for a protocol's polite goodbye; nothing is buffered.
  Status write(ByteView data);

  // Application data; post-handshake messages (session tickets, key updates,
  // hello requests) are handled here. Returns 0 once the peer sent
  // close_notify or closed the stream at a record boundary.
  Result<size_t> read(std::span<uint8_t> buf);

  bool handshakeComplete() const;

  // Readable after handshake() returned, whether it succeeded or not.
  SessionFacts facts() const;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace chainpeek::tls

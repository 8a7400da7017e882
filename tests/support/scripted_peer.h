// A raw TCP server on loopback that plays a fixed script, for answers no real
// TLS or LDAP server would give: forged ServerHellos, truncated records,
// resets, silence.
//
//   using namespace chainpeek::testing;
//   Script script;
//   script.readRecord()                               // the ClientHello
//         .send(tls::record(tls::kAlert, 0x0303, tls::alertBody(2, 40)))
//         .close();
//   ScriptedPeer peer(script);
//   ... connect the client to peer.address() ...
//   auto seen = peer.wait();                          // joins the thread
//   auto hello = tls::parseClientHello(seen[0].records[0]);
//
// Each accepted connection runs the whole script; the peer serves
// `connections` of them one after another on its own thread. Every wait is
// bounded (acceptTimeout, ioTimeout, quiet()'s duration), and the destructor
// cuts a connection in progress short before joining the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/loopback_socket.h"

namespace chainpeek::testing {

// What the peer saw on one connection.
struct Transcript {
  Bytes received;              // every byte read, in order
  std::vector<Bytes> records;  // what readRecord() steps read, header included
  bool clientClosed = false;   // a read met the end of the client's stream
  bool clientReset = false;    // a read or write met a reset
  std::string error;           // why the script stopped early, if it did
  size_t stepsRun = 0;         // steps completed
};

class Script {
 public:
  // One TLS record: the 5-byte header, then as many bytes as it announces.
  Script& readRecord();
  // Exactly n bytes.
  Script& readBytes(size_t n);
  // Reads until the client closes its side (or ioTimeout passes).
  Script& readUntilClosed();
  // Sends bytes as they are, in one write.
  Script& send(Bytes data);
  Script& send(std::string_view text) { return send(Bytes(text.begin(), text.end())); }
  // Sends what the function makes of the transcript so far (e.g. a
  // ServerHello that echoes the client's session ID).
  Script& sendFrom(std::function<Bytes(const Transcript&)> make);
  // Sends nothing for the duration, reading and recording what arrives, and
  // ends the step early when the client closes.
  Script& quiet(std::chrono::milliseconds duration);
  // Orderly close (FIN), then what the client still sends is read until it
  // closes too (or ioTimeout passes); the script ends here.
  Script& close();
  // Abortive close (RST, via SO_LINGER 0); the script ends here.
  Script& reset();

  struct Step {
    enum class Kind { ReadRecord, ReadBytes, ReadUntilClosed, Send, Quiet, Close, Reset };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    size_t count = 0;
    Bytes data;
    std::function<Bytes(const Transcript&)> make;
    std::chrono::milliseconds duration{0};
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

struct ScriptedPeerOptions {
  int connections = 1;
  bool ipv6 = false;
  std::chrono::milliseconds acceptTimeout{30000};
  std::chrono::milliseconds ioTimeout{10000};
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script, ScriptedPeerOptions options = {});
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return listener_.error().empty(); }
  const std::string& startError() const { return listener_.error(); }
  uint16_t port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }  // "127.0.0.1:PORT" or "[::1]:PORT"

  // Waits until every connection was served (or the accept timed out) and
  // returns one transcript per accepted connection.
  std::vector<Transcript> wait();

 private:
  void serve();
  void runScript(int fd, Transcript& t);

  Script script_;
  ScriptedPeerOptions options_;
  LoopbackSocket listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Transcript> transcripts_;
  int activeFd_ = -1;
};

// Framing of TLS messages, for forging a server's side of a handshake.
namespace tls {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kServerKeyExchange = 12;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kServerHelloDone = 14;
inline constexpr uint8_t kCertificateStatus = 22;

// type, version, 16-bit length, body.
Bytes record(uint8_t contentType, uint16_t version, ByteView body);
// msg_type, 24-bit length, body.
Bytes handshake(uint8_t msgType, ByteView body);
// level (1 warning, 2 fatal), description.
Bytes alertBody(uint8_t level, uint8_t description);

struct Extension {
  uint16_t type = 0;
  Bytes data;
};

struct ServerHelloSpec {
  uint16_t legacyVersion = 0x0303;
  Bytes random = Bytes(32, 0x42);
  Bytes sessionId;  // usually the client's, echoed
  uint16_t cipherSuite = 0xC02F;
  uint8_t compression = 0;
  std::vector<Extension> extensions;
  bool omitExtensionsBlock = false;  // no extensions length field at all
};
// The ServerHello handshake message (header included).
Bytes serverHello(const ServerHelloSpec& spec);
// The TLS 1.2 Certificate handshake message with the given DER list.
Bytes certificate12(const std::vector<Bytes>& certs);
// supported_versions as a server sends it (one version).
Extension selectedVersion(uint16_t version);

struct ClientHello {
  uint16_t legacyVersion = 0;
  Bytes random;
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  Bytes compressionMethods;
  std::vector<Extension> extensions;  // in order

  const Extension* find(uint16_t type) const;
};
// Parses a ClientHello from a record (header included) or a bare handshake
// message; nullopt when it is not a well-formed ClientHello.
std::optional<ClientHello> parseClientHello(ByteView recordOrMessage);

}  // namespace tls

}  // namespace chainpeek::testing

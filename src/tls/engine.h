// The client's protocol state for one connection. The handshake is a state
// machine per version whose states are named for the message they wait for;
// each state is a type that holds what the steps after it need and nothing
// else, and each handler consumes one message and returns the next state.
// Records are read and written only by the driver (I/O at the edge): a
// handler queues its output, and a failed check returns an Abort that
// carries the alert, which the driver sends in one place.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/key_exchange.h"
#include "crypto/signature.h"
#include "tls/cipher_suites.h"
#include "tls/client.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "tls/record.h"

namespace chainpeek::tls {

// Bytes that are wiped when they go; moved, never copied.
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes b) : bytes_(std::move(b)) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  operator ByteView() const { return bytes_; }  // NOLINT(google-explicit-constructor)

 private:
  Bytes bytes_;
};

// What arrives from the server during the handshake: a handshake message, or
// (TLS 1.2) the change_cipher_spec record that switches its keys.
struct HandshakeMessage {
  HandshakeType type = HandshakeType::HelloRequest;
  Bytes raw;  // header and body
  ByteView body() const { return ByteView(raw).subspan(kHandshakeHeaderSize); }
};
struct ChangeCipherSpec {};
using Incoming = std::variant<HandshakeMessage, ChangeCipherSpec>;

// The message when it is a handshake message of this type; nullptr otherwise.
const HandshakeMessage* handshakeOf(const Incoming& in, HandshakeType type);

// The server's leaf key, and what it allows.
struct ServerKey {
  enum class Kind { Rsa, Ecdsa, Ed25519 };
  crypto::PublicKey key;
  Kind kind;
  int curveBits = 0;  // ECDSA only
};

// The states, each with its own data.
namespace state {

struct SendClientHello {};

// The ClientHello on the wire and the key share it offered; after a
// HelloRetryRequest, the second of them.
struct ExpectServerHello {
  ClientHelloFields hello;
  crypto::KeyShare keyShare;
  std::optional<uint16_t> retrySuite;  // set once a HelloRetryRequest came
};

// TLS 1.3: the key schedule until the server's Finished.
struct ExpectEncryptedExtensions {
  KeySchedule13 schedule;
};
struct ExpectCertificateOrCertificateRequest {
  KeySchedule13 schedule;
};
// The request's context is echoed in the client's empty Certificate.
struct ExpectCertificate {
  KeySchedule13 schedule;
  std::optional<Bytes> certificateRequestContext;
};
struct ExpectCertificateVerify {
  KeySchedule13 schedule;
  std::optional<Bytes> certificateRequestContext;
  ServerKey serverKey;
};
struct ExpectFinished {
  KeySchedule13 schedule;
  std::optional<Bytes> certificateRequestContext;
};
// TLS 1.3 after the handshake: the application traffic secrets, which a
// KeyUpdate advances.
struct Traffic13 {
  Secret clientTrafficSecret, serverTrafficSecret;
};

// TLS 1.2: the randoms (client then server) feed the signed key exchange
// parameters and every key derived.
struct Session12 {
  Bytes randoms;
  bool extendedMasterSecret = false;
};
struct ExpectCertificate12 {
  Session12 session;
  bool statusRequestAcked = false;
};
// The certificates are judged once the message after them (and after the
// optional CertificateStatus) has arrived, before that message is processed.
struct ExpectCertificateStatusOrNext12 {
  Session12 session;
  bool statusRequestAcked = false;
  bool certificateStatusSeen = false;
  std::vector<Bytes> certificates;
};
struct ExpectServerKeyExchange12 {
  Session12 session;
  ServerKey serverKey;
};
// The server's ephemeral key (ECDHE suites), or its certificate's key, which
// encrypts the pre-master secret (RSA key exchange).
struct EphemeralKey12 {
  crypto::Group group;
  Bytes point;
};
using ServerKeyExchange12 = std::variant<ServerKey, EphemeralKey12>;
struct ExpectCertificateRequestOrServerHelloDone12 {
  Session12 session;
  ServerKeyExchange12 exchange;
};
struct ExpectServerHelloDone12 {
  Session12 session;
  ServerKeyExchange12 exchange;
};
struct ExpectChangeCipherSpec12 {
  Secret masterSecret;
  KeyBlock12 keys;
};
struct ExpectFinished12 {
  Secret masterSecret;
};
struct Traffic12 {};

struct Failed {};

}  // namespace state

using HandshakeState =
    std::variant<state::SendClientHello, state::ExpectServerHello, state::ExpectEncryptedExtensions,
                 state::ExpectCertificateOrCertificateRequest, state::ExpectCertificate,
                 state::ExpectCertificateVerify, state::ExpectFinished, state::Traffic13,
                 state::ExpectCertificate12, state::ExpectCertificateStatusOrNext12,
                 state::ExpectServerKeyExchange12, state::ExpectCertificateRequestOrServerHelloDone12,
                 state::ExpectServerHelloDone12, state::ExpectChangeCipherSpec12, state::ExpectFinished12,
                 state::Traffic12, state::Failed>;

class Engine {
 public:
  explicit Engine(net::Conn& conn);
  ~Engine();

  Status handshake(const Config& config);
  Status closeNotify();
  Status write(ByteView data);
  Result<size_t> read(std::span<uint8_t> buf);
  bool complete() const {
    return std::holds_alternative<state::Traffic13>(state_) || std::holds_alternative<state::Traffic12>(state_);
  }
  const HandshakeState& state() const { return state_; }
  SessionFacts facts() const;

 private:
  // The edge: records in and out.
  Checked<Incoming> nextMessage();
  Checked<std::optional<HandshakeMessage>> takeBufferedMessage();
  Step handleAlertRecord(ByteView payload);
  // Counts a record that the client drops without effect: a TLS 1.2 warning
  // alert, a TLS 1.3 change_cipher_spec, a HelloRequest during the
  // handshake, an empty application-data record. A few are harmless; a
  // stream of them only keeps the client busy, so the count of those in a
  // row is capped and any record that moves things on restarts it.
  Step ignoreRecord();
  static constexpr int kMaxIgnoredInARow = 16;
  // Appends a handshake message of ours to the transcript and the output:
  // framed here from its body, or (queueHandshake) already whole.
  Step sendHandshake(HandshakeType type, ByteView body);
  void queueHandshake(ByteView message);
  void queueAlert(Alert a);
  // Every failed handshake or read ends here: the abort's alert, if any, is
  // sent (best effort) and its error is what the caller gets.
  Error abort(const Abort& a);

  Step run();
  // After the handshake: takes in one buffered message or one record.
  Step receive();
  Step onPostHandshake(const HandshakeMessage& m);
  Checked<HandshakeState> dispatch(HandshakeState& from, const Incoming& in);

  void addToTranscript(const HandshakeMessage& m) { transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end()); }
  Bytes transcriptHash() const;

  // Shared.
  Checked<HandshakeState> sendClientHello();
  Checked<HandshakeState> on(state::ExpectServerHello& s, const Incoming& in);
  Checked<ServerKey> checkCertificates(const std::vector<Bytes>& certs);
  Step verifyServerSignature(const ServerKey& key, uint16_t schemeCode, ByteView signed_, ByteView signature);

  // TLS 1.3.
  Checked<HandshakeState> onServerHello13(state::ExpectServerHello& s, const HandshakeMessage& m,
                                          const ServerHello& sh);
  Checked<HandshakeState> onHelloRetryRequest(state::ExpectServerHello& s, const HandshakeMessage& m,
                                              const ServerHello& sh);
  Checked<HandshakeState> on(state::ExpectEncryptedExtensions& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectCertificateOrCertificateRequest& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectCertificate& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectCertificateVerify& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectFinished& s, const Incoming& in);
  Step onPostHandshake13(state::Traffic13& s, const HandshakeMessage& m);

  // TLS 1.2.
  Checked<HandshakeState> onServerHello12(state::ExpectServerHello& s, const HandshakeMessage& m,
                                          const ServerHello& sh);
  Checked<HandshakeState> on(state::ExpectCertificate12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectCertificateStatusOrNext12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectServerKeyExchange12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectCertificateRequestOrServerHelloDone12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectServerHelloDone12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectChangeCipherSpec12& s, const Incoming& in);
  Checked<HandshakeState> on(state::ExpectFinished12& s, const Incoming& in);
  Checked<HandshakeState> serverHelloDone12(const state::Session12& session, const state::ServerKeyExchange12& exchange,
                                            const Incoming& in, bool clientCertificateRequested);

  // States that take no message.
  template <class S>
  Checked<HandshakeState> on(S&, const Incoming&) {
    return abortWith(Failure::UnexpectedMessage);
  }

  bool tls13() const { return version_ == kVersionTls13; }

  net::Conn& conn_;
  RecordLayer records_;
  const Config* config_ = nullptr;
  HandshakeState state_;
  int ignoredInARow_ = 0;
  Bytes transcript_;       // the handshake's messages so far
  Bytes handshakeBuffer_;  // handshake bytes not yet forming a whole message

  // What the server's hello settled, kept for the messages after it and the
  // facts of the session.
  uint16_t version_ = 0;  // 0 until the server's hello settles it
  const CipherSuite* suite_ = nullptr;
  uint16_t group_ = 0;  // the key exchange group, once the server chose it
  bool clientCertificateRequested_ = false;

  // After the handshake.
  Bytes appData_;
  size_t appDataStart_ = 0;
  bool peerClosed_ = false;
};

}  // namespace chainpeek::tls

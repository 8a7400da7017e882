// The client's protocol state for one connection. The handshake is a state
// machine per version whose states are named for the message they wait for;
// each handler consumes one message and names the next state. Records are
// read and written only by the driver (I/O at the edge): handlers queue
// their output and pick the alert to send right where a check fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/key_exchange.h"
#include "crypto/signature.h"
#include "tls/cipher_suites.h"
#include "tls/client.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "tls/record.h"

namespace chainpeek::tls {

enum class HandshakeState {
  SendClientHello,
  ExpectServerHello,
  // TLS 1.3 (RFC 8446 section 2, client side)
  ExpectEncryptedExtensions,
  ExpectCertificateOrCertificateRequest,
  ExpectCertificate,
  ExpectCertificateVerify,
  ExpectFinished,
  // TLS 1.2 (RFC 5246 section 7.3, client side)
  ExpectCertificate12,
  ExpectCertificateStatusOrNext12,  // the certificates are judged when the next message arrives
  ExpectServerKeyExchange12,
  ExpectCertificateRequestOrServerHelloDone12,
  ExpectServerHelloDone12,
  ExpectChangeCipherSpec12,
  ExpectFinished12,
  Complete,
  Failed,
};

const char* stateName(HandshakeState s);

class Engine {
 public:
  explicit Engine(net::Conn& conn);
  ~Engine();

  Status handshake(const Config& config);
  Status closeNotify();
  Status write(ByteView data);
  Result<size_t> read(std::span<uint8_t> buf);
  bool complete() const { return state_ == HandshakeState::Complete; }
  HandshakeState state() const { return state_; }
  SessionFacts facts() const;

 private:
  struct Message {
    HandshakeType type = HandshakeType::HelloRequest;
    bool changeCipherSpec = false;  // TLS 1.2: a change_cipher_spec record, not a message
    Bytes raw;                      // header and body
    ByteView body() const { return ByteView(raw).subspan(4); }
  };

  // The edge: records in and out.
  Result<Message> nextMessage();
  std::optional<Message> takeBufferedMessage(Status& error);
  Status handleAlertRecord(ByteView payload);
  // Counts a record that the client drops without effect: a TLS 1.2 warning
  // alert, a TLS 1.3 change_cipher_spec, a HelloRequest during the
  // handshake, an empty application-data record. A few are harmless; a
  // stream of them only keeps the client busy, so the count of those in a
  // row is capped and any record that moves things on restarts it.
  Status ignoreRecord();
  static constexpr int kMaxIgnoredInARow = 16;
  void sendHandshake(HandshakeType type, ByteView body);
  void sendRaw(ByteView message);
  void queueAlert(Alert a);

  Error fail(Failure f, std::string_view detail = {});
  Status run();
  Status dispatch(const Message& m);

  void addToTranscript(const Message& m) { transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end()); }
  Bytes transcriptHash() const;
  // client_random + server_random, the prefix of signed TLS 1.2 key exchange parameters.
  Bytes serializedRandoms() const;

  // Shared.
  Status sendClientHello();
  Status onServerHello(const Message& m);
  Status checkCertificates(const std::vector<Bytes>& certs);
  Status verifyServerSignature(uint16_t schemeCode, ByteView signed_, ByteView signature, bool tls13);

  // TLS 1.3.
  Status onServerHello13(const Message& m, const ServerHello& sh);
  Status onHelloRetryRequest(const Message& m, const ServerHello& sh);
  Status onEncryptedExtensions(const Message& m);
  Status onCertificateRequest13(const Message& m);
  Status onCertificate13(const Message& m);
  Status onCertificateVerify13(const Message& m);
  Status onFinished13(const Message& m);
  Status onPostHandshake(const Message& m);

  // TLS 1.2.
  Status onServerHello12(const Message& m, const ServerHello& sh);
  Status onCertificate12(const Message& m);
  Status onCertificateStatusOrNext12(const Message& m);
  Status onServerKeyExchange12(const Message& m);
  Status onCertificateRequest12(const Message& m);
  Status onServerHelloDone12(const Message& m);
  Status onChangeCipherSpec12(const Message& m);
  Status onFinished12(const Message& m);

  bool tls13() const { return version_ == kVersionTls13; }

  net::Conn& conn_;
  RecordLayer records_;
  const Config* config_ = nullptr;
  HandshakeState state_ = HandshakeState::SendClientHello;
  std::optional<Alert> pendingAlert_;
  int ignoredInARow_ = 0;

  uint16_t version_ = 0;  // 0 until the server's hello settles it
  const CipherSuite* suite_ = nullptr;
  std::vector<uint16_t> offeredSuites_;
  Bytes transcript_;
  Bytes handshakeBuffer_;  // handshake bytes not yet forming a whole message

  ClientHelloFields hello_;
  std::optional<crypto::KeyShare> keyShare_;
  bool retried_ = false;
  bool sentChangeCipherSpec_ = false;
  uint16_t retrySuite_ = 0;
  uint16_t group13_ = 0;  // the key share's group, once the ServerHello accepted it
  ByteView serverRandomView_;
  Bytes serverRandom_;

  // The server's certificates and its key.
  std::vector<Bytes> pendingCertificates12_;
  bool certificateStatusSeen12_ = false;
  std::optional<crypto::PublicKey> leafKey_;
  enum class LeafKind { None, Rsa, Ecdsa, Ed25519 } leafKind_ = LeafKind::None;
  int leafCurveBits_ = 0;

  bool clientCertificateRequested_ = false;
  Bytes certificateRequestContext_;

  // TLS 1.3 secrets: the schedule until the handshake is done, the
  // application traffic secrets for KeyUpdate after it.
  std::optional<KeySchedule13> schedule_;
  Bytes clientTrafficSecret_, serverTrafficSecret_;

  // TLS 1.2.
  bool extendedMasterSecret_ = false;
  bool statusRequestAcked_ = false;
  uint16_t serverGroup12_ = 0;
  Bytes serverPublic12_;
  Bytes masterSecret12_;              // until the server's Finished is checked
  std::optional<KeyBlock12> keys12_;  // until both directions are keyed

  // After the handshake.
  Bytes appData_;
  size_t appDataStart_ = 0;
  bool peerClosed_ = false;
};

}  // namespace chainpeek::tls

// Hand-built server flights for the failure rows: records, handshake
// messages, and a TLS 1.3 server that encrypts whatever messages a test
// gives it, so faults past the ServerHello can be staged.
#pragma once

#include <functional>

#include "crypto/key_exchange.h"
#include "crypto/hash.h"
#include "net/conn.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "tls/record.h"

namespace chainpeek::tls::flights {

inline Bytes record(uint8_t type, ByteView payload, uint16_t version = 0x0303) {
  Writer w;
  w.u8(type);
  w.u16(version);
  w.u16Prefixed([&] { w.bytes(payload); });
  return w.take().value();
}

inline Bytes handshake(HandshakeType type, ByteView body) { return handshakeMessage(type, body).value(); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Extension {
  uint16_t type;
  Bytes data;
};

inline Bytes serverHelloBody(uint16_t version, uint16_t suite, const std::vector<Extension>& exts,
                             ByteView sessionId = {}, uint8_t randomFill = 0x11) {
  Writer w;
  w.u16(version);
  for (int i = 0; i < 32; ++i) w.u8(randomFill);
  w.u8Prefixed([&] { w.bytes(sessionId); });
  w.u16(suite);
  w.u8(0);
  w.u16Prefixed([&] {
    for (const auto& x : exts) {
      w.u16(x.type);
      w.u16Prefixed([&] { w.bytes(x.data); });
    }
  });
  return w.take().value();
}

inline Bytes certificate12Body(const std::vector<Bytes>& certs) {
  Writer w;
  w.u24Prefixed([&] {
    for (const Bytes& c : certs) {
      w.u24Prefixed([&] { w.bytes(c); });
    }
  });
  return w.take().value();
}

inline Bytes certificate13Body(const std::vector<Bytes>& certs) {
  Writer w;
  w.u8(0);  // empty request context
  w.u24Prefixed([&] {
    for (const Bytes& c : certs) {
      w.u24Prefixed([&] { w.bytes(c); });
      w.u16(0);  // no entry extensions
    }
  });
  return w.take().value();
}

// A TLS 1.2 ServerHello for suite plus the given messages, one record each.
inline Bytes tls12Flight(uint16_t suite, std::initializer_list<Bytes> messages) {
  Bytes out = record(22, handshake(HandshakeType::ServerHello, serverHelloBody(0x0303, suite, {})));
  for (const Bytes& m : messages) {
    Bytes r = record(22, m);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// A connection whose peer answers each time the client has nothing left to
// read: respond() sees everything the client wrote so far and returns the
// next bytes (empty: end of stream).
class InteractiveConn : public net::Conn {
 public:
  using Responder = std::function<Bytes(const Bytes& written)>;
  explicit InteractiveConn(Responder r) : respond_(std::move(r)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (at_ == pending_.size()) {
      pending_ = respond_(written);
      at_ = 0;
      if (pending_.empty()) return size_t{0};
    }
    size_t n = std::min(buf.size(), pending_.size() - at_);
    std::copy_n(pending_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  Status writeAll(ByteView data) override {
    written.insert(written.end(), data.begin(), data.end());
    return Status::success();
  }
  void setDeadline(net::Deadline) override {}
  Status close() override { return Status::success(); }
  Bytes written;

 private:
  Responder respond_;
  Bytes pending_;
  size_t at_ = 0;
};

// A message that depends on what came before it (a CertificateVerify or a
// Finished): it sees the transcript of every handshake message so far.
using MessageMaker = std::function<Bytes(const Bytes& transcript)>;

// Answers the client's first hello as a TLS 1.3 server with
// TLS_AES_128_GCM_SHA256 and x25519, then sends the messages that makers
// build, encrypted under the server handshake keys; after that, end of
// stream. clientKeys receives the client's handshake keys, to read its alerts.
inline InteractiveConn::Responder tls13ServerWith(std::vector<MessageMaker> makers,
                                                  std::shared_ptr<TrafficKeys> clientKeys = nullptr) {
  auto turn = std::make_shared<int>(0);
  return [=](const Bytes& written) -> Bytes {
    if ((*turn)++ != 0) return {};
    // The client's first record holds the whole hello; its session id sits
    // at a fixed place and the x25519 share ends it.
    ByteView hello = ByteView(written).subspan(5, (written[3] << 8 | written[4]));
    ByteView sessionId = hello.subspan(39, 32);
    ByteView clientShare = hello.last(32);
    crypto::KeyShare share = crypto::KeyShare::generate(crypto::Group::X25519);
    Writer ks;
    ks.u16(kGroupX25519);
    ks.u16Prefixed([&] { ks.bytes(share.publicKey()); });
    Bytes sh = handshake(HandshakeType::ServerHello,
                         serverHelloBody(0x0303, 0x1301, {{43, {0x03, 0x04}}, {51, ks.take().value()}}, sessionId));
    Bytes transcript(hello.begin(), hello.end());
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    KeySchedule13 schedule(crypto::Hash::SHA256);
    schedule.deriveHandshakeSecrets(*share.sharedSecret(clientShare), crypto::hash(crypto::Hash::SHA256, transcript));
    TrafficKeys keys = trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, schedule.serverHandshakeSecret());
    auto prot = makeTls13Protection(crypto::Cipher::Aes128Gcm, keys.key, keys.iv);
    if (clientKeys)
      *clientKeys = trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, schedule.clientHandshakeSecret());
    Bytes out = record(22, sh);
    for (const MessageMaker& make : makers) {
      Bytes m = make(transcript);
      transcript.insert(transcript.end(), m.begin(), m.end());
      ContentType type = ContentType::Handshake;
      Bytes body = prot->seal(type, 0x0303, m);
      Bytes r = record(static_cast<uint8_t>(type), body);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
}

// The same with messages fixed in advance.
inline InteractiveConn::Responder tls13Server(std::vector<Bytes> encryptedMessages,
                                              std::shared_ptr<TrafficKeys> clientKeys = nullptr) {
  std::vector<MessageMaker> makers;
  for (Bytes& m : encryptedMessages) makers.push_back([m = std::move(m)](const Bytes&) { return m; });
  return tls13ServerWith(std::move(makers), std::move(clientKeys));
}

// The alert the client sent, if any: the last alert record after its hello,
// decrypted with keys when it came after TLS 1.3 keys were in force.
struct SentAlert {
  uint8_t level, code;
  friend bool operator==(const SentAlert&, const SentAlert&) = default;
};
inline std::optional<SentAlert> sentAlert(const Bytes& written, const TrafficKeys* keys = nullptr) {
  Reader r(written);
  std::optional<SentAlert> found;
  std::unique_ptr<RecordProtection> prot;
  if (keys) prot = makeTls13Protection(crypto::Cipher::Aes128Gcm, keys->key, keys->iv);
  while (!r.empty()) {
    uint8_t type = 0;
    uint16_t version = 0;
    ByteView body;
    if (!r.u8(type) || !r.u16(version) || !r.u16Prefixed(body)) break;
    if (type == 21 && body.size() == 2) found = SentAlert{body[0], body[1]};
    if (type == 23 && prot) {
      ContentType t = ContentType::ApplicationData;
      bool empty = false;
      auto plain = prot->open(t, version, body, empty);
      if (plain && t == ContentType::Alert && plain->size() == 2) found = SentAlert{(*plain)[0], (*plain)[1]};
    }
  }
  return found;
}

inline Bytes encryptedExtensions() { return handshake(HandshakeType::EncryptedExtensions, Bytes{0, 0}); }

}  // namespace chainpeek::tls::flights

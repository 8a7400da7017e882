// Arbitrary server flights against the client handshake. The first byte
// picks the mode:
//   even: the rest is the server's raw byte stream (plaintext records: the
//         ServerHello paths of both versions and the whole TLS 1.2 flight
//         up to the ChangeCipherSpec);
//   odd:  a genuine TLS 1.3 ServerHello is made for the client's hello, and
//         the rest, cut into pieces by 2-byte lengths, is sent as records
//         encrypted under the server handshake keys, so the encrypted
//         messages (EncryptedExtensions .. Finished) are reached.
// Afterwards, if the handshake somehow completed, read() consumes the rest.
#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "crypto/key_exchange.h"
#include "net/conn.h"
#include "tls/client.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "tls/record.h"

namespace {

using namespace chainpeek;

class FuzzConn : public net::Conn {
 public:
  FuzzConn(ByteView script, bool encrypted) : script_(script), encrypted_(encrypted) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (at_ == pending_.size()) {
      pending_ = next();
      at_ = 0;
      if (pending_.empty()) return size_t{0};
    }
    // Short reads exercise record reassembly.
    size_t n = std::min({buf.size(), pending_.size() - at_, size_t{1} + (pending_.size() - at_) / 2});
    std::copy_n(pending_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  Status writeAll(ByteView data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    return Status::success();
  }
  void setDeadline(net::Deadline) override {}
  Status close() override { return Status::success(); }

 private:
  static void putRecord(Bytes& out, uint8_t type, ByteView body) {
    out.push_back(type);
    out.push_back(3);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }

  Bytes next() {
    if (turn_++ != 0) return {};
    if (!encrypted_) return Bytes(script_.begin(), script_.end());
    if (written_.size() < 5 + 4 + 32) return {};
    ByteView hello = ByteView(written_).subspan(5);
    hello = hello.first(std::min<size_t>(hello.size(), static_cast<size_t>(written_[3] << 8 | written_[4])));
    if (hello.size() < 71 + 32) return {};
    ByteView sessionId = hello.subspan(39, 32);
    ByteView clientShare = hello.last(32);
    crypto::KeyShare share = crypto::KeyShare::generate(crypto::Group::X25519);
    Writer sh;
    sh.u16(0x0303);
    for (int i = 0; i < 32; ++i) sh.u8(0x5a);
    sh.u8Prefixed([&] { sh.bytes(sessionId); });
    sh.u16(0x1301);
    sh.u8(0);
    sh.u16Prefixed([&] {
      sh.u16(43);
      sh.u16(2);
      sh.u16(0x0304);
      sh.u16(51);
      sh.u16Prefixed([&] {
        sh.u16(29);
        sh.u16Prefixed([&] { sh.bytes(share.publicKey()); });
      });
    });
    Bytes shMsg = tls::handshakeMessage(tls::HandshakeType::ServerHello, sh.take().value()).value();
    auto secret = share.sharedSecret(clientShare);
    if (!secret) return {};
    Bytes transcript(hello.begin(), hello.end());
    transcript.insert(transcript.end(), shMsg.begin(), shMsg.end());
    tls::KeySchedule13 schedule(crypto::Hash::SHA256);
    schedule.deriveHandshakeSecrets(*secret, crypto::hash(crypto::Hash::SHA256, transcript));
    tls::TrafficKeys keys =
        tls::trafficKeys(crypto::Hash::SHA256, crypto::Cipher::Aes128Gcm, schedule.serverHandshakeSecret());
    auto prot = tls::makeTls13Protection(crypto::Cipher::Aes128Gcm, keys.key, keys.iv);

    Bytes out;
    putRecord(out, 22, shMsg);
    Reader r(script_);
    ByteView piece;
    while (r.u16Prefixed(piece)) {
      if (piece.size() > tls::kMaxPlaintext) break;
      tls::ContentType type = tls::ContentType::Handshake;
      Bytes body = prot->seal(type, 0x0303, piece);
      putRecord(out, static_cast<uint8_t>(type), body);
    }
    return out;
  }

  ByteView script_;
  bool encrypted_;
  Bytes pending_;
  size_t at_ = 0;
  int turn_ = 0;
  Bytes written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzConn conn(ByteView(data + 1, size - 1), (data[0] & 1) != 0);
  tls::Client client(conn);
  tls::Config config;
  config.serverName = "fuzz.test";
  int calls = 0;
  config.verifyPeerCertificate = [&calls](const std::vector<Bytes>& certs) {
    if (certs.empty()) __builtin_trap();  // the callback never sees an empty list
    ++calls;
    return Status::success();
  };
  Status s = client.handshake(config);
  if (s.ok()) {
    uint8_t buf[256];
    for (int i = 0; i < 64; ++i) {
      auto n = client.read(buf);
      if (!n.ok() || *n == 0) break;
    }
  }
  if (calls > 1) __builtin_trap();  // once per handshake
  return 0;
}

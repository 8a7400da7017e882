// The record layer: framing, protection and limits of TLS records over a
// net::Conn. It knows nothing of handshake states; it reports what arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/cipher.h"
#include "net/conn.h"
#include "tls/failure.h"

namespace chainpeek::tls {

enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

constexpr size_t kMaxPlaintext = 1 << 14;

struct Record {
  ContentType type;
  Bytes payload;  // plaintext, at most kMaxPlaintext bytes
};

// The five bytes in front of every record.
struct RecordHeader {
  static constexpr size_t kSize = 5;
  ContentType type = ContentType::Handshake;
  uint16_t version = 0;
  uint16_t length = 0;

  // False when fewer than kSize bytes are left.
  bool read(Reader& r);
  void write(Writer& w) const;
};

// Protection of one direction under one set of keys; owns its sequence number.
class RecordProtection {
 public:
  virtual ~RecordProtection() = default;
  // The body of the record that carries payload; outerType may be rewritten
  // (TLS 1.3 hides the real type inside).
  virtual Bytes seal(ContentType& outerType, uint16_t recordVersion, ByteView payload) = 0;
  // Decrypts and authenticates a body; sets type to the real content type.
  // nullopt: the record does not authenticate (bad_record_mac). A TLS 1.3
  // record without a non-zero type byte is reported through emptyInner.
  virtual std::optional<Bytes> open(ContentType& type, uint16_t recordVersion, ByteView body,
                                    bool& emptyInner) = 0;
  // Ciphertext expansion allowed beyond the plaintext limit.
  virtual size_t maxExpansion() const = 0;
};

// TLS 1.3: nonce = iv XOR sequence number, the record header as additional
// data, the content type inside the encryption.
std::unique_ptr<RecordProtection> makeTls13Protection(crypto::Cipher c, ByteView key, ByteView iv);
// TLS 1.2 AEAD: AES-GCM with a 4-byte fixed and 8-byte explicit nonce;
// ChaCha20-Poly1305 with the 1.3-style nonce (RFC 7905).
std::unique_ptr<RecordProtection> makeTls12AeadProtection(crypto::Cipher c, ByteView key, ByteView iv);
// TLS 1.2 CBC with HMAC-SHA1, MAC-then-encrypt, explicit per-record IV.
std::unique_ptr<RecordProtection> makeTls12CbcProtection(crypto::Cipher c, ByteView key, ByteView macKey,
                                                         bool encrypt);

class RecordLayer {
 public:
  explicit RecordLayer(net::Conn& conn) : conn_(conn) {}

  // Reads one record. Errors: transport errors unchanged; "EOF" (kind Eof) at
  // a record boundary; the record-layer failures of failure.h, each with the
  // alert that goes with it.
  Checked<Record> read();

  // Seals payload (split into records of at most kMaxPlaintext bytes) and
  // appends the records to the outgoing buffer.
  void queue(ContentType type, ByteView payload);
  Status flush();
  bool hasQueued() const { return !out_.empty(); }

  void setReadProtection(std::unique_ptr<RecordProtection> p) { readProt_ = std::move(p); }
  void setWriteProtection(std::unique_ptr<RecordProtection> p) { writeProt_ = std::move(p); }
  bool readProtected() const { return readProt_ != nullptr; }

  // The version written in outgoing record headers (0x0301 until the
  // server's hello settles the version, then 0x0303).
  void setWriteVersion(uint16_t v) { writeVersion_ = v; }
  // Whether incoming protected records follow TLS 1.3 rules (limits, types).
  void setTls13(bool on) { tls13_ = on; }

  // When the first header was not TLS: up to kRejectedBytesKept of the
  // bytes held at that moment, for telling what the peer speaks instead.
  static constexpr size_t kRejectedBytesKept = 64;
  const std::optional<Bytes>& rejectedFirstBytes() const { return rejectedFirstBytes_; }

 private:
  // Ensures n bytes are buffered; the error on EOF or a transport failure.
  Status fill(size_t n);

  net::Conn& conn_;
  Bytes in_;
  size_t inStart_ = 0;
  Bytes out_;
  std::unique_ptr<RecordProtection> readProt_, writeProt_;
  uint16_t writeVersion_ = 0x0301;
  bool tls13_ = false;
  bool sawFirstRecord_ = false;
  std::optional<Bytes> rejectedFirstBytes_;
};

}  // namespace chainpeek::tls

/*
 * Cuts a connection's byte stream into TLS records and packs outgoing payloads into them.
 * RecordLayer::read has fill buffer a header and then a body, and opens the body when read
 * protection is set; queue seals chunks into an output buffer that flush sends. Three
 * RecordProtection classes cover TLS 1.3, TLS 1.2 AEAD and TLS 1.2 CBC. Each counts records in its
 * own sequence number, shared by seal and open, so an object must serve one direction only, and
 * records must be handled in wire order.
 */
#include "tls/record.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"

namespace chainpeek::tls {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kMacSize = 20;  // HMAC-SHA1, the only MAC of the CBC suites offered

void putSeq(uint8_t* out, uint64_t seq) {
  // Fills from the last byte backwards: 0x0102 puts 1 in out[6], 2 in out[7] and zeros before
  // them.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(seq);
    seq >>= 8;
  }
}

// nonce = iv XOR big-endian sequence number, right-aligned.
std::array<uint8_t, 12> xorNonce(const Bytes& iv, uint64_t seq) {
  // Expects an IV of at most 12 bytes. The sequence number touches only bytes 4 to 11, so record 1
  // differs from the bare IV just in the last byte.
  std::array<uint8_t, 12> n{};
  std::copy(iv.begin(), iv.end(), n.begin());
  uint8_t s[8];
  putSeq(s, seq);
  for (int i = 0; i < 8; ++i) n[4 + i] ^= s[i];
  return n;
}

// The additional data of TLS 1.2 protection: sequence number and header.
Bytes header12(uint64_t seq, ContentType type, uint16_t version, size_t length) {
  Writer w;
  // 8 bytes of sequence number, 1 of type, 2 of version and 2 of length.
  w.reserve(13);
  w.u64(seq);
  RecordHeader{type, version, static_cast<uint16_t>(length)}.write(w);
  return *w.take();
}

// The additional data of TLS 1.3 protection: the record's own header.
Bytes header13(uint16_t version, size_t length) {
  Writer w;
  w.reserve(RecordHeader::kSize);
  RecordHeader{ContentType::ApplicationData, version, static_cast<uint16_t>(length)}.write(w);
  return *w.take();
}

class Tls13Protection : public RecordProtection {
 public:
  Tls13Protection(crypto::Cipher c, ByteView key, ByteView iv) : aead_(c, key), iv_(iv.begin(), iv.end()) {}
  ~Tls13Protection() override { crypto::wipe(iv_); }

  // outerType goes in as the real type and comes out as ApplicationData: the real one is appended
  // to the payload and encrypted. A 10-byte handshake payload becomes 11 inner bytes, and the
  // header length is 11 plus the tag.
  Bytes seal(ContentType& outerType, uint16_t recordVersion, ByteView payload) override {
    Bytes inner(payload.begin(), payload.end());
    inner.push_back(static_cast<uint8_t>(outerType));
    outerType = ContentType::ApplicationData;
    // The additional data holds the length of the ciphertext, which is known beforehand because
    // sealing adds just the tag.
    Bytes ad = header13(recordVersion, inner.size() + crypto::Aead::kTagSize);
    auto nonce = xorNonce(iv_, seq_++);
    return aead_.seal(nonce, ad, inner);
  }

  std::optional<Bytes> open(ContentType& type, uint16_t recordVersion, ByteView body, bool& emptyInner) override {
    // Only application_data records are opened under TLS 1.3 keys.
    Bytes ad = header13(recordVersion, body.size());
    // The counter moves on even if opening fails; read() aborts in that case.
    auto nonce = xorNonce(iv_, seq_++);
    auto plain = aead_.open(nonce, ad, body);
    if (!plain) return std::nullopt;
    // The real type is the last non-zero byte; zeros after it are padding.
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    // The record was authentic but held no type byte. The flag lets read() report an unexpected
    // record instead of a bad MAC.
    if (plain->empty()) {
      emptyInner = true;
      return Bytes();
    }
    type = static_cast<ContentType>(plain->back());
    plain->pop_back();
    return plain;
  }

  size_t maxExpansion() const override { return 256; }

 private:
  crypto::Aead aead_;
  Bytes iv_;
  uint64_t seq_ = 0;
};

class Tls12AeadProtection : public RecordProtection {
 public:
  Tls12AeadProtection(crypto::Cipher c, ByteView key, ByteView iv)
      : aead_(c, key), iv_(iv.begin(), iv.end()), explicitNonce_(c != crypto::Cipher::ChaCha20Poly1305) {}
  ~Tls12AeadProtection() override { crypto::wipe(iv_); }

  Bytes seal(ContentType& outerType, uint16_t recordVersion, ByteView payload) override {
    uint64_t seq = seq_++;
    // Here the length is that of the plaintext, unlike in TLS 1.3.
    Bytes ad = header12(seq, outerType, recordVersion, payload.size());
    if (!explicitNonce_) return aead_.seal(xorNonce(iv_, seq), ad, payload);
    // The explicit part of the nonce is the sequence number: unique per key.
    std::array<uint8_t, 12> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    putSeq(nonce.data() + 4, seq);
    // The explicit 8 bytes go in front of the ciphertext, where open() looks for them.
    Bytes body(nonce.begin() + 4, nonce.end());
    Bytes sealed = aead_.seal(nonce, ad, payload);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
  }

  std::optional<Bytes> open(ContentType& type, uint16_t recordVersion, ByteView body, bool&) override {
    uint64_t seq = seq_++;
    std::array<uint8_t, 12> nonce{};
    if (explicitNonce_) {
      // Also keeps the subtraction for the additional data below from wrapping.
      if (body.size() < 8 + crypto::Aead::kTagSize) return std::nullopt;
      std::copy(iv_.begin(), iv_.end(), nonce.begin());
      // The peer chooses its explicit nonce, so it is taken from the record. The local counter
      // still enters through the additional data, which exposes a replayed or reordered record.
      std::copy(body.begin(), body.begin() + 8, nonce.begin() + 4);
      body = body.subspan(8);
    } else {
      if (body.size() < crypto::Aead::kTagSize) return std::nullopt;
      nonce = xorNonce(iv_, seq);
    }
    // With a 16-byte tag, a 50-byte record leaves 42 after its explicit nonce, so the length
    // authenticated is 26.
    Bytes ad = header12(seq, type, recordVersion, body.size() - crypto::Aead::kTagSize);
    return aead_.open(nonce, ad, body);
  }

  size_t maxExpansion() const override { return 2048; }

 private:
  crypto::Aead aead_;
  Bytes iv_;
  bool explicitNonce_;
  uint64_t seq_ = 0;
};

class Tls12CbcProtection : public RecordProtection {
 public:
  Tls12CbcProtection(crypto::Cipher c, ByteView key, ByteView macKey, bool encrypt)
      : cbc_(c, key, encrypt), macKey_(macKey.begin(), macKey.end()) {}
  ~Tls12CbcProtection() override { crypto::wipe(macKey_); }

  // MAC first, then pad, then encrypt: the MAC covers sequence number, header and payload, but not
  // the padding.
  Bytes seal(ContentType& outerType, uint16_t recordVersion, ByteView payload) override {
    uint64_t seq = seq_++;
    Bytes macInput = header12(seq, outerType, recordVersion, payload.size());
    macInput.insert(macInput.end(), payload.begin(), payload.end());
    Bytes mac = crypto::hmac(crypto::Hash::SHA1, macKey_, macInput);
    Bytes data(payload.begin(), payload.end());
    data.insert(data.end(), mac.begin(), mac.end());
    size_t bs = cbc_.blockSize();
    // Padding is padLen + 1 bytes, each holding padLen. With 16-byte blocks, 5 bytes of payload
    // and 20 of MAC make 25, so padLen is 6 and the total 32. If the data already fills its
    // blocks, a whole block is added.
    size_t padLen = bs - 1 - data.size() % bs;
    data.insert(data.end(), padLen + 1, static_cast<uint8_t>(padLen));
    // Each record gets a fresh random IV, sent as its first block.
    Bytes body(bs);
    crypto::randomBytes(body);
    Bytes enc = cbc_.process(body, data);
    body.insert(body.end(), enc.begin(), enc.end());
    return body;
  }

  std::optional<Bytes> open(ContentType& type, uint16_t recordVersion, ByteView body, bool&) override {
    uint64_t seq = seq_++;
    size_t bs = cbc_.blockSize();
    // The least that can follow the IV is a MAC and one padding byte, rounded up to whole blocks:
    // 21 becomes 32 with 16-byte blocks. This keeps n - kMacSize - 1 below from wrapping.
    size_t minData = (kMacSize + 1 + bs - 1) / bs * bs;
    if (body.size() < bs + minData || (body.size() - bs) % bs != 0) return std::nullopt;
    Bytes plain = cbc_.process(body.first(bs), body.subspan(bs));
    size_t n = plain.size();
    // Padding is judged without branching on its contents, and the MAC is
    // computed whatever the padding said, so both faults look alike.
    uint8_t padLen = plain[n - 1];
    // The last byte may claim more padding than there is room for: with n at 32, a padLen above 11
    // fails.
    bool lengthOk = static_cast<size_t>(padLen) + 1 + kMacSize <= n;
    // 256 is the longest padding, 255 bytes and the length byte. The count depends on the record's
    // length, not on what the last byte claims.
    size_t toCheck = std::min<size_t>(n - kMacSize, 256);
    uint32_t bad = 0;
    for (size_t i = 1; i <= toCheck; ++i) {
      // All ones while position n-i lies inside the claimed padding (i <= padLen + 1).
      uint32_t inside = static_cast<uint32_t>((static_cast<int32_t>(i) - 2 - static_cast<int32_t>(padLen)) >> 31);
      bad |= inside & static_cast<uint32_t>(plain[n - i] ^ padLen);
    }
    bool good = lengthOk && bad == 0;
    // With bad padding the record is treated as having padLen 0, so that a MAC can still be
    // computed over bytes that lie within plain.
    size_t contentLen = good ? n - padLen - 1 - kMacSize : n - kMacSize - 1;
    Bytes macInput = header12(seq, type, recordVersion, contentLen);
    macInput.insert(macInput.end(), plain.begin(), plain.begin() + static_cast<long>(contentLen));
    Bytes mac = crypto::hmac(crypto::Hash::SHA1, macKey_, macInput);
    bool macOk = crypto::equalConstantTime(mac, ByteView(plain).subspan(contentLen, kMacSize));
    if (!macOk || !good) return std::nullopt;
    plain.resize(contentLen);
    return plain;
  }

  size_t maxExpansion() const override { return 2048; }

 private:
  crypto::CbcCipher cbc_;
  Bytes macKey_;
  uint64_t seq_ = 0;
};

}  // namespace

std::unique_ptr<RecordProtection> makeTls13Protection(crypto::Cipher c, ByteView key, ByteView iv) {
  return std::make_unique<Tls13Protection>(c, key, iv);
}
std::unique_ptr<RecordProtection> makeTls12AeadProtection(crypto::Cipher c, ByteView key, ByteView iv) {
  return std::make_unique<Tls12AeadProtection>(c, key, iv);
}
// encrypt must be true for an object that seals and false for one that opens, since both go
// through the same cipher object.
std::unique_ptr<RecordProtection> makeTls12CbcProtection(crypto::Cipher c, ByteView key, ByteView macKey,
                                                         bool encrypt) {
  return std::make_unique<Tls12CbcProtection>(c, key, macKey, encrypt);
}

// The type is cast without a check, so unknown values reach the caller. After a failure the fields
// may be partly set.
bool RecordHeader::read(Reader& r) {
  uint8_t t = 0;
  if (!r.u8(t) || !r.u16(version) || !r.u16(length)) return false;
  type = static_cast<ContentType>(t);
  return true;
}

void RecordHeader::write(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  w.u16(version);
  w.u16(length);
}

// Makes at least n unread bytes available from inStart_. It may move the buffer and reset
// inStart_, so views into in_ do not survive a call.
Status RecordLayer::fill(size_t n) {
  while (in_.size() - inStart_ < n) {
    // Consumed bytes are dropped only when more input is needed. Afterwards the buffer holds
    // nothing but unread bytes, fewer than n, so n - have cannot wrap.
    if (inStart_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(inStart_));
      inStart_ = 0;
    }
    size_t have = in_.size();
    // Asks for at least 4096 bytes, so one read may bring in several records and later calls need
    // not touch the connection.
    in_.resize(have + std::max<size_t>(n - have, 4096));
    auto r = conn_.read(std::span<uint8_t>(in_.data() + have, in_.size() - have));
    if (!r.ok()) {
      // Takes back the unfilled space, or it would later be read as received data.
      in_.resize(have);
      return r.error();
    }
    in_.resize(have + *r);
    // The peer closed. With nothing buffered this is an end between records; otherwise it cut one
    // short.
    if (*r == 0) {
      if (have == 0) return eofError();
      return failureError(Failure::UnexpectedEof);
    }
  }
  return Status::success();
}

Checked<Record> RecordLayer::read() {
  if (Status s = fill(RecordHeader::kSize); !s) return Abort(s.error());
  Reader headerBytes(ByteView(in_).subspan(inStart_, RecordHeader::kSize));
  RecordHeader header;
  (void)header.read(headerBytes);  // fill() made the five bytes present
  if (!sawFirstRecord_) {
    // Judged on the header alone, so a peer speaking another protocol is
    // recognised without waiting for a body that may never come.
    if ((header.type != ContentType::Handshake && header.type != ContentType::Alert) || header.version >= 0x1000) {
      // fill() may have buffered more than the header, so what is kept can run past it, up to the
      // limit. inStart_ does not move.
      const size_t held = std::min(in_.size() - inStart_, kRejectedBytesKept);
      rejectedFirstBytes_ = Bytes(in_.begin() + static_cast<long>(inStart_),
                                  in_.begin() + static_cast<long>(inStart_ + held));
      return abortWith(Failure::NotTls);
    }
    sawFirstRecord_ = true;
  }
  // Under TLS 1.3 a change_cipher_spec record arrives unencrypted even after keys are set. It
  // bypasses open() and so uses up no sequence number.
  bool protectedRecord = readProt_ && !(tls13_ && header.type == ContentType::ChangeCipherSpec);
  size_t limit = kMaxPlaintext + (protectedRecord ? readProt_->maxExpansion() : 0);
  if (header.length > limit) return abortWith(Failure::RecordOverflow);
  if (Status s = fill(RecordHeader::kSize + header.length); !s) {
    if (s.error().kind == ErrorKind::Eof) return abortWith(Failure::UnexpectedEof);
    return Abort(s.error());
  }
  // Taken only after the second fill(), which may have moved the buffer. Advancing inStart_ next
  // does not disturb the view, as bytes are erased only by a later fill().
  ByteView body(in_.data() + inStart_ + RecordHeader::kSize, header.length);
  inStart_ += RecordHeader::kSize + header.length;
  Record rec{header.type, {}};
  if (protectedRecord) {
    if (tls13_ && header.type != ContentType::ApplicationData) return abortWith(Failure::UnexpectedRecord);
    bool emptyInner = false;
    auto plain = readProt_->open(rec.type, header.version, body, emptyInner);
    if (!plain) return abortWith(Failure::BadRecordMac);
    if (emptyInner) return abortWith(Failure::UnexpectedRecord);
    rec.payload = std::move(*plain);
  } else {
    rec.payload.assign(body.begin(), body.end());
  }
  // The limit on the wire length allowed for expansion, so a record with little overhead could
  // still open to more than the plaintext maximum.
  if (rec.payload.size() > kMaxPlaintext) return abortWith(Failure::RecordOverflow);
  return rec;
}

void RecordLayer::queue(ContentType type, ByteView payload) {
  size_t off = 0;
  // The body runs at least once, so an empty payload still produces one record. Longer payloads
  // are split at kMaxPlaintext, and each chunk is sealed under its own sequence number.
  do {
    size_t n = std::min(kMaxPlaintext, payload.size() - off);
    ByteView chunk = payload.subspan(off, n);
    off += n;
    ContentType outer = type;
    // seal() may change outer, so the header is written after it and carries the type that goes on
    // the wire.
    Bytes body = writeProt_ ? writeProt_->seal(outer, writeVersion_, chunk) : Bytes(chunk.begin(), chunk.end());
    // A sealed record is at most kMaxPlaintext plus a small expansion, far
    // below the 16-bit length field.
    Writer record;
    RecordHeader{outer, writeVersion_, static_cast<uint16_t>(body.size())}.write(record);
    Bytes header = *record.take();
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), body.begin(), body.end());
  } while (off < payload.size());
}

Status RecordLayer::flush() {
  if (out_.empty()) return Status::success();
  // The queue is emptied before the write, so a failed write leaves nothing behind to be sent
  // twice.
  Bytes data = std::move(out_);
  out_.clear();
  return conn_.writeAll(data);
}

}  // namespace chainpeek::tls

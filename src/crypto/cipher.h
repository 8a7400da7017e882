// Record ciphers: AEADs (AES-GCM, ChaCha20-Poly1305) and raw CBC block
// encryption (AES, 3DES) for TLS 1.2's MAC-then-encrypt suites. A context is
// keyed once and reused for every record of one direction.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "crypto/handles.h"

namespace chainpeek::crypto {

class Aead {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;

  // key must have the cipher's key length (16 or 32).
  Aead(Cipher c, ByteView key);

  // ciphertext || tag
  Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext) const;
  // nullopt when the tag does not authenticate (or the input is shorter than a tag).
  std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertextAndTag) const;

 private:
  Cipher cipher_;
  Bytes key_;
  CipherCtxPtr ctx_;
};

class CbcCipher {
 public:
  CbcCipher(Cipher c, ByteView key, bool encrypt);
  size_t blockSize() const;
  // data must be a multiple of the block size; no padding is added or removed.
  Bytes process(ByteView iv, ByteView data) const;

 private:
  Cipher cipher_;
  bool encrypt_;
  CipherCtxPtr ctx_;
};

size_t keyLength(Cipher c);

}  // namespace chainpeek::crypto

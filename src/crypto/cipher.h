// Record ciphers: AEADs (AES-GCM, ChaCha20-Poly1305) and raw CBC block
// encryption (AES, 3DES) for TLS 1.2's MAC-then-encrypt suites. A cipher is
// keyed once and reused for every record of one direction.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "crypto/algorithms.h"

namespace chainpeek::crypto {

class Aead {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;

  // c is an AEAD; key must have its key length (16 or 32).
  Aead(Cipher c, ByteView key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // ciphertext || tag. nonce must be kNonceSize bytes.
  Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext) const;
  // nullopt when the tag does not authenticate (or the input is shorter than a tag).
  std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertextAndTag) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class CbcCipher {
 public:
  // c is a CBC cipher; key must have its key length.
  CbcCipher(Cipher c, ByteView key, bool encrypt);
  CbcCipher(CbcCipher&&) noexcept;
  CbcCipher& operator=(CbcCipher&&) noexcept;
  ~CbcCipher();

  size_t blockSize() const;
  // data must be a multiple of the block size; no padding is added or removed.
  Bytes process(ByteView iv, ByteView data) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace chainpeek::crypto

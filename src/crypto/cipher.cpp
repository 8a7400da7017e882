#include "crypto/cipher.h"

#include <openssl/core_names.h>

#include <cstdlib>

namespace chainpeek::crypto {

size_t keyLength(Cipher c) {
  switch (c) {
    case Cipher::Aes128Gcm:
    case Cipher::Aes128Cbc: return 16;
    case Cipher::Aes256Gcm:
    case Cipher::Aes256Cbc:
    case Cipher::ChaCha20Poly1305: return 32;
    case Cipher::DesEde3Cbc: return 24;
  }
  return 0;
}

Aead::Aead(Cipher c, ByteView key) : cipher_(c), key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || key.size() != keyLength(c)) std::abort();
}

Bytes Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext) const {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // Re-keying per record is cheap next to the record itself and keeps the
  // context free of state between records.
  if (EVP_EncryptInit_ex2(ctx, cipher(cipher_), key_.data(), nonce.data(), nullptr) != 1) std::abort();
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    std::abort();
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    std::abort();
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &fin) != 1) std::abort();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    std::abort();
  return out;
}

std::optional<Bytes> Aead::open(ByteView nonce, ByteView aad, ByteView in) const {
  if (in.size() < kTagSize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  size_t n = in.size() - kTagSize;
  if (EVP_DecryptInit_ex2(ctx, cipher(cipher_), key_.data(), nonce.data(), nullptr) != 1) std::abort();
  Bytes out(n);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) != 1)
    return std::nullopt;
  Bytes tag(in.begin() + static_cast<long>(n), in.end());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) != 1) return std::nullopt;
  return out;
}

CbcCipher::CbcCipher(Cipher c, ByteView key, bool encrypt)
    : cipher_(c), encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || key.size() != keyLength(c)) std::abort();
  if (EVP_CipherInit_ex2(ctx_.get(), cipher(c), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
    std::abort();
  EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
}

size_t CbcCipher::blockSize() const { return cipher_ == Cipher::DesEde3Cbc ? 8 : 16; }

Bytes CbcCipher::process(ByteView iv, ByteView data) const {
  if (iv.size() != blockSize() || data.size() % blockSize() != 0) std::abort();
  EVP_CIPHER_CTX* ctx = ctx_.get();
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), encrypt_ ? 1 : 0, nullptr) != 1) std::abort();
  Bytes out(data.size() + blockSize());
  int len = 0;
  if (!data.empty() && EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    std::abort();
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + len, &fin) != 1) std::abort();
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace chainpeek::crypto

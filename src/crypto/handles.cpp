#include "crypto/handles.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>

namespace chainpeek::crypto {

void initLibrary() {
  static std::once_flag once;
  // Besides the configuration file, skip what only a general-purpose caller
  // needs: the error-string tables (our errors carry their own texts) and the
  // legacy cipher and digest name lists (every algorithm is fetched by its
  // provider name). Each would otherwise cost a large share of a whole run.
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
  });
}

const EVP_MD* digest(Hash h) {
  static const std::array<EVP_MD*, 5> fetched = [] {
    initLibrary();
    return std::array<EVP_MD*, 5>{
        EVP_MD_fetch(nullptr, "MD5", nullptr),    EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
        EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  }();
  return fetched[static_cast<size_t>(h)];
}

size_t digestSize(Hash h) {
  switch (h) {
    case Hash::MD5: return 16;
    case Hash::SHA1: return 20;
    case Hash::SHA256: return 32;
    case Hash::SHA384: return 48;
    case Hash::SHA512: return 64;
  }
  return 0;
}

const EVP_CIPHER* cipher(Cipher c) {
  static const std::array<EVP_CIPHER*, 6> fetched = [] {
    initLibrary();
    return std::array<EVP_CIPHER*, 6>{
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr),
        EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr)};
  }();
  return fetched[static_cast<size_t>(c)];
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const fetched = [] {
    initLibrary();
    return EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }();
  return fetched;
}

}  // namespace chainpeek::crypto

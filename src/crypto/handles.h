// RAII owners for libcrypto handles, and the one-time library set-up.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace chainpeek::crypto {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

// Initialises libcrypto without reading its configuration file. Idempotent;
// every entry point of this module calls it.
void initLibrary();

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512 };

// The digest, fetched once per process.
const EVP_MD* digest(Hash h);
size_t digestSize(Hash h);

enum class Cipher { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, Aes128Cbc, Aes256Cbc, DesEde3Cbc };

// The cipher, fetched once per process.
const EVP_CIPHER* cipher(Cipher c);

// The HMAC implementation, fetched once per process.
EVP_MAC* hmacAlgorithm();

}  // namespace chainpeek::crypto

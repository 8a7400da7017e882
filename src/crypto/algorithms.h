// The algorithms this module offers, named by our own enums so that callers
// never see the library behind them.
#pragma once

#include <cstddef>

namespace chainpeek::crypto {

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512 };
size_t digestSize(Hash h);

enum class Cipher { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, Aes128Cbc, Aes256Cbc, DesEde3Cbc };
size_t keyLength(Cipher c);

}  // namespace chainpeek::crypto

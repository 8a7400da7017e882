/*
 * Keeps a constant table of cipher suites keyed by two-byte id, plus two preference orders over
 * the same ids. The handshake sends one order in its ClientHello, then looks up the server's
 * choice in the table to learn the key exchange, record protection and hash. An id added to an
 * order needs a table row too, or a server choosing it is refused as unconfigured.
 */
#include "tls/cipher_suites.h"

namespace chainpeek::tls {
namespace {

using crypto::Cipher;
using crypto::Hash;

// The hash column is for the PRF and transcript, not the MAC in the suite's name: TLS 1.2 uses
// SHA-256 there for suites ending in _SHA, so 0xC013 carries Hash::SHA256.
constexpr CipherSuite kSuites[] = {
    {0xC02B, KeyExchange::EcdheEcdsa, Cipher::Aes128Gcm, RecordCipher::Aead, Hash::SHA256, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02F, KeyExchange::EcdheRsa, Cipher::Aes128Gcm, RecordCipher::Aead, Hash::SHA256, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, KeyExchange::EcdheEcdsa, Cipher::Aes256Gcm, RecordCipher::Aead, Hash::SHA384, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC030, KeyExchange::EcdheRsa, Cipher::Aes256Gcm, RecordCipher::Aead, Hash::SHA384, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA9, KeyExchange::EcdheEcdsa, Cipher::ChaCha20Poly1305, RecordCipher::Aead, Hash::SHA256, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCCA8, KeyExchange::EcdheRsa, Cipher::ChaCha20Poly1305, RecordCipher::Aead, Hash::SHA256, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xC009, KeyExchange::EcdheEcdsa, Cipher::Aes128Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC013, KeyExchange::EcdheRsa, Cipher::Aes128Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, KeyExchange::EcdheEcdsa, Cipher::Aes256Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC014, KeyExchange::EcdheRsa, Cipher::Aes256Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x009C, KeyExchange::Rsa, Cipher::Aes128Gcm, RecordCipher::Aead, Hash::SHA256, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, KeyExchange::Rsa, Cipher::Aes256Gcm, RecordCipher::Aead, Hash::SHA384, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x002F, KeyExchange::Rsa, Cipher::Aes128Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, KeyExchange::Rsa, Cipher::Aes256Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0xC012, KeyExchange::EcdheRsa, Cipher::DesEde3Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x000A, KeyExchange::Rsa, Cipher::DesEde3Cbc, RecordCipher::Cbc, Hash::SHA256, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x1301, KeyExchange::Tls13, Cipher::Aes128Gcm, RecordCipher::Aead, Hash::SHA256, "TLS_AES_128_GCM_SHA256"},
    {0x1302, KeyExchange::Tls13, Cipher::Aes256Gcm, RecordCipher::Aead, Hash::SHA384, "TLS_AES_256_GCM_SHA384"},
    {0x1303, KeyExchange::Tls13, Cipher::ChaCha20Poly1305, RecordCipher::Aead, Hash::SHA256, "TLS_CHACHA20_POLY1305_SHA256"},
};

}  // namespace

const CipherSuite* findCipherSuite(uint16_t id) {
  // The result points into the static table, so a caller may keep it as long as it likes.
  for (const CipherSuite& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<uint16_t> offeredCipherSuites(bool aesGcmHardware) {
  // Both lists hold the same ids; just the first six and the last three change places, so 0xC02B
  // opens one and 0xCCA9 the other.
  if (aesGcmHardware)
    return {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014,
            0x009C, 0x009D, 0x002F, 0x0035, 0xC012, 0x000A, 0x1301, 0x1302, 0x1303};
  return {0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xC009, 0xC013, 0xC00A, 0xC014,
          0x009C, 0x009D, 0x002F, 0x0035, 0xC012, 0x000A, 0x1303, 0x1301, 0x1302};
}

bool hasAesGcmHardware() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // GCM needs AES for encryption and carry-less multiplication for its tag, so one without the
  // other does not count.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

}  // namespace chainpeek::tls

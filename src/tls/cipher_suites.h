// The cipher suites the client offers, what each one needs, and the order in
// which they are offered on this processor.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/algorithms.h"

namespace chainpeek::tls {

enum class KeyExchange { Tls13, EcdheEcdsa, EcdheRsa, Rsa };

enum class RecordCipher { Aead, Cbc };

struct CipherSuite {
  uint16_t id;
  KeyExchange keyExchange;
  crypto::Cipher cipher;
  RecordCipher kind;
  crypto::Hash prfHash;  // transcript and key-derivation hash
  const char* name;      // the IANA registry's name
  bool tls13() const { return keyExchange == KeyExchange::Tls13; }
};

// nullptr for a suite the client never offers.
const CipherSuite* findCipherSuite(uint16_t id);

// The 19 offered suites: TLS 1.2 first, then TLS 1.3; AES-GCM leads when the
// processor accelerates it, ChaCha20-Poly1305 otherwise.
std::vector<uint16_t> offeredCipherSuites(bool aesGcmHardware);

// x86-64: AES-NI and PCLMULQDQ both present. Elsewhere false.
bool hasAesGcmHardware();

}  // namespace chainpeek::tls

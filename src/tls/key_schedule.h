// Key derivation for both versions: the TLS 1.3 schedule of RFC 8446
// section 7 and the TLS 1.2 master secret and key block of RFC 5246 / 7627.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "crypto/cipher.h"
#include "crypto/algorithms.h"

namespace chainpeek::tls {

struct TrafficKeys {
  ~TrafficKeys();
  Bytes key;
  Bytes iv;
};

// Every secret below is wiped when its holder goes.
class KeySchedule13 {
 public:
  explicit KeySchedule13(crypto::Hash h);
  // Moved, never copied: a copy would be one more place to wipe. The
  // secrets being replaced are wiped.
  KeySchedule13(KeySchedule13&&) = default;
  KeySchedule13& operator=(KeySchedule13&& other) noexcept;
  ~KeySchedule13();

  // Early secret (no PSK) -> handshake secret from the (EC)DHE secret, and
  // the handshake traffic secrets over the hash of ClientHello..ServerHello.
  void deriveHandshakeSecrets(ByteView sharedSecret, ByteView helloHash);
  // Master secret -> application traffic secrets over ClientHello..server Finished.
  void deriveApplicationSecrets(ByteView serverFinishedHash);

  const Bytes& earlySecret() const { return early_; }
  const Bytes& handshakeSecret() const { return handshake_; }
  const Bytes& masterSecret() const { return master_; }
  const Bytes& clientHandshakeSecret() const { return cHs_; }
  const Bytes& serverHandshakeSecret() const { return sHs_; }
  const Bytes& clientApplicationSecret() const { return cAp_; }
  const Bytes& serverApplicationSecret() const { return sAp_; }

  crypto::Hash hash() const { return hash_; }

 private:
  crypto::Hash hash_;
  Bytes early_, handshake_, master_, cHs_, sHs_, cAp_, sAp_;
};

TrafficKeys trafficKeys(crypto::Hash h, crypto::Cipher c, ByteView secret);
// HMAC(finished_key, transcript hash).
Bytes finishedVerifyData13(crypto::Hash h, ByteView trafficSecret, ByteView transcriptHash);
// application_traffic_secret_N to _N+1, the old one wiped.
void advanceTrafficSecret(crypto::Hash h, Bytes& secret);

// TLS 1.2. With extended master secret the seed is the session hash
// (RFC 7627), otherwise client_random + server_random.
Bytes masterSecret12(crypto::Hash h, ByteView preMaster, bool extended, ByteView clientRandom,
                     ByteView serverRandom, ByteView sessionHash);

struct KeyBlock12 {
  KeyBlock12() = default;
  KeyBlock12(KeyBlock12&&) = default;
  KeyBlock12& operator=(KeyBlock12&& other) noexcept;  // wipes the keys it replaces
  ~KeyBlock12();
  Bytes clientMac, serverMac, clientKey, serverKey, clientIv, serverIv;
};
KeyBlock12 keyBlock12(crypto::Hash h, ByteView master, ByteView clientRandom, ByteView serverRandom,
                      size_t macLen, size_t keyLen, size_t ivLen);
Bytes finishedVerifyData12(crypto::Hash h, ByteView master, bool client, ByteView transcriptHash);

}  // namespace chainpeek::tls

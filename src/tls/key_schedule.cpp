/*
 * Derives the secrets and keys of both TLS versions. In TLS 1.3 the object is a chain: the
 * constructor makes the early secret, deriveHandshakeSecrets builds on it, and
 * deriveApplicationSecrets builds on the handshake secret, so the calls must come in that order. A
 * traffic secret then yields record keys through trafficKeys and a Finished value through
 * finishedVerifyData13. The TLS 1.2 functions keep no state: masterSecret12 feeds both keyBlock12
 * and finishedVerifyData12.
 */
#include "tls/key_schedule.h"

#include <initializer_list>

#include "crypto/hash.h"

namespace chainpeek::tls {

using crypto::hkdfExpandLabel;

namespace {

// Moves each secret of from into its counterpart in to, wiping the one it
// replaces and leaving nothing behind.
void moveSecrets(std::initializer_list<Bytes*> to, std::initializer_list<Bytes*> from) {
  // Pairs go by position and the loop stops at the shorter list, so callers must name the same
  // members in the same order on both sides.
  for (auto t = to.begin(), f = from.begin(); t != to.end() && f != from.end(); ++t, ++f) {
    // Wiped before the assignment, because a move may release the old buffer with its contents
    // still in it.
    crypto::wipe(**t);
    **t = std::move(**f);
    (*f)->clear();
  }
}

}  // namespace

KeySchedule13::KeySchedule13(crypto::Hash h) : hash_(h) {
  // Without a PSK the key input is one digest of zero bytes, 32 for SHA-256.
  Bytes zeros(crypto::digestSize(h), 0);
  early_ = crypto::hkdfExtract(h, {}, zeros);
}

KeySchedule13::~KeySchedule13() {
  for (Bytes* secret : {&early_, &handshake_, &master_, &cHs_, &sHs_, &cAp_, &sAp_}) crypto::wipe(*secret);
}

KeySchedule13& KeySchedule13::operator=(KeySchedule13&& other) noexcept {
  // moveSecrets wipes each target first, so assigning an object to itself would destroy its
  // secrets.
  if (this == &other) return *this;
  hash_ = other.hash_;
  moveSecrets({&early_, &handshake_, &master_, &cHs_, &sHs_, &cAp_, &sAp_},
              {&other.early_, &other.handshake_, &other.master_, &other.cHs_, &other.sHs_, &other.cAp_, &other.sAp_});
  return *this;
}

void KeySchedule13::deriveHandshakeSecrets(ByteView sharedSecret, ByteView helloHash) {
  size_t n = crypto::digestSize(hash_);
  Bytes empty = crypto::hash(hash_, {});
  // The context is the hash of no input, a full digest, not a zero-length context.
  Bytes derived = hkdfExpandLabel(hash_, early_, "derived", empty, n);
  handshake_ = crypto::hkdfExtract(hash_, derived, sharedSecret);
  // This intermediate is a local that the destructor does not reach, so it is wiped here.
  crypto::wipe(derived);
  cHs_ = hkdfExpandLabel(hash_, handshake_, "c hs traffic", helloHash, n);
  sHs_ = hkdfExpandLabel(hash_, handshake_, "s hs traffic", helloHash, n);
}

// Needs deriveHandshakeSecrets first, as handshake_ is empty until then. No new secret enters at
// this step, so the extract takes zeros as its key input.
void KeySchedule13::deriveApplicationSecrets(ByteView serverFinishedHash) {
  size_t n = crypto::digestSize(hash_);
  Bytes empty = crypto::hash(hash_, {});
  Bytes derived = hkdfExpandLabel(hash_, handshake_, "derived", empty, n);
  Bytes zeros(n, 0);
  master_ = crypto::hkdfExtract(hash_, derived, zeros);
  crypto::wipe(derived);
  cAp_ = hkdfExpandLabel(hash_, master_, "c ap traffic", serverFinishedHash, n);
  sAp_ = hkdfExpandLabel(hash_, master_, "s ap traffic", serverFinishedHash, n);
}

TrafficKeys::~TrafficKeys() {
  crypto::wipe(key);
  crypto::wipe(iv);
}

// The IV is 12 bytes whatever the cipher, the nonce size that xorNonce fills.
TrafficKeys trafficKeys(crypto::Hash h, crypto::Cipher c, ByteView secret) {
  return {hkdfExpandLabel(h, secret, "key", {}, crypto::keyLength(c)), hkdfExpandLabel(h, secret, "iv", {}, 12)};
}

Bytes finishedVerifyData13(crypto::Hash h, ByteView trafficSecret, ByteView transcriptHash) {
  Bytes key = hkdfExpandLabel(h, trafficSecret, "finished", {}, crypto::digestSize(h));
  Bytes mac = crypto::hmac(h, key, transcriptHash);
  crypto::wipe(key);
  return mac;
}

void advanceTrafficSecret(crypto::Hash h, Bytes& secret) {
  // Computed before the wipe because the old secret is its input. Record keys already made from
  // the old secret do not change; the caller has to derive new ones.
  Bytes next = hkdfExpandLabel(h, secret, "traffic upd", {}, crypto::digestSize(h));
  crypto::wipe(secret);
  secret = std::move(next);
}

Bytes masterSecret12(crypto::Hash h, ByteView preMaster, bool extended, ByteView clientRandom,
                     ByteView serverRandom, ByteView sessionHash) {
  if (extended) return crypto::tls12Prf(h, preMaster, "extended master secret", sessionHash, 48);
  // Client random first, the reverse of the order in keyBlock12.
  Bytes seed(clientRandom.begin(), clientRandom.end());
  seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
  return crypto::tls12Prf(h, preMaster, "master secret", seed, 48);
}

KeyBlock12::~KeyBlock12() {
  for (Bytes* part : {&clientMac, &serverMac, &clientKey, &serverKey, &clientIv, &serverIv}) crypto::wipe(*part);
}

KeyBlock12& KeyBlock12::operator=(KeyBlock12&& other) noexcept {
  if (this == &other) return *this;
  moveSecrets({&clientMac, &serverMac, &clientKey, &serverKey, &clientIv, &serverIv},
              {&other.clientMac, &other.serverMac, &other.clientKey, &other.serverKey, &other.clientIv,
               &other.serverIv});
  return *this;
}

KeyBlock12 keyBlock12(crypto::Hash h, ByteView master, ByteView clientRandom, ByteView serverRandom,
                      size_t macLen, size_t keyLen, size_t ivLen) {
  // The key expansion seed puts the server's random first.
  Bytes seed(serverRandom.begin(), serverRandom.end());
  seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
  Bytes block = crypto::tls12Prf(h, master, "key expansion", seed, 2 * (macLen + keyLen + ivLen));
  size_t at = 0;
  // Cuts the next n bytes off the block, so the order of the calls below is the layout of the key
  // block. With macLen 0, keyLen 16 and ivLen 4 the block has 40 bytes: keys at 0 and 16, IVs at
  // 32 and 36.
  auto next = [&](size_t n) {
    Bytes b(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + n));
    at += n;
    return b;
  };
  KeyBlock12 k;
  k.clientMac = next(macLen);
  k.serverMac = next(macLen);
  k.clientKey = next(keyLen);
  k.serverKey = next(keyLen);
  k.clientIv = next(ivLen);
  k.serverIv = next(ivLen);
  crypto::wipe(block);
  return k;
}

Bytes finishedVerifyData12(crypto::Hash h, ByteView master, bool client, ByteView transcriptHash) {
  // The label differs by side, so one side's value cannot pass for the other's even over the same
  // transcript.
  return crypto::tls12Prf(h, master, client ? "client finished" : "server finished", transcriptHash, 12);
}

}  // namespace chainpeek::tls

/*
 * Encrypts and decrypts TLS records with Nettle, behind two classes that hide its context types in
 * a heap-allocated State. Each constructor checks the key length, records the cipher and keys the
 * matching union member; later calls switch on that recorded cipher to find the member again. An
 * AEAD call sets the nonce, feeds the additional data, processes the message and takes the tag, in
 * that order. A CBC call carries nothing over to the next, so the caller supplies the IV each
 * time.
 */
#include "crypto/cipher.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/chacha-poly1305.h>
#include <nettle/des.h>
#include <nettle/gcm.h>

#include <cstdlib>

#include "crypto/hash.h"

namespace chainpeek::crypto {

size_t keyLength(Cipher c) {
  switch (c) {
    case Cipher::Aes128Gcm:
    case Cipher::Aes128Cbc: return 16;
    case Cipher::Aes256Gcm:
    case Cipher::Aes256Cbc:
    case Cipher::ChaCha20Poly1305: return 32;
    // Three 8-byte DES keys, parity bits included.
    case Cipher::DesEde3Cbc: return 24;
  }
  return 0;
}

// Both AEAD families share one tag size and one nonce size, so seal and open can lay out buffers
// without asking which cipher is in use.
static_assert(Aead::kTagSize == GCM_DIGEST_SIZE && Aead::kTagSize == CHACHA_POLY1305_DIGEST_SIZE);
static_assert(Aead::kNonceSize == GCM_IV_SIZE && Aead::kNonceSize == CHACHA_POLY1305_NONCE_SIZE);

// The keyed context; each record sets its nonce, which resets everything
// but the key.
struct Aead::State {
  // Says which union member is live. The constructor aborts for anything but the three AEADs, so
  // the default branches below mean ChaCha20-Poly1305.
  Cipher cipher;
  union {
    gcm_aes128_ctx gcm128;
    gcm_aes256_ctx gcm256;
    chacha_poly1305_ctx chacha;
  };

  // Covers the whole object, so the key schedule goes whichever member held it, before the
  // unique_ptr frees the memory.
  ~State() { wipe({reinterpret_cast<uint8_t*>(this), sizeof *this}); }

  void start(ByteView nonce, ByteView aad) {
    // The ChaCha call takes no length and would read 12 bytes whatever the view holds.
    if (nonce.size() != kNonceSize) std::abort();
    switch (cipher) {
      case Cipher::Aes128Gcm:
        gcm_aes128_set_iv(&gcm128, nonce.size(), nonce.data());
        gcm_aes128_update(&gcm128, aad.size(), aad.data());
        break;
      case Cipher::Aes256Gcm:
        gcm_aes256_set_iv(&gcm256, nonce.size(), nonce.data());
        gcm_aes256_update(&gcm256, aad.size(), aad.data());
        break;
      default:
        chacha_poly1305_set_nonce(&chacha, nonce.data());
        chacha_poly1305_update(&chacha, aad.size(), aad.data());
        break;
    }
  }
  void crypt(bool encrypt, size_t n, uint8_t* out, const uint8_t* in) {
    switch (cipher) {
      case Cipher::Aes128Gcm:
        (encrypt ? gcm_aes128_encrypt : gcm_aes128_decrypt)(&gcm128, n, out, in);
        break;
      case Cipher::Aes256Gcm:
        (encrypt ? gcm_aes256_encrypt : gcm_aes256_decrypt)(&gcm256, n, out, in);
        break;
      default:
        (encrypt ? chacha_poly1305_encrypt : chacha_poly1305_decrypt)(&chacha, n, out, in);
        break;
    }
  }
  // Comes after crypt, because the tag covers the additional data, the ciphertext and both
  // lengths.
  void tag(uint8_t* out) {
    switch (cipher) {
      case Cipher::Aes128Gcm: gcm_aes128_digest(&gcm128, kTagSize, out); break;
      case Cipher::Aes256Gcm: gcm_aes256_digest(&gcm256, kTagSize, out); break;
      default: chacha_poly1305_digest(&chacha, kTagSize, out); break;
    }
  }
};

Aead::Aead(Cipher c, ByteView key) : state_(std::make_unique<State>()) {
  // The set_key calls take no length, so a short key would be read past its end. A CBC cipher with
  // a fitting key passes this check and aborts in the switch.
  if (key.size() != keyLength(c)) std::abort();
  state_->cipher = c;
  switch (c) {
    case Cipher::Aes128Gcm: gcm_aes128_set_key(&state_->gcm128, key.data()); break;
    case Cipher::Aes256Gcm: gcm_aes256_set_key(&state_->gcm256, key.data()); break;
    case Cipher::ChaCha20Poly1305: chacha_poly1305_set_key(&state_->chacha, key.data()); break;
    default: std::abort();
  }
}
// Defaulted here, where State is complete, as unique_ptr needs in order to delete it. Move
// assignment destroys the old State and so wipes its key; a moved-from object has no State and
// must not be used for encryption.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

// A 100-byte plaintext gives 116 bytes, with the tag at offset 100. Despite the const, the call
// changes the shared context, so calls on one object must not overlap. The caller must never
// repeat a nonce under one key.
Bytes Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext) const {
  Bytes out(plaintext.size() + kTagSize);
  state_->start(nonce, aad);
  state_->crypt(true, plaintext.size(), out.data(), plaintext.data());
  state_->tag(out.data() + plaintext.size());
  return out;
}

std::optional<Bytes> Aead::open(ByteView nonce, ByteView aad, ByteView in) const {
  if (in.size() < kTagSize) return std::nullopt;
  // An input of exactly 16 bytes leaves n at 0: the tag is still checked, and success returns an
  // empty Bytes, not nullopt.
  size_t n = in.size() - kTagSize;
  Bytes out(n);
  state_->start(nonce, aad);
  state_->crypt(false, n, out.data(), in.data());
  uint8_t tag[kTagSize];
  state_->tag(tag);
  // The library computes the tag; comparing it is ours to do, in constant time.
  if (!equalConstantTime(ByteView(tag, kTagSize), in.subspan(n))) {
    // Decryption ran before the check, so out holds unauthenticated plaintext.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

namespace {

// The block functions with the generic signature CBC mode calls them by.
template <class Ctx, void (*F)(const Ctx*, size_t, uint8_t*, const uint8_t*)>
void blockFunction(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  F(static_cast<const Ctx*>(ctx), length, dst, src);
}

}  // namespace

struct CbcCipher::State {
  Cipher cipher;
  // AES key schedules differ by direction, so process must pick the block function that matches
  // the one set up here.
  bool encrypt;
  union {
    aes128_ctx aes128;
    aes256_ctx aes256;
    des3_ctx des3;
  };

  ~State() { wipe({reinterpret_cast<uint8_t*>(this), sizeof *this}); }
};

CbcCipher::CbcCipher(Cipher c, ByteView key, bool encrypt) : state_(std::make_unique<State>()) {
  if (key.size() != keyLength(c)) std::abort();
  state_->cipher = c;
  state_->encrypt = encrypt;
  switch (c) {
    case Cipher::Aes128Cbc:
      (encrypt ? aes128_set_encrypt_key : aes128_set_decrypt_key)(&state_->aes128, key.data());
      break;
    case Cipher::Aes256Cbc:
      (encrypt ? aes256_set_encrypt_key : aes256_set_decrypt_key)(&state_->aes256, key.data());
      break;
    case Cipher::DesEde3Cbc:
      // The result only flags weak DES keys; the schedule is set either way,
      // and a TLS key block has no reason to avoid them.
      des3_set_key(&state_->des3, key.data());
      break;
    default: std::abort();
  }
}
CbcCipher::CbcCipher(CbcCipher&&) noexcept = default;
CbcCipher& CbcCipher::operator=(CbcCipher&&) noexcept = default;
CbcCipher::~CbcCipher() = default;

size_t CbcCipher::blockSize() const { return state_->cipher == Cipher::DesEde3Cbc ? DES3_BLOCK_SIZE : AES_BLOCK_SIZE; }

Bytes CbcCipher::process(ByteView iv, ByteView data) const {
  const size_t block = blockSize();
  // With AES, 48 bytes pass as three blocks, while 20 leave a remainder of 4 and abort.
  if (iv.size() != block || data.size() % block != 0) std::abort();
  Bytes out(data.size());
  if (data.empty()) return out;
  uint8_t chain[AES_BLOCK_SIZE];  // the larger of the two block sizes
  // Nettle overwrites the IV it is given with the last ciphertext block, so it works on a copy.
  // 3DES fills and uses only the first 8 bytes.
  std::copy(iv.begin(), iv.end(), chain);
  const void* ctx = nullptr;
  nettle_cipher_func* f = nullptr;
  switch (state_->cipher) {
    case Cipher::Aes128Cbc:
      ctx = &state_->aes128;
      f = state_->encrypt ? blockFunction<aes128_ctx, aes128_encrypt> : blockFunction<aes128_ctx, aes128_decrypt>;
      break;
    case Cipher::Aes256Cbc:
      ctx = &state_->aes256;
      f = state_->encrypt ? blockFunction<aes256_ctx, aes256_encrypt> : blockFunction<aes256_ctx, aes256_decrypt>;
      break;
    default:
      ctx = &state_->des3;
      f = state_->encrypt ? blockFunction<des3_ctx, des3_encrypt> : blockFunction<des3_ctx, des3_decrypt>;
      break;
  }
  (state_->encrypt ? cbc_encrypt : cbc_decrypt)(ctx, f, block, chain, data.size(), out.data(), data.data());
  return out;
}

}  // namespace chainpeek::crypto

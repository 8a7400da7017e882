#include "crypto/hash.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace chainpeek::crypto {
namespace {

const nettle_hash& meta(Hash h) {
  switch (h) {
    case Hash::MD5: return nettle_md5;
    case Hash::SHA1: return nettle_sha1;
    case Hash::SHA256: return nettle_sha256;
    case Hash::SHA384: return nettle_sha384;
    case Hash::SHA512: return nettle_sha512;
  }
  std::abort();
}

// Room for the state of any of the digests above (SHA-384 shares SHA-512's).
union HashState {
  md5_ctx md5;
  sha1_ctx sha1;
  sha256_ctx sha256;
  sha512_ctx sha512;
};

// An HMAC keyed once; every digest leaves it ready for the next message
// under the same key, which the PRF and HKDF-Expand loops rely on.
class Hmac {
 public:
  Hmac(Hash h, ByteView key) : meta_(meta(h)) {
    hmac_set_key(&outer_, &inner_, &state_, &meta_, key.size(), key.data());
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() {
    wipe({reinterpret_cast<uint8_t*>(&outer_), sizeof outer_});
    wipe({reinterpret_cast<uint8_t*>(&inner_), sizeof inner_});
    wipe({reinterpret_cast<uint8_t*>(&state_), sizeof state_});
  }

  size_t size() const { return meta_.digest_size; }
  Hmac& update(ByteView data) {
    hmac_update(&state_, &meta_, data.size(), data.data());
    return *this;
  }
  Hmac& update(uint8_t byte) { return update(ByteView(&byte, 1)); }
  // Appends the MAC of everything updated since the last digest.
  void digestInto(Bytes& out) {
    size_t at = out.size();
    out.resize(at + size());
    hmac_digest(&outer_, &inner_, &state_, &meta_, size(), out.data() + at);
  }
  Bytes digest() {
    Bytes out;
    digestInto(out);
    return out;
  }

 private:
  const nettle_hash& meta_;
  HashState outer_, inner_, state_;
};

}  // namespace

size_t digestSize(Hash h) { return meta(h).digest_size; }

Bytes hash(Hash h, ByteView data) {
  const nettle_hash& m = meta(h);
  HashState state;
  m.init(&state);
  m.update(&state, data.size(), data.data());
  Bytes out(m.digest_size);
  m.digest(&state, out.size(), out.data());
  return out;
}

Bytes hmac(Hash h, ByteView key, ByteView data) { return Hmac(h, key).update(data).digest(); }

Bytes hkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(digestSize(h), 0);
    salt = zeros;
  }
  return hmac(h, salt, ikm);
}

Bytes hkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
  Hmac mac(h, prk);
  // RFC 5869 caps the output at 255 blocks; every caller asks for a fixed,
  // far smaller length.
  if (length > 255 * mac.size()) std::abort();
  Bytes out;
  out.reserve(length + mac.size());
  for (unsigned counter = 1; out.size() < length; ++counter) {
    if (counter > 1) mac.update(ByteView(out).last(mac.size()));
    mac.update(info).update(static_cast<uint8_t>(counter)).digestInto(out);
  }
  // The cut-off tail stays in the buffer's spare capacity, out of reach of
  // whoever wipes the result.
  wipe(std::span(out).subspan(length));
  out.resize(length);
  return out;
}

Bytes hkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  Writer info;
  // One allocation. Growing in steps here also draws a false -Warray-bounds
  // from g++ 12 inside the vector's copy.
  info.reserve(2 + 1 + 6 + label.size() + 1 + context.size());
  info.u16(static_cast<uint16_t>(length));
  info.u8Prefixed([&] {
    info.bytes(asBytes("tls13 "));
    info.bytes(asBytes(label));
  });
  info.u8Prefixed([&] { info.bytes(context); });
  auto encoded = info.take();
  // Every label is one of the protocol's short constants and every context
  // a hash: a field that does not fit is a bug, not something a peer sent.
  if (!encoded) std::abort();
  return hkdfExpand(h, secret, *encoded, length);
}

Bytes tls12Prf(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Hmac mac(h, secret);
  Bytes out;
  out.reserve(length + mac.size());
  Bytes a = mac.update(asBytes(label)).update(seed).digest();  // A(1)
  while (true) {
    mac.update(a).update(asBytes(label)).update(seed).digestInto(out);
    if (out.size() >= length) break;
    a = mac.update(a).digest();
  }
  wipe(std::span(out).subspan(length));  // as in hkdfExpand
  out.resize(length);
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool equalConstantTime(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || memeql_sec(a.data(), b.data(), a.size()) != 0);
}

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
}

}  // namespace chainpeek::crypto

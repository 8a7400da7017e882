#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace chainpeek::crypto {

Bytes hash(Hash h, ByteView data) {
  Bytes out(digestSize(h));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, digest(h), nullptr) != 1) std::abort();
  out.resize(len);
  return out;
}

Bytes hmac(Hash h, ByteView key, ByteView data) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) std::abort();
  const char* name = EVP_MD_get0_name(digest(h));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end()};
  // HMAC with an empty key is legal (HKDF-Extract with a zero-length salt
  // never reaches here, but PRF secrets of length zero could); pass a valid
  // pointer so the provider does not treat it as "no key".
  static const uint8_t kNoKey[1] = {0};
  const uint8_t* k = key.empty() ? kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) std::abort();
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) std::abort();
  Bytes out(digestSize(h));
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) std::abort();
  out.resize(len);
  return out;
}

Bytes hkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(digestSize(h), 0);
    salt = zeros;
  }
  return hmac(h, salt, ikm);
}

Bytes hkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
  Bytes out;
  Bytes t;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac(h, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes hkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  Writer info;
  info.u16(static_cast<uint16_t>(length));
  auto l = info.beginU8();
  info.bytes(asBytes("tls13 "));
  info.bytes(asBytes(label));
  info.end(l);
  auto c = info.beginU8();
  info.bytes(context);
  info.end(c);
  return hkdfExpand(h, secret, info.data(), length);
}

Bytes tls12Prf(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = labelSeed;  // A(0)
  while (out.size() < length) {
    a = hmac(h, secret, a);
    Bytes in = a;
    in.insert(in.end(), labelSeed.begin(), labelSeed.end());
    Bytes block = hmac(h, secret, in);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  initLibrary();
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace chainpeek::crypto

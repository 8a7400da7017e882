#include "crypto/key_exchange.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "crypto/signature.h"

namespace chainpeek::crypto {
namespace {

const char* curveName(Group g) {
  switch (g) {
    case Group::P256: return "P-256";
    case Group::P384: return "P-384";
    case Group::P521: return "P-521";
    case Group::X25519: break;
  }
  return "";
}

}  // namespace

KeyShare KeyShare::generate(Group g) {
  initLibrary();
  EVP_PKEY* raw = nullptr;
  if (g == Group::X25519) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) std::abort();
    PKeyPtr key(raw);
    Bytes pub(32);
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) std::abort();
    return KeyShare(g, std::move(key), std::move(pub));
  }
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName(g)), 0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    std::abort();
  PKeyPtr key(raw);
  Bytes pub(1 + 2 * 66);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(),
                                      &len) != 1)
    std::abort();
  pub.resize(len);
  return KeyShare(g, std::move(key), std::move(pub));
}

std::optional<Bytes> KeyShare::sharedSecret(ByteView peerPublic) const {
  PKeyPtr peer;
  if (group_ == Group::X25519) {
    if (peerPublic.size() != 32) return std::nullopt;
    peer.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublic.data(), peerPublic.size()));
  } else {
    // Only uncompressed points were offered (ec_point_formats).
    size_t coord = group_ == Group::P256 ? 32 : group_ == Group::P384 ? 48 : 66;
    if (peerPublic.size() != 1 + 2 * coord || peerPublic[0] != 0x04) return std::nullopt;
    auto loaded = ecPublicKey(curveName(group_), peerPublic);
    if (!loaded) return std::nullopt;
    peer = std::move(loaded).value();
  }
  if (!peer) return std::nullopt;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::nullopt;
  // The peer's point is checked against the curve while deriving.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) return std::nullopt;
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

Result<Bytes> rsaEncryptPkcs1(EVP_PKEY* key, ByteView message) {
  initLibrary();
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return Error("crypto: RSA encryption unavailable for this key");
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return Error("crypto: RSA encryption failed");
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
    return Error("crypto: RSA encryption failed");
  out.resize(len);
  return out;
}

}  // namespace chainpeek::crypto

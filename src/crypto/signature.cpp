/*
 * Builds OpenSSL public keys from the parts of a parsed key and checks signatures with them. The
 * RSA and EC loaders describe their parts in an OSSL_PARAM array and share one routine that turns
 * it into a key, while Ed25519 hands over its raw bytes directly. A loaded key is then lent to the
 * verifier, which picks digest and padding by scheme and hashes and checks in one call. Loaders
 * report failure as one malformed-key error, and the verifier reports it as false.
 */
#include "crypto/signature.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>

namespace chainpeek::crypto {
namespace {

Error malformedKey() { return Error("crypto: malformed public key"); }

// params and the buffers it points into stay the caller's and must live until this returns.
Result<PKeyPtr> keyFromParams(const char* type, OSSL_PARAM* params) {
  initLibrary();
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return malformedKey();
  return PKeyPtr(raw);
}

// OSSL_PARAM integers are in the host's byte order.
Bytes hostOrder(ByteView bigEndian) {
  // The octets 01 03 become 03 01 on a little-endian host and stay as they are on a big-endian
  // one.
  Bytes out(bigEndian.begin(), bigEndian.end());
  if constexpr (std::endian::native == std::endian::little) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Result<PKeyPtr> rsaPublicKey(ByteView modulus, ByteView exponent) {
  if (modulus.empty() || exponent.empty()) return malformedKey();
  // Named locals, because the parameters below point into n and e rather than copying them.
  Bytes n = hostOrder(modulus), e = hostOrder(exponent);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n.data(), n.size()),
                         OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e.data(), e.size()),
                         OSSL_PARAM_construct_end()};
  return keyFromParams("RSA", params);
}

Result<PKeyPtr> ecPublicKey(const char* curve, ByteView encodedPoint) {
  if (encodedPoint.empty()) return malformedKey();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(encodedPoint.data()),
                                        encodedPoint.size()),
      OSSL_PARAM_construct_end()};
  return keyFromParams("EC", params);
}

Result<PKeyPtr> ed25519PublicKey(ByteView key) {
  initLibrary();
  if (key.size() != 32) return malformedKey();
  PKeyPtr loaded(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), key.size()));
  if (!loaded) return malformedKey();
  return loaded;
}

bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, Hash hash, ByteView message,
                     ByteView signature) {
  initLibrary();
  if (key == nullptr) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, so OpenSSL must be given no digest for it.
  const EVP_MD* md = scheme == SignatureScheme::Ed25519 ? nullptr : digest(hash);
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (scheme == SignatureScheme::RsaPss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)
      return false;
  } else if (scheme == SignatureScheme::RsaPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so success
  // is tested as exactly 1.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace chainpeek::crypto

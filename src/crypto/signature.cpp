#include "crypto/signature.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace chainpeek::crypto {

Result<PKeyPtr> loadPublicKey(ByteView spki) {
  initLibrary();
  const unsigned char* p = spki.data();
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key || p != spki.data() + spki.size()) return Error("crypto: malformed public key");
  return key;
}

bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, Hash hash, ByteView message,
                     ByteView signature) {
  initLibrary();
  if (key == nullptr) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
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
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace chainpeek::crypto

// Our key values made from a factory key's libcrypto form, for the tests
// that compare this module with libcrypto.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/public_key.h"
#include "support/cert_factory.h"

namespace chainpeek::crypto::testing {

inline Bytes bnBytes(const BIGNUM* bn) {
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

inline Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out = bn != nullptr ? bnBytes(bn) : Bytes{};
  BN_free(bn);
  return out;
}

inline Result<PublicKey> rsaKeyOf(const chainpeek::testing::Key& key) {
  return rsaPublicKey(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N), bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E));
}

}  // namespace chainpeek::crypto::testing

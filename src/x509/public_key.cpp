/*
 * Turns a parsed key into one the crypto layer can use: loadPublicKey visits the variant with
 * Loader, whose overload for the held type either calls the matching crypto function or returns
 * the shared "unsupported" error.
 */
#include "x509/public_key.h"

#include "crypto/signature.h"

namespace chainpeek::x509 {
namespace {

const char* curveName(Curve c) {
  switch (c) {
    case Curve::P224: return "P-224";
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
  }
  // Reached only by a value outside the enumeration; each named curve returns above.
  return "";
}

struct Loader {
  Result<crypto::PublicKey> operator()(const RsaPublicKey& k) const {
    return crypto::rsaPublicKey(k.modulus, k.exponent);
  }
  Result<crypto::PublicKey> operator()(const EcdsaPublicKey& k) const {
    return crypto::ecPublicKey(curveName(k.curve), k.point);
  }
  Result<crypto::PublicKey> operator()(const Ed25519PublicKey& k) const { return crypto::ed25519PublicKey(k.key); }
  Result<crypto::PublicKey> operator()(const DsaPublicKey&) const { return unsupported(); }
  Result<crypto::PublicKey> operator()(std::monostate) const { return unsupported(); }
  static Error unsupported() { return Error("crypto: unsupported public key"); }
};

}  // namespace

Result<crypto::PublicKey> loadPublicKey(const PublicKey& key) { return std::visit(Loader{}, key); }

}  // namespace chainpeek::x509

/*
 * Decides whether one certificate may have issued another through a series of checks that stops at
 * the first failure. The issuer's CA markings and key usage come first, then the child's signature
 * algorithm, then whether the issuer's parsed key fits it. Only when those pass is the signature
 * itself verified. The helpers map the certificate parser's enums to the crypto layer's and keep
 * no state between calls.
 */
#include "verify/parent_rules.h"

#include "crypto/signature.h"
#include "verify/errors.h"

namespace chainpeek::verify {
namespace {

using x509::PublicKeyAlgorithm;
using x509::SignatureAlgorithm;

// Rows in needsOf fill this by position, so the field order must match them.
struct AlgorithmNeeds {
  PublicKeyAlgorithm key;
  crypto::SignatureScheme scheme;
  crypto::Hash hash;
};

// The algorithms a signature may use; MD5/SHA-1 and unknown ones are
// refused before this table is consulted.
std::optional<AlgorithmNeeds> needsOf(SignatureAlgorithm a) {
  using S = crypto::SignatureScheme;
  using H = crypto::Hash;
  switch (a) {
    case SignatureAlgorithm::SHA256WithRSA: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPkcs1, H::SHA256};
    case SignatureAlgorithm::SHA384WithRSA: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPkcs1, H::SHA384};
    case SignatureAlgorithm::SHA512WithRSA: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPkcs1, H::SHA512};
    case SignatureAlgorithm::SHA256WithRSAPSS: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPss, H::SHA256};
    case SignatureAlgorithm::SHA384WithRSAPSS: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPss, H::SHA384};
    case SignatureAlgorithm::SHA512WithRSAPSS: return AlgorithmNeeds{PublicKeyAlgorithm::RSA, S::RsaPss, H::SHA512};
    case SignatureAlgorithm::DSAWithSHA256: return AlgorithmNeeds{PublicKeyAlgorithm::DSA, S::Dsa, H::SHA256};
    case SignatureAlgorithm::ECDSAWithSHA256: return AlgorithmNeeds{PublicKeyAlgorithm::ECDSA, S::Ecdsa, H::SHA256};
    case SignatureAlgorithm::ECDSAWithSHA384: return AlgorithmNeeds{PublicKeyAlgorithm::ECDSA, S::Ecdsa, H::SHA384};
    case SignatureAlgorithm::ECDSAWithSHA512: return AlgorithmNeeds{PublicKeyAlgorithm::ECDSA, S::Ecdsa, H::SHA512};
    case SignatureAlgorithm::PureEd25519: return AlgorithmNeeds{PublicKeyAlgorithm::Ed25519, S::Ed25519, H::SHA256};
    default: return std::nullopt;
  }
}

// Tested before needsOf so that these get their own error; the table leaves them out and would
// report them as merely unimplemented.
bool isInsecure(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::MD5WithRSA || a == SignatureAlgorithm::SHA1WithRSA ||
         a == SignatureAlgorithm::DSAWithSHA1 || a == SignatureAlgorithm::ECDSAWithSHA1;
}

// Goes by the key that was actually parsed, not by the algorithm the certificate names; an
// unparsed key yields Unknown.
PublicKeyAlgorithm parsedKeyKind(const x509::PublicKey& key) {
  if (std::holds_alternative<x509::RsaPublicKey>(key)) return PublicKeyAlgorithm::RSA;
  if (std::holds_alternative<x509::EcdsaPublicKey>(key)) return PublicKeyAlgorithm::ECDSA;
  if (std::holds_alternative<x509::Ed25519PublicKey>(key)) return PublicKeyAlgorithm::Ed25519;
  if (std::holds_alternative<x509::DsaPublicKey>(key)) return PublicKeyAlgorithm::DSA;
  return PublicKeyAlgorithm::Unknown;
}

// The default stands for Ed25519 alone, since checkSignatureFrom turns away DSA and unknown keys
// before it gets here.
Error badSignature(PublicKeyAlgorithm kind) {
  switch (kind) {
    case PublicKeyAlgorithm::RSA: return errors::badRsaSignature();
    case PublicKeyAlgorithm::ECDSA: return errors::badEcdsaSignature();
    default: return errors::badEd25519Signature();
  }
}

}  // namespace

Status checkSignatureFrom(const x509::Certificate& child, const PooledCert& candidate) {
  const x509::Certificate& parent = candidate.cert();
  // Version 3 must carry valid basic constraints. Older versions may lack them, but valid
  // constraints that deny CA status refuse any version.
  if ((parent.version == 3 && !parent.basicConstraintsValid) ||
      (parent.basicConstraintsValid && !parent.isCA))
    return errors::cannotSign();
  // A keyUsage of 0 imposes no limit, so only a nonzero one without the cert-sign bit is refused.
  if (parent.keyUsage != 0 && (parent.keyUsage & x509::kCertSign) == 0) return errors::cannotSign();

  switch (parent.publicKeyAlgorithm) {
    case PublicKeyAlgorithm::RSA:
    case PublicKeyAlgorithm::DSA:
    case PublicKeyAlgorithm::ECDSA:
    case PublicKeyAlgorithm::Ed25519: break;
    default: return errors::algorithmUnimplemented();
  }

  if (isInsecure(child.signatureAlgorithm)) return errors::insecureAlgorithm(child.signatureAlgorithm);
  std::optional<AlgorithmNeeds> needs = needsOf(child.signatureAlgorithm);
  if (!needs) return errors::algorithmUnimplemented();

  PublicKeyAlgorithm have = parsedKeyKind(parent.publicKey);
  // DSA keys are recognised but never used to verify: DSA signatures are
  // not accepted from any issuer.
  if (have == PublicKeyAlgorithm::DSA || have == PublicKeyAlgorithm::Unknown)
    return errors::algorithmUnimplemented();
  // An ECDSAWithSHA256 child under an RSA issuer ends here: needs->key is ECDSA, have is RSA.
  if (have != needs->key) return errors::keyKindMismatch(needs->key, parent.publicKey);

  const crypto::PublicKey* key = candidate.publicKey();
  // A missing crypto key is reported like a signature that does not verify; the null test must
  // come first because the call dereferences the pointer.
  if (key == nullptr ||
      !crypto::verifySignature(*key, needs->scheme, needs->hash, child.rawTbsCertificate(),
                               child.signatureValue))
    return badSignature(have);
  return Status::success();
}

}  // namespace chainpeek::verify

// The least a chainpeek run can cost on this machine, for bench_whole_run to
// put beside its measurements: a process linked exactly like chainpeek that
// does only the cryptographic work of a TLS 1.3 handshake over a P-256 chain
// (no network, no parsing, no output), or less.
//
//   crypto_floor empty       start and exit: loading the shared libraries
//   crypto_floor x25519      one X25519 key share and its shared secret
//   crypto_floor handshake   the key share, the key schedule, the
//                            decryption of the server's flight and three
//                            ECDSA P-256 signature checks (CertificateVerify
//                            and the two certificates below the root)
//   crypto_floor handshake+bundle
//                            the same and a fourth check: a bundle's root
//                            passes only by verifying its own signature
#include <cstring>
#include <string_view>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/key_exchange.h"
#include "crypto/signature.h"

namespace {

using namespace chainpeek;

// The P-256 base point: a valid public key whose private key is 1.
constexpr uint8_t kP256Generator[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f,
    0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce,
    0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

bool keyShare() {
  auto share = crypto::KeyShare::generate(crypto::Group::X25519);
  auto peer = crypto::KeyShare::generate(crypto::Group::X25519);
  return share.sharedSecret(peer.publicKey()).has_value();
}

bool handshake(int signatureChecks) {
  if (!keyShare()) return false;
  const Bytes transcript(4096, 0x5a);
  Bytes secret = crypto::hkdfExtract(crypto::Hash::SHA256, {}, Bytes(32, 0));
  for (int i = 0; i < 6; ++i) {
    Bytes digest = crypto::hash(crypto::Hash::SHA256, transcript);
    secret = crypto::hkdfExpandLabel(crypto::Hash::SHA256, secret, "derived", digest, 32);
  }
  crypto::Aead aead(crypto::Cipher::Aes128Gcm, Bytes(16, 1));
  Bytes record = aead.seal(Bytes(12, 2), Bytes(5, 3), Bytes(2048, 4));
  for (int i = 0; i < 6; ++i) aead.open(Bytes(12, 2), Bytes(5, 3), record);
  auto key = crypto::ecPublicKey("P-256", ByteView(kP256Generator, sizeof kP256Generator));
  if (!key) return false;
  // A well-formed signature that does not verify costs what a valid one does.
  Bytes signature = {0x30, 0x44, 0x02, 0x20};
  for (uint8_t i = 1; i <= 32; ++i) signature.push_back(i);
  signature.insert(signature.end(), {0x02, 0x20});
  for (uint8_t i = 1; i <= 32; ++i) signature.push_back(i);
  for (int i = 0; i < signatureChecks; ++i)
    crypto::verifySignature(key.value(), crypto::SignatureScheme::Ecdsa, crypto::Hash::SHA256, transcript,
                            signature);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "empty") return 0;
  if (mode == "x25519") return keyShare() ? 0 : 1;
  if (mode == "handshake") return handshake(3) ? 0 : 1;
  if (mode == "handshake+bundle") return handshake(4) ? 0 : 1;
  return 2;
}

#include "crypto/key_exchange.h"

#include <nettle/curve25519.h>

#include <cstdlib>

#include "crypto/hash.h"
#include "crypto/nettle_handles.h"

namespace chainpeek::crypto {
namespace {

using detail::EcPoint;
using detail::EcScalar;
using detail::Mpz;

const ecc_curve* curveOf(Group g) {
  switch (g) {
    case Group::P256: return nettle_get_secp_256r1();
    case Group::P384: return nettle_get_secp_384r1();
    case Group::P521: return nettle_get_secp_521r1();
    case Group::X25519: break;
  }
  std::abort();
}

}  // namespace

KeyShare::~KeyShare() { wipe(private_); }

KeyShare& KeyShare::operator=(KeyShare&& other) noexcept {
  if (this != &other) {
    wipe(private_);
    group_ = other.group_;
    private_ = std::move(other.private_);
    public_ = std::move(other.public_);
  }
  return *this;
}

KeyShare KeyShare::generate(Group g) {
  if (g == Group::X25519) {
    Bytes priv(CURVE25519_SIZE), pub(CURVE25519_SIZE);
    // The scalar is clamped by the multiplication itself.
    randomBytes(priv);
    curve25519_mul_g(pub.data(), priv.data());
    return KeyShare(g, std::move(priv), std::move(pub));
  }
  const ecc_curve* curve = curveOf(g);
  const size_t n = detail::coordinateSize(curve);
  EcScalar scalar(curve);
  ecc_scalar_random(scalar.get(), nullptr, detail::randomForNettle);
  EcPoint point(curve);
  ecc_point_mul_g(point.get(), scalar.get());
  Mpz x, y, z;
  ecc_point_get(point.get(), x.get(), y.get());
  ecc_scalar_get(scalar.get(), z.get());
  Bytes pub{0x04};
  Bytes xs = x.bytes(n), ys = y.bytes(n);
  pub.insert(pub.end(), xs.begin(), xs.end());
  pub.insert(pub.end(), ys.begin(), ys.end());
  return KeyShare(g, z.bytes(n), std::move(pub));
}

std::optional<Bytes> KeyShare::sharedSecret(ByteView peerPublic) const {
  if (group_ == Group::X25519) {
    if (peerPublic.size() != CURVE25519_SIZE) return std::nullopt;
    Bytes out(CURVE25519_SIZE);
    curve25519_mul(out.data(), private_.data(), peerPublic.data());
    // A low-order peer value forces the all-zero result whatever our scalar
    // (RFC 7748 section 6.1); the multiplication does not say so, we check.
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    if (any == 0) return std::nullopt;
    return out;
  }
  const ecc_curve* curve = curveOf(group_);
  // Only uncompressed points were offered (ec_point_formats); the point is
  // checked to lie on the curve as it is decoded.
  EcPoint peer(curve);
  if (!detail::decodePoint(peerPublic, peer, curve)) return std::nullopt;
  EcScalar scalar(curve);
  Mpz z(private_);
  if (ecc_scalar_set(scalar.get(), z.get()) != 1) std::abort();
  EcPoint product(curve);
  ecc_point_mul(product.get(), scalar.get(), peer.get());
  Mpz x, y;
  ecc_point_get(product.get(), x.get(), y.get());
  // The x-coordinate at full length, leading zeros kept (RFC 8446 section 7.4.2).
  return x.bytes(detail::coordinateSize(curve));
}

}  // namespace chainpeek::crypto

// Private to src/crypto: RAII owners for the Nettle and GMP structs that have
// a clear function, and the few conversions every user of them needs. Only
// this folder's .cpp files include it; the public headers name none of it.
//
// The clear functions free the limbs without overwriting them, and some
// numbers, scalars and points hold private scalars, shared points or a padded
// pre-master secret, so their owners wipe the limbs first. Which ones are
// secret is not tracked: a wipe costs nothing beside the arithmetic.
#pragma once

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>

#include "base/bytes.h"
#include "crypto/hash.h"

namespace chainpeek::crypto::detail {

class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  // The non-negative integer with these big-endian bytes.
  explicit Mpz(ByteView bigEndian) {
    mpz_init(v_);
    nettle_mpz_set_str_256_u(v_, bigEndian.size(), bigEndian.data());
  }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() {
    // The limbs in use. The secret values are each set once, so no earlier,
    // longer value has left data in limbs above them.
    if (const size_t n = mpz_size(v_); n > 0)
      wipe({reinterpret_cast<uint8_t*>(mpz_limbs_modify(v_, static_cast<mp_size_t>(n))), n * sizeof(mp_limb_t)});
    mpz_clear(v_);
  }

  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  // Big-endian in exactly length bytes, leading zeros kept; the value fits.
  Bytes bytes(size_t length) const {
    Bytes out(length);
    nettle_mpz_get_str_256(length, out.data(), v_);
    return out;
  }

 private:
  mpz_t v_;
};

class EcPoint {
 public:
  explicit EcPoint(const ecc_curve* curve) { ecc_point_init(&p_, curve); }
  EcPoint(const EcPoint&) = delete;
  EcPoint& operator=(const EcPoint&) = delete;
  ~EcPoint() {
    wipe({reinterpret_cast<uint8_t*>(p_.p), 2 * static_cast<size_t>(ecc_size(p_.ecc)) * sizeof(mp_limb_t)});
    ecc_point_clear(&p_);
  }
  ecc_point* get() { return &p_; }
  const ecc_point* get() const { return &p_; }

 private:
  ecc_point p_;
};

class EcScalar {
 public:
  explicit EcScalar(const ecc_curve* curve) { ecc_scalar_init(&s_, curve); }
  EcScalar(const EcScalar&) = delete;
  EcScalar& operator=(const EcScalar&) = delete;
  ~EcScalar() {
    wipe({reinterpret_cast<uint8_t*>(s_.p), static_cast<size_t>(ecc_size(s_.ecc)) * sizeof(mp_limb_t)});
    ecc_scalar_clear(&s_);
  }
  ecc_scalar* get() { return &s_; }
  const ecc_scalar* get() const { return &s_; }

 private:
  ecc_scalar s_;
};

// (r, s) of an ECDSA signature, from big-endian magnitudes.
class DsaSignature {
 public:
  DsaSignature(ByteView r, ByteView s) {
    dsa_signature_init(&sig_);
    nettle_mpz_set_str_256_u(sig_.r, r.size(), r.data());
    nettle_mpz_set_str_256_u(sig_.s, s.size(), s.data());
  }
  DsaSignature(const DsaSignature&) = delete;
  DsaSignature& operator=(const DsaSignature&) = delete;
  ~DsaSignature() { dsa_signature_clear(&sig_); }
  const dsa_signature* get() const { return &sig_; }

 private:
  dsa_signature sig_;
};

// The bytes of one coordinate of a point on the curve.
inline size_t coordinateSize(const ecc_curve* curve) {
  return (static_cast<size_t>(ecc_bit_size(curve)) + 7) / 8;
}

// Sets point from an uncompressed encoding (0x04 || X || Y at the curve's
// coordinate size). False for any other form, a coordinate not below the
// field prime, or a point off the curve; the point at infinity has no such
// encoding and is refused with them.
inline bool decodePoint(ByteView encoded, EcPoint& point, const ecc_curve* curve) {
  const size_t n = coordinateSize(curve);
  if (encoded.size() != 1 + 2 * n || encoded[0] != 0x04) return false;
  Mpz x(encoded.subspan(1, n)), y(encoded.subspan(1 + n, n));
  return ecc_point_set(point.get(), x.get(), y.get()) == 1;
}

// The random source in the shape Nettle's generators take.
inline void randomForNettle(void*, size_t length, uint8_t* dst) { randomBytes({dst, length}); }

}  // namespace chainpeek::crypto::detail

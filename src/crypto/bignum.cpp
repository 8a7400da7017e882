#include "crypto/bignum.h"

#include <cstring>

#include "crypto/nettle_handles.h"

namespace chainpeek::crypto {

std::string decimalText(ByteView bigEndianMagnitude) {
  const detail::Mpz n(bigEndianMagnitude);
  // Room for every digit the size estimate allows (it may be one too many),
  // a sign the value never has, and the terminating NUL.
  std::string out(mpz_sizeinbase(n.get(), 10) + 2, '\0');
  mpz_get_str(out.data(), 10, n.get());
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace chainpeek::crypto

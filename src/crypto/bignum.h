// Big numbers as text, for what a report prints of them.
#pragma once

#include <string>

#include "base/bytes.h"

namespace chainpeek::crypto {

// The decimal digits of the non-negative integer with these big-endian
// octets (leading zero octets allowed); "0" for none. The bignum library's
// conversion costs a little more than linear time in the length, where
// dividing by ten digit by digit costs its square: a peer may send an
// integer of a quarter megabyte.
std::string decimalText(ByteView bigEndianMagnitude);

}  // namespace chainpeek::crypto

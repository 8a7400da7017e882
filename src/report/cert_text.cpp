/*
 * Turns raw certificate bytes into text without keeping any state, so equal input gives equal
 * output in each rendering.
 */
#include "report/cert_text.h"

#include <arpa/inet.h>

#include "crypto/hash.h"
#include "report/report.h"

namespace chainpeek::report {

// A negative value is negated by inverting the bytes and adding one from the last byte, carrying
// while a byte wraps to 0. FF 7F becomes 00 80, then 00 81, and prints "-81". Empty or all-zero
// input prints "0".
std::string serialHex(const Bytes& twosComplement) {
  Bytes magnitude = twosComplement;
  const bool negative = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  if (negative) {
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
    for (size_t i = magnitude.size(); i-- > 0;)
      if (++magnitude[i] != 0) break;
  }
  std::string digits = lowerHex(magnitude);
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return negative ? "-" + digits : digits;
}

std::string ipText(const Bytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  return lowerHex(ip);  // the parser keeps only 4 or 16 bytes; never reached
}

std::string fingerprint(const x509::Certificate& cert) { return lowerHex(crypto::hash(crypto::Hash::SHA256, cert.der)); }

}  // namespace chainpeek::report

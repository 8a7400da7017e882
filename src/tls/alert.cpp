/*
 * Maps a TLS alert to its level and an alert code to readable text. The two functions share no
 * state: levelFor() takes the enum, while alertText() takes the raw byte, so it also has an answer
 * for codes the enum may not name.
 */
#include "tls/alert.h"

namespace chainpeek::tls {

// An alert not named here counts as fatal, including one added to the enum later.
AlertLevel levelFor(Alert a) {
  return a == Alert::CloseNotify || a == Alert::NoRenegotiation ? AlertLevel::Warning : AlertLevel::Fatal;
}

std::string alertText(uint8_t code) {
  struct Entry {
    uint8_t code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  for (const Entry& e : kTexts)
    if (e.code == code) return std::string("tls: ") + e.text;
  // A code outside the table keeps its number: 41 gives "tls: alert(41)".
  return "tls: alert(" + std::to_string(code) + ")";
}

}  // namespace chainpeek::tls

// TLS alert descriptions and the text each is known by in error messages.
#pragma once

#include <cstdint>
#include <string>

namespace chainpeek::tls {

enum class Alert : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  IllegalParameter = 47,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
};

enum class AlertLevel : uint8_t { Warning = 1, Fatal = 2 };

// Only close_notify and no_renegotiation are ever sent as warnings.
AlertLevel levelFor(Alert a);

// "tls: bad record MAC", or "tls: alert(N)" for a code without a description.
std::string alertText(uint8_t code);

}  // namespace chainpeek::tls

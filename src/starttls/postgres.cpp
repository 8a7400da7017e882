// PostgreSQL SSLRequest (protocol documentation, "SSL Session Encryption"):
// the 8-byte request, one byte back, 'S' to switch. An ErrorResponse is the
// answer of a server that does not know the request.
#include <cstdint>

#include "starttls/exchange.h"
#include "starttls/plain_reader.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "PostgreSQL";
// Length 8, then the code 1234 << 16 | 5679.
constexpr uint8_t kSslRequest[8] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
// An error's fields are a few short texts.
constexpr uint32_t kMaxErrorResponse = 4096;

// "SEVERITY: message" from an ErrorResponse body: fields of a type byte
// and a NUL-terminated text, ended by a NUL. Empty when it is malformed.
std::string errorText(ByteView body) {
  std::string severity, message;
  size_t i = 0;
  while (i < body.size() && body[i] != 0) {
    const uint8_t type = body[i++];
    size_t end = i;
    while (end < body.size() && body[end] != 0) ++end;
    if (end == body.size()) return {};
    std::string value(asText(body.subspan(i, end - i)));
    if (type == 'S') severity = value;
    if (type == 'M') message = value;
    i = end + 1;
  }
  if (i + 1 != body.size() || message.empty()) return {};
  return severity.empty() ? message : severity + ": " + message;
}

Result<Outcome> errorResponse(PlainReader& in) {
  auto length = in.exactly(4);
  if (!length.ok()) return endedBy(length.error(), "E");
  const uint32_t n = uint32_t{(*length)[0]} << 24 | uint32_t{(*length)[1]} << 16 | uint32_t{(*length)[2]} << 8 |
                     uint32_t{(*length)[3]};
  if (n < 4 || n > kMaxErrorResponse) return notUnderstood("E", kName);
  auto body = in.exactly(n - 4);
  if (!body.ok()) return endedBy(body.error(), "E");
  std::string text = errorText(*body);
  if (text.empty()) return notUnderstood(std::string(asText(*body)), kName);
  return refused(std::move(text));
}

}  // namespace

Result<Outcome> postgresExchange(net::Conn& conn, const ExchangeContext&) {
  PlainReader in(conn);
  if (Status s = conn.writeAll(kSslRequest); !s.ok()) return endedBy(s.error());
  auto answer = in.exactly(1);
  if (!answer.ok()) return endedBy(answer.error());
  const std::string reply(1, static_cast<char>((*answer)[0]));
  switch ((*answer)[0]) {
    case 'S':
      if (in.hasUnread()) return sentMoreAfterAgreeing(reply);
      return agreed(reply, 1);
    case 'N': return refused(reply, "it answered N, for no TLS");
    case 'E': return errorResponse(in);
    default: return notUnderstood(reply, kName);
  }
}

}  // namespace chainpeek::starttls

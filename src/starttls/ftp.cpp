// FTP AUTH TLS (RFC 4217): greeting (after any "120 ready in n minutes"),
// AUTH TLS, 234.
#include "starttls/coded_reply.h"
#include "starttls/exchange.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "FTP";

// A reply after any preliminary (1yz) ones, which promise another.
Result<CodedReply> readFinalReply(PlainReader& in) {
  for (;;) {
    auto reply = readCodedReply(in, ReplyStyle::Ftp);
    if (!reply.ok() || !reply->wellFormed || reply->code >= 200) return reply;
  }
}

}  // namespace

Result<Outcome> ftpExchange(net::Conn& conn, const ExchangeContext&) {
  PlainReader in(conn);
  auto greeting = readFinalReply(in);
  if (!greeting.ok()) return endedBy(greeting.error());
  if (!greeting->wellFormed) return notUnderstood(greeting->text(), kName);
  if (greeting->code != 220) return refused(greeting->text());

  if (in.hasUnread()) return sentMoreBeforeAsking(greeting->text());
  if (Status s = conn.writeAll(asBytes("AUTH TLS\r\n")); !s.ok()) return endedBy(s.error(), greeting->text());
  auto answer = readFinalReply(in);
  if (!answer.ok()) return endedBy(answer.error(), greeting->text());
  if (!answer->wellFormed) return notUnderstood(answer->text(), kName);
  if (answer->code != 234) return refused(answer->text());
  if (in.hasUnread()) return sentMoreAfterAgreeing(answer->text());
  return agreed(answer->text(), 1);
}

}  // namespace chainpeek::starttls

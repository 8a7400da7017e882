// SMTP (RFC 5321) with STARTTLS (RFC 3207): greeting, EHLO, STARTTLS only
// when the EHLO reply lists it.
#include "base/text.h"
#include "net/dial.h"
#include "starttls/coded_reply.h"
#include "starttls/exchange.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "SMTP";

// The EHLO reply's lines after the first each name one extension, keyword first.
bool listsStartTls(const CodedReply& ehlo) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& line = ehlo.lines[i];
    // Each line still carries its code and separator, such as "250-", so four characters or fewer
    // hold no keyword.
    if (line.size() <= 4) continue;
    // For "250-SIZE 1000" the space is at 8, so 8 - 4 = 4 characters give "size". Without a space,
    // find returns npos and the huge count takes the rest of the line.
    const std::string keyword = asciiLower(line.substr(4, line.find(' ', 4) - 4));
    if (keyword == "starttls") return true;
  }
  return false;
}

}  // namespace

std::string smtpAddressLiteral(const std::string& localAddress) {
  auto split = net::splitHostPort(localAddress);
  std::string ip = split.ok() ? split->host : localAddress;
  if (ip.find(':') == std::string::npos) return "[" + ip + "]";
  // A zone means nothing to the server.
  if (size_t zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
  return "[IPv6:" + ip + "]";
}

Result<Outcome> smtpExchange(net::Conn& conn, const ExchangeContext& context) {
  PlainReader in(conn);
  auto greeting = readCodedReply(in, ReplyStyle::Smtp);
  if (!greeting.ok()) return endedBy(greeting.error());
  if (!greeting->wellFormed) return notUnderstood(greeting->text(), kName);
  if (greeting->code != 220) return refused(greeting->text());

  const std::string ehloCommand = "EHLO " + smtpAddressLiteral(context.localAddress) + "\r\n";
  if (Status s = conn.writeAll(asBytes(ehloCommand)); !s.ok()) return endedBy(s.error(), greeting->text());
  auto ehlo = readCodedReply(in, ReplyStyle::Smtp);
  if (!ehlo.ok()) return endedBy(ehlo.error(), greeting->text());
  if (!ehlo->wellFormed) return notUnderstood(ehlo->text(), kName);
  if (ehlo->code != 250) return refused(ehlo->text());
  if (!listsStartTls(*ehlo)) return notOffered(ehlo->text());
  // Leftover bytes would be taken by the next readCodedReply as the answer to a STARTTLS not yet
  // sent.
  if (in.hasUnread()) return sentMoreBeforeAsking(ehlo->text());

  if (Status s = conn.writeAll(asBytes("STARTTLS\r\n")); !s.ok()) return endedBy(s.error(), ehlo->text());
  auto answer = readCodedReply(in, ReplyStyle::Smtp);
  if (!answer.ok()) return endedBy(answer.error(), ehlo->text());
  if (!answer->wellFormed) return notUnderstood(answer->text(), kName);
  if (answer->code != 220) return refused(answer->text());
  if (in.hasUnread()) return sentMoreAfterAgreeing(answer->text());
  // The two commands are EHLO and STARTTLS.
  return agreed(answer->text(), 2);
}

}  // namespace chainpeek::starttls

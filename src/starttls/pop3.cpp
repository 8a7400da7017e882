// POP3 STLS (RFC 2595): greeting, STLS, "+OK". Sent without asking CAPA
// first, as common clients do: a server without it answers -ERR.
#include "starttls/exchange.h"
#include "starttls/plain_reader.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "POP3";

enum class Status3 { Ok, Err, Other };

// "+OK" or "-ERR", alone or followed by a space and text.
Status3 statusOf(const std::string& line) {
  auto is = [&](std::string_view word) {
    return line.compare(0, word.size(), word) == 0 && (line.size() == word.size() || line[word.size()] == ' ');
  };
  if (is("+OK")) return Status3::Ok;
  if (is("-ERR")) return Status3::Err;
  return Status3::Other;
}

}  // namespace

Result<Outcome> pop3Exchange(net::Conn& conn, const ExchangeContext&) {
  PlainReader in(conn);
  auto greeting = in.line();
  if (!greeting.ok()) return endedBy(greeting.error());
  switch (statusOf(*greeting)) {
    case Status3::Ok: break;
    case Status3::Err: return refused(*greeting);
    case Status3::Other: return notUnderstood(*greeting, kName);
  }
  if (in.hasUnread()) return sentMoreBeforeAsking(*greeting);
  if (Status s = conn.writeAll(asBytes("STLS\r\n")); !s.ok()) return endedBy(s.error(), *greeting);
  auto answer = in.line();
  if (!answer.ok()) return endedBy(answer.error(), *greeting);
  switch (statusOf(*answer)) {
    case Status3::Ok: break;
    case Status3::Err: return refused(*answer);
    case Status3::Other: return notUnderstood(*answer, kName);
  }
  if (in.hasUnread()) return sentMoreAfterAgreeing(*answer);
  return agreed(*answer, 1);
}

}  // namespace chainpeek::starttls

// IMAP (RFC 9051, RFC 3501) STARTTLS: the greeting, the capabilities (from
// the greeting's CAPABILITY code, else from a CAPABILITY command), then
// STARTTLS only when they list it.
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "starttls/exchange.h"
#include "starttls/plain_reader.h"

namespace chainpeek::starttls {
namespace {

constexpr char kName[] = "IMAP";

std::string tagFor(int command) {
  return "a" + std::string(command < 10 ? "00" : command < 100 ? "0" : "") + std::to_string(command);
}

// The next space-separated word of `rest`, which loses it.
std::string_view nextWord(std::string_view& rest) {
  const size_t end = std::min(rest.find(' '), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end == rest.size() ? end : end + 1);
  return word;
}

// "STARTTLS" among capability atoms, in any case.
bool listsStartTls(std::string_view atoms) {
  while (!atoms.empty()) {
    if (asciiLower(nextWord(atoms)) == "starttls") return true;
  }
  return false;
}

// The atoms of a "[CAPABILITY ...]" response code at the start of `text`,
// or nothing.
std::optional<std::string_view> capabilityCode(std::string_view text) {
  constexpr std::string_view kOpen = "[capability ";
  if (text.size() < kOpen.size() || asciiLower(text.substr(0, kOpen.size())) != kOpen) return std::nullopt;
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(kOpen.size(), close - kOpen.size());
}

struct Response {
  std::string tag;     // "*" for an untagged one
  std::string status;  // its first word after the tag, in upper case
  std::string text;    // what follows the status
  std::string line;
};

Response parse(std::string line) {
  Response r;
  r.line = std::move(line);
  std::string_view rest = r.line;
  r.tag = std::string(nextWord(rest));
  for (char c : nextWord(rest)) r.status += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  r.text = std::string(rest);
  return r;
}

// What a command came to: its tagged answer, or an end of the exchange
// before one (an untagged BYE, something that is not IMAP, a closed
// connection).
struct Answer {
  Response tagged;
  bool startTlsListed = false;  // in untagged CAPABILITY data or the answer's code
  std::optional<Outcome> ended;
};

// Sends `text` under the tag of command number n and reads up to its
// tagged answer.
Result<Answer> command(net::Conn& conn, PlainReader& in, int n, const std::string& text,
                       const std::string& lastReply) {
  const std::string tag = tagFor(n);
  Answer answer;
  auto end = [&](const Error& e) -> Result<Answer> {
    auto o = endedBy(e, lastReply);
    if (!o.ok()) return o.error();
    answer.ended = std::move(*o);
    return answer;
  };
  if (Status s = conn.writeAll(asBytes(tag + " " + text + "\r\n")); !s.ok()) return end(s.error());
  for (;;) {
    auto line = in.line();
    if (!line.ok()) return end(line.error());
    Response r = parse(std::move(*line));
    if (r.tag == "*") {
      if (r.status == "BYE") {
        answer.ended = refused(r.line);
        return answer;
      }
      if (r.status == "CAPABILITY" && listsStartTls(r.text)) answer.startTlsListed = true;
      continue;
    }
    if (r.tag != tag || (r.status != "OK" && r.status != "NO" && r.status != "BAD")) {
      answer.ended = notUnderstood(r.line, kName);
      return answer;
    }
    if (auto code = capabilityCode(r.text); code && listsStartTls(*code)) answer.startTlsListed = true;
    answer.tagged = std::move(r);
    return answer;
  }
}

}  // namespace

Result<Outcome> imapExchange(net::Conn& conn, const ExchangeContext&) {
  PlainReader in(conn);
  auto greetingLine = in.line();
  if (!greetingLine.ok()) return endedBy(greetingLine.error());
  const Response greeting = parse(*greetingLine);
  if (greeting.tag != "*" || (greeting.status != "OK" && greeting.status != "PREAUTH" && greeting.status != "BYE"))
    return notUnderstood(greeting.line, kName);
  // PREAUTH leaves the connection authenticated, where STARTTLS is not allowed.
  if (greeting.status != "OK") return refused(greeting.line);

  int commands = 0;
  std::string lastReply = greeting.line;
  auto listed = capabilityCode(greeting.text);
  bool offered = listed && listsStartTls(*listed);
  if (!listed) {
    auto caps = command(conn, in, ++commands, "CAPABILITY", lastReply);
    if (!caps.ok()) return caps.error();
    if (caps->ended) return *caps->ended;
    lastReply = caps->tagged.line;
    if (caps->tagged.status != "OK") return refused(lastReply);
    offered = caps->startTlsListed;
  }
  if (!offered) return notOffered(lastReply);
  // Untagged lines count: whatever is queued would be read as the answer.
  if (in.hasUnread()) return sentMoreBeforeAsking(lastReply);

  auto answer = command(conn, in, ++commands, "STARTTLS", lastReply);
  if (!answer.ok()) return answer.error();
  if (answer->ended) return *answer->ended;
  if (answer->tagged.status != "OK") return refused(answer->tagged.line);
  if (in.hasUnread()) return sentMoreAfterAgreeing(answer->tagged.line);
  return agreed(answer->tagged.line, commands);
}

}  // namespace chainpeek::starttls

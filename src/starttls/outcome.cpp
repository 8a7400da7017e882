/*
 * Builds the results of an exchange and the line printed for a refusal. The refusing helpers all
 * go through refused(), and a reason given there takes the place of the server's reply in
 * refusalLine.
 */
#include "starttls/outcome.h"

#include "base/text.h"

namespace chainpeek::starttls {
namespace {

// At most kMaxShownReply bytes of the escaped reply, cut neither inside an
// escape (\xhh) nor inside a UTF-8 sequence.
std::string shownReply(const std::string& reply) {
  std::string shown = escapeControls(reply);
  if (shown.size() <= kMaxShownReply) return shown;
  size_t cut = kMaxShownReply;
  // An escape takes four bytes, so a split one starts one to three bytes before the cut. With a
  // backslash at 1022 and its x at 1023, the cut moves to 1022. Index cut is readable because the
  // text is longer than the limit.
  for (size_t back = 1; back <= 3; ++back) {
    if (shown[cut - back] == '\\' && shown[cut - back + 1] == 'x') {
      cut -= back;
      break;
    }
  }
  // A continuation byte at the cut means a character is split. One starting at 1023 moves the cut
  // from 1024 to 1023; three steps suffice, as UTF-8 has at most three continuation bytes.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<uint8_t>(shown[cut]) & 0xC0) == 0x80; ++k) --cut;
  shown.resize(cut);
  return shown;
}

}  // namespace

Outcome agreed(std::string reply, int commandsSent) {
  Outcome o;
  o.accepted = true;
  o.reply = std::move(reply);
  o.commandsSent = commandsSent;
  return o;
}

Outcome refused(std::string reply, std::string reason) {
  Outcome o;
  o.reply = std::move(reply);
  o.reason = std::move(reason);
  return o;
}

Result<Outcome> endedBy(const Error& e, std::string lastReply) {
  if (e.kind == ErrorKind::Timeout) return e;
  return refused(std::move(lastReply), e.text);
}

Outcome sentMoreAfterAgreeing(std::string reply) {
  return refused(std::move(reply), "it sent more after agreeing to start TLS");
}

Outcome sentMoreBeforeAsking(std::string lastReply) {
  return refused(std::move(lastReply), "it sent more before we asked to start TLS");
}

Outcome notUnderstood(std::string reply, const char* protocol) {
  return refused(std::move(reply), std::string("its reply is not ") + protocol);
}

Outcome notOffered(std::string reply) { return refused(std::move(reply), "it does not offer STARTTLS"); }

std::string refusalLine(const Outcome& o) {
  const std::string what = o.reason.empty() ? "'" + shownReply(o.reply) + "'" : o.reason;
  return "The server did not start TLS: " + what + "\n";
}

}  // namespace chainpeek::starttls

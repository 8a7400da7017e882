// The findings about a connection that never delivered a chain: what the
// port spoke instead of TLS, or where the time limit ran out.
#include <string_view>

#include "base/text.h"
#include "diagnosis/findings_builder.h"

namespace chainpeek::diagnosis {
namespace {

// The first line of the bytes, without its line end, when it is plain
// text (printable ASCII and tabs) and not empty.
std::optional<std::string> plainTextLine(const Bytes& bytes) {
  std::string_view text = asText(bytes);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  return std::string(text);
}

// What to do about a port that greets with `line`.
std::string fixForGreeting(const std::string& line) {
  const std::string lower = asciiLower(line);
  const auto startsWith = [&](std::string_view prefix) { return lower.starts_with(prefix); };
  std::string_view protocol, option;
  if (startsWith("220") && lower.find("ftp") != std::string::npos)
    protocol = "FTP", option = "ftp";
  else if (startsWith("220"))
    protocol = "SMTP", option = "smtp";
  else if (startsWith("* ok"))
    protocol = "IMAP", option = "imap";
  else if (startsWith("+ok"))
    protocol = "POP3", option = "pop3";
  else if (startsWith("<?xml") || startsWith("<stream"))
    protocol = "XMPP", option = "xmpp";
  else if (startsWith("http/"))
    return "This port speaks plain HTTP: connect to the server's TLS port, or serve TLS on this one.";
  else
    return "This port does not speak TLS: connect to the port where the server serves TLS.";
  return "This port speaks " + std::string(protocol) + ": run again with -starttls " + std::string(option) +
         ", or serve TLS directly on the port clients use.";
}

}  // namespace

void connectionFindings(const report::RunResult& run, FindingList& out) {
  const report::ConnectionFacts& c = run.connection;
  const bool direct = run.target.protocol == "direct";
  if (direct && c.firstBytes) {
    if (auto line = plainTextLine(*c.firstBytes))
      out.add(Code::PlaintextReply, std::nullopt, std::nullopt,
              "The server answered in plain text, not TLS: " + quote(*line) + ".", fixForGreeting(*line));
  }
  if (!c.timedOut || !c.stage) return;
  const std::string seconds = std::to_string(c.timeoutSeconds) + (c.timeoutSeconds == 1 ? " second" : " seconds");
  if (*c.stage == "dial") {
    out.add(Code::ConnectTimeout, std::nullopt, std::nullopt,
            "Connecting to " + escapeControls(run.target.address) + " did not complete within " + seconds + ".",
            "Check the address, and that no firewall drops connections to the port.");
  } else if (c.bytesReceived == 0) {
    const std::string waiting = *c.stage == "starttls" ? "the STARTTLS exchange" : "the handshake";
    out.add(Code::NoReply, std::nullopt, std::nullopt,
            "The server sent nothing during " + waiting + " for " + seconds + ".",
            direct ? "Check that the server answers TLS on this port."
                   : "Check that the server answers on this port; it may speak TLS directly, without STARTTLS.");
  }
}

}  // namespace chainpeek::diagnosis

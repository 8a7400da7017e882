#include "starttls/coded_reply.h"

namespace chainpeek::starttls {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts "ddd" followed by the end, a space or a
// hyphen; 0 when it does not.
int codeOf(const std::string& line, ReplyStyle style) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return 0;
  const char lowest = style == ReplyStyle::Smtp ? '2' : '1';
  if (line[0] < lowest || line[0] > '5') return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool continues(const std::string& line) { return line.size() > 3 && line[3] == '-'; }

}  // namespace

std::string CodedReply::text() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<CodedReply> readCodedReply(PlainReader& in, ReplyStyle style) {
  CodedReply reply;
  auto first = in.line();
  if (!first.ok()) return first.error();
  reply.lines.push_back(*first);
  reply.code = codeOf(*first, style);
  if (reply.code == 0) return reply;
  bool more = continues(*first);
  while (more) {
    auto next = in.line();
    if (!next.ok()) return next.error();
    reply.lines.push_back(*next);
    const int code = codeOf(*next, style);
    if (code == reply.code) {
      more = continues(*next);
    } else if (style == ReplyStyle::Smtp) {
      return reply;  // every SMTP line carries the same code
    }
  }
  reply.wellFormed = true;
  return reply;
}

}  // namespace chainpeek::starttls

// Replies of three-digit codes, as SMTP (RFC 5321 4.2) and FTP (RFC 959
// 4.2) send them: "250-first", "250 last", or a single "220 text".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "starttls/plain_reader.h"

namespace chainpeek::starttls {

struct CodedReply {
  bool wellFormed = false;
  int code = 0;                    // 100..599 when well formed
  std::vector<std::string> lines;  // as received, without line ends
  std::string text() const;        // the lines joined by "\n"
};

enum class ReplyStyle {
  Smtp,  // every line carries the code
  Ftp,   // lines between the first and the last are free text
};

// Reads one whole reply. A line that breaks the form ends the reply at once,
// not well formed, with the lines read so far. Errors are the reader's.
Result<CodedReply> readCodedReply(PlainReader& in, ReplyStyle style);

}  // namespace chainpeek::starttls

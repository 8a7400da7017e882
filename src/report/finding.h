// A finding: one fault of the chain as served or of the connection, named
// with what the server's operator should do about it. Findings are advice;
// they never change the verdict, the outcome or the exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace chainpeek::report {

struct Finding {
  std::string code;      // a stable word from the closed list scripts rely on
  std::string severity;  // "error", "warning" or "info"
  std::optional<size_t> certificate;  // index in the certificates the server sent
  std::optional<size_t> chainLink;    // position in the verified chain
  std::string message;   // one sentence naming the fault
  std::string fix;       // one sentence for the server's operator
};

}  // namespace chainpeek::report

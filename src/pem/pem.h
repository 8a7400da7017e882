// PEM text (RFC 7468): finding blocks in a file that may hold anything else
// around them, and writing the strict form that the report prints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace chainpeek::pem {

struct Block {
  std::string type;                                          // the label, e.g. "CERTIFICATE"
  std::vector<std::pair<std::string, std::string>> headers;  // "key: value" lines, in order
  Bytes bytes;                                               // decoded contents

  friend bool operator==(const Block&, const Block&) = default;
};

// Finds the next well-formed block in `rest`. On success `rest` is advanced
// to the line after the block's end marker. Malformed blocks are skipped.
// Returns nullopt when no further block exists; `rest` is then unchanged.
std::optional<Block> decode(ByteView& rest);

// Whether some begin marker line in `text`, by the same marker rules as
// decode, carries a label that `test` accepts, whether or not a well-formed
// block follows it. For labels that must be noticed even when their block
// is broken.
bool anyBeginLabel(ByteView text, const std::function<bool(std::string_view label)>& test);

// The strict form: begin line, base64 in lines of exactly 64 characters
// (the last line holds the remainder), end line; every line ends in "\n".
std::string encode(std::string_view type, ByteView der);

// Standard base64 (RFC 4648 section 4) with padding, on one line.
std::string base64(ByteView data);

}  // namespace chainpeek::pem
